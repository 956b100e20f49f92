/*
 * Drives MySQL_Client against the database server given by its fixture and checks the client's
 * answers, partly by querying that server directly. The first test walks the normal path of
 * connecting, choosing a database, creating tables, adding rows and reading them back; the others
 * cover rejected row shapes, failed or closed connections, and two clients in one process.
 * Connecting, creating and adding report success as 1, whereas PingMysqlServer reports it as 0.
 */
#include "orsimo/MySQL_Client.h"

#include "testsupport/MariaDbServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::MariaDbServer;

namespace {

const char* const kColumns =
    "`Date` VARCHAR(16), `Time` VARCHAR(16), `Name` VARCHAR(64), `Value` VARCHAR(64), `Status` VARCHAR(16)";

class ConnectionTestClient : public ::testing::Test {
protected:
    int connect() { return client.ConnectToDatabase(server.host(), server.user(), server.password(), server.port()); }

    // Declared before client, so it is constructed first and destroyed last: the client is torn
    // down while the server object still exists.
    MariaDbServer server;
    MySQL_Client client;
};

TEST_F(ConnectionTestClient, RunsTheConnectionTestAgainstARealServer)
{
    ASSERT_EQ(connect(), 1);
    EXPECT_EQ(client.PingMysqlServer(), 0);
    ASSERT_EQ(client.CreateDatabase("probe"), 1);
    ASSERT_EQ(client.CreateTable("rows", kColumns), 1);
    EXPECT_EQ(client.CreateTable("rows", kColumns), 1) << "an existing table is accepted";
    EXPECT_EQ(client.CreateTable("other", "`a` INT"), 1) << "the description of the first table must not block";

    EXPECT_EQ(client.CountTotalRows("rows"), 0);
    EXPECT_TRUE(client.GetTableLastRowData("rows").empty());

    // Two rows in one statement; quotes, backslashes and a NUL arrive as sent.
    const std::string tricky = std::string("it's a \\ test ') ; DROP TABLE rows; --") + '\0' + "end";
    // Ten values at five per row make two rows; the tricky text is the Value of the first.
    std::vector<std::string> values{"2026-01-02", "10:00:00", "Tank'1", tricky, "GOOD",
                                    "2026-01-02", "10:00:05", "Tank2",  "7",    "BAD"};
    ASSERT_EQ(client.AddRow("rows", values, 5), 1);
    EXPECT_EQ(client.CountTotalRows("rows"), 2);
    // Picks the row with the greatest Time, then counts columns from 0: Date, Time, Name, so index
    // 2 is Tank2.
    EXPECT_EQ(client.GetLastRowValue("rows", "Time", 2), "Tank2");
    EXPECT_EQ(client.GetLastRowValue("rows", "Status", 3), tricky);  // "GOOD" sorts last
    EXPECT_EQ(client.GetLastRowValue("rows", "Time", 5), "") << "index past the last column";
    // Compares hexadecimal text so that quotes, backslashes and the NUL are checked byte by byte;
    // the expected side is a literal that the server itself decodes.
    EXPECT_EQ(server.query("SELECT HEX(`Value`) FROM `probe`.`rows` WHERE `Name` = 'Tank\\'1';"),
              server.query("SELECT HEX(" + std::string("'it\\'s a \\\\ test \\') ; DROP TABLE rows; --\\0end'") + ");"));

    auto last = client.GetTableLastRowData("rows");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].at("Time"), "10:00:05") << "the second column of the newest row";

    // The newest row has an empty second column: nothing to report.
    server.query("CREATE TABLE `probe`.`shifted` (`Date` VARCHAR(16), `Note` VARCHAR(16), `Time` VARCHAR(16));"
                 "INSERT INTO `probe`.`shifted` VALUES ('a', 'x', '10:00:00'), ('b', '', '10:00:05');");
    EXPECT_TRUE(client.GetTableLastRowData("shifted").empty());
}

TEST_F(ConnectionTestClient, AddRowAcceptsOnlyWholeRowsOfAtLeastFiveValues)
{
    ASSERT_EQ(connect(), 1);
    ASSERT_EQ(client.CreateDatabase("probe"), 1);
    ASSERT_EQ(client.CreateTable("rows", kColumns), 1);
    const std::vector<std::string> six{"d", "t", "n", "v", "s", "extra"};
    struct Case {
        std::vector<std::string> values;
        int count;
        int result;
    } cases[] = {
        {{}, 5, 0},
        {{"d", "t", "n", "v"}, 4, 0},
        {six, 5, 0},    // not a whole number of rows
        {six, 0, 0},
        {six, -1, 0},
        {six, 6, 1},    // the sixth value is not a column of the table
    };
    for (const Case& c : cases)
        EXPECT_EQ(client.AddRow("rows", c.values, c.count), c.result) << c.values.size() << " values by " << c.count;
    // One row proves two things: the rejected cases wrote nothing, and the accepted six-value row
    // stored its first five values without the extra one.
    EXPECT_EQ(server.query("SELECT * FROM `probe`.`rows`;"), "d\tt\tn\tv\ts\n");
}

TEST_F(ConnectionTestClient, FailuresGiveZeroOrEmptyResults)
{
    EXPECT_EQ(client.ConnectToDatabase(server.host(), server.user(), "wrong", server.port()), 0);
    EXPECT_NE(client.PingMysqlServer(), 0);

    // No handle at all after Close: every operation fails cleanly.
    client.Close();
    // The credentials are right here, so the 0 comes from the closed state; the last test shows
    // that Initial makes connecting possible again.
    EXPECT_EQ(connect(), 0);
    EXPECT_NE(client.PingMysqlServer(), 0);
    EXPECT_EQ(client.SendSqlCommand("SELECT 1;"), 0);
    EXPECT_EQ(client.CreateDatabase("probe"), 0);
    EXPECT_EQ(client.CreateTable("rows", kColumns), 0);
    EXPECT_EQ(client.CountTotalRows("rows"), 0);
    EXPECT_EQ(client.GetLastRowValue("rows", "Time", 1), "");
    EXPECT_TRUE(client.GetTableLastRowData("rows").empty());
    EXPECT_EQ(client.AddRow("rows", {"d", "t", "n", "v", "s"}, 5), 0);
    client.Close();
}

TEST_F(ConnectionTestClient, ClosingOneClientLeavesAnotherWorking)
{
    // Constructed before client is closed, so both objects exist when one of them gives up the
    // library.
    MySQL_Client second;
    client.Close();  // this object's use of the client library ends here
    ASSERT_EQ(second.ConnectToDatabase(server.host(), server.user(), server.password(), server.port()), 1);
    EXPECT_EQ(second.PingMysqlServer(), 0);
    EXPECT_EQ(second.CreateDatabase("after_close"), 1);
    client.Initial();
    EXPECT_EQ(connect(), 1);
}

}  // namespace
