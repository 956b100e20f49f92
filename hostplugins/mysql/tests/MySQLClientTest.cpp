#include "ferrun/MySQL_Client.h"

#include "testsupport/MariaDbServer.h"

#include "testsupport/SilentListener.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <functional>
#include <future>
#include <string>

using testsupport::MariaDbServer;

namespace {

struct LastError {
    uint32_t number = 0;
    std::string state;
    std::string message;
};

LastError lastError(const MySQL_Client& client)
{
    LastError e;
    client.GetLastErrorInfo(e.number, e.state, e.message);
    return e;
}

unsigned option(MySQL_Client& client, mysql_option which)
{
    unsigned value = 0;
    mysql_get_option(client.NativeHandle(), which, &value);
    return value;
}

class ExporterClient : public ::testing::Test {
protected:
    bool connect(MySQL_Client& c)
    {
        return c.ConnectDatabase(server.host(), server.user(), server.password(), server.port());
    }

    MariaDbServer server;
    MySQL_Client client;
};

TEST_F(ExporterClient, ConnectFailuresKeepTheClientLibraryError)
{
    EXPECT_FALSE(client.ConnectDatabase(server.host(), server.user(), "wrong", server.port()));
    LastError e = lastError(client);
    EXPECT_EQ(e.number, 1045u);
    EXPECT_EQ(e.state, "28000");
    EXPECT_NE(e.message.find(server.user()), std::string::npos);

    MySQL_Client refused;
    EXPECT_FALSE(refused.ConnectDatabase(server.host(), server.user(), server.password(),
                                         static_cast<unsigned>(testsupport::freeLoopbackPort())));
    e = lastError(refused);
    EXPECT_TRUE(e.number == 2002u || e.number == 2003u) << e.number << " " << e.message;
    EXPECT_EQ(refused.ExecuteSQL("SELECT 1;"), MySQL_Client::kConnectionProblem);
}

TEST_F(ExporterClient, CreatesQuotedDatabaseAndTableAndClassifiesStatements)
{
    ASSERT_TRUE(connect(client));
    // A backtick in a name is doubled inside the quoted identifier, so the
    // name cannot end the identifier and add SQL of its own.
    const std::string database = "plant`; DROP DATABASE mysql; --";
    ASSERT_TRUE(client.CreateDatabase(database));
    EXPECT_NE(server.query("SHOW DATABASES;").find(database + "\n"), std::string::npos);
    EXPECT_NE(server.query("SHOW DATABASES;").find("mysql\n"), std::string::npos);
    EXPECT_TRUE(client.CreateDatabase(database)) << "an existing database is used";

    const std::string columns = "`Name` VARCHAR(32) PRIMARY KEY, `Value` VARCHAR(32)";
    ASSERT_TRUE(client.CreateTable("line`1", columns));
    EXPECT_TRUE(client.CreateTable("line`1", columns)) << "an existing table counts as created";

    struct Case {
        const char* statement;
        int result;
        uint32_t errorNumber;
    } cases[] = {
        {"INSERT INTO `line``1` VALUES ('a', '1');", MySQL_Client::kDone, 0},
        {"INSERT INTO `line``1` VALUES ('a', '2');", MySQL_Client::kDone, 1062},  // duplicate key
        {"INSERT INTO `line``1` VALUS ('b', '3');", MySQL_Client::kStatementFailed, 1064},
        {"INSERT INTO `missing` VALUES ('b', '3');", MySQL_Client::kStatementFailed, 1146},
        {"SELECT * FROM `line``1`;", MySQL_Client::kDone, 0},
        {"INSERT INTO `line``1` VALUES ('c', '4');", MySQL_Client::kDone, 0},  // pending result freed first
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.ExecuteSQL(c.statement), c.result) << c.statement;
        EXPECT_EQ(lastError(client).number, c.errorNumber) << c.statement;
    }
    EXPECT_EQ(server.query("SELECT `Name`, `Value` FROM `" + std::string("plant``; DROP DATABASE mysql; --") +
                           "`.`line``1` ORDER BY `Name`;"),
              "a\t1\nc\t4\n");
}

TEST_F(ExporterClient, CreateTableWithoutTheRightFailsAtOnce)
{
    server.query("CREATE DATABASE `ro`; CREATE USER 'reader'@'%' IDENTIFIED BY 'r-pass';"
                 "GRANT SELECT ON `ro`.* TO 'reader'@'%';");
    ASSERT_TRUE(client.ConnectDatabase(server.host(), "reader", "r-pass", server.port()));
    ASSERT_TRUE(client.CreateDatabase("ro"));
    // A retried error would never end: the user will not get the right.
    EXPECT_FALSE(client.CreateTable("t", "`a` INT"));
    EXPECT_EQ(lastError(client).number, 1142u);
    EXPECT_FALSE(client.CreateDatabase("other"));
    EXPECT_EQ(lastError(client).number, 1044u);
}

TEST_F(ExporterClient, WithoutAHandleStatementsReportAConnectionProblem)
{
    ASSERT_TRUE(connect(client));
    EXPECT_EQ(client.ExecuteSQL("SELEC 1;"), MySQL_Client::kStatementFailed);
    client.Close();
    ASSERT_EQ(client.NativeHandle(), nullptr);

    // SendSqlCommand leaves the previous error in place.
    EXPECT_FALSE(client.SendSqlCommand("SELECT 1;"));
    EXPECT_EQ(lastError(client).number, 1064u);

    EXPECT_EQ(client.ExecuteSQL("SELECT 1;"), MySQL_Client::kConnectionProblem);
    LastError e = lastError(client);
    EXPECT_EQ(e.number, 0u);
    EXPECT_EQ(e.state, "");
    EXPECT_EQ(e.message, "MYSQL connection is null");

    EXPECT_FALSE(connect(client));
    EXPECT_EQ(lastError(client).message, "MYSQL connection is null");
    EXPECT_FALSE(client.CreateDatabase("x"));
    client.Close();  // twice is harmless
}

TEST_F(ExporterClient, ConnectingAConnectedClientStartsAFreshHandleWithShortTimeouts)
{
    EXPECT_EQ(option(client, MYSQL_OPT_READ_TIMEOUT), 10u);
    EXPECT_EQ(option(client, MYSQL_OPT_CONNECT_TIMEOUT), 10u);
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.CreateDatabase("first"));

    ASSERT_TRUE(connect(client));
    EXPECT_EQ(option(client, MYSQL_OPT_READ_TIMEOUT), 3u);
    EXPECT_EQ(option(client, MYSQL_OPT_WRITE_TIMEOUT), 3u);
    EXPECT_EQ(option(client, MYSQL_OPT_CONNECT_TIMEOUT), 10u);
    EXPECT_EQ(client.ExecuteSQL("SELECT 1;"), MySQL_Client::kDone);
    // The fresh connection has no default database.
    EXPECT_EQ(client.ExecuteSQL("CREATE TABLE `t` (`a` INT);"), MySQL_Client::kStatementFailed);
    EXPECT_EQ(lastError(client).number, 1046u);
}

// On a server whose default character set is latin1, the database and the
// tables made here take every character (four-byte ones too) in values, and
// every character a name can hold in names; an emoji in a name, which no
// name can hold, is refused for good at once.
TEST(ExporterClientOnLatin1Server, TablesTakeEveryCharacter)
{
    testsupport::MariaDbOptions options;
    options.characterSet = "latin1";
    MariaDbServer server(options);
    ASSERT_EQ(server.query("SELECT @@character_set_server;"), "latin1\n");
    MySQL_Client client;
    ASSERT_TRUE(client.ConnectDatabase(server.host(), server.user(), server.password(), server.port()));
    ASSERT_TRUE(client.CreateDatabase("plant"));
    const std::string column = "Temp\xC2\xB0" "C \xE6\xB8\xA9\xE5\xBA\xA6";  // "Temp°C" and two CJK characters
    ASSERT_TRUE(client.CreateTable("t", "`" + column + "` VARCHAR(10)"));
    const std::string value = "\xF0\x9F\x98\x80 \xE2\x82\xAC caf\xC3\xA9";  // an emoji, the euro sign, "café"
    ASSERT_EQ(client.ExecuteSQL("INSERT INTO `t` VALUES ('" + value + "');"), MySQL_Client::kDone);
    EXPECT_EQ(server.query("SELECT HEX(`" + column + "`) FROM `plant`.`t`;"), "F09F988020E282AC20636166C3A9\n");
    EXPECT_EQ(server.query("SELECT HEX(COLUMN_NAME) FROM information_schema.COLUMNS WHERE TABLE_NAME = 't';"),
              "54656D70C2B04320E6B8A9E5BAA6\n");

    EXPECT_FALSE(client.CreateTable("e", "`a\xF0\x9F\x98\x80` FLOAT"));
    EXPECT_EQ(lastError(client).number, 1300u);
    EXPECT_TRUE(MySQL_Client::IsPermanentSchemaError(1300));
}

TEST_F(ExporterClient, LostServerIsAConnectionProblemUntilReconnected)
{
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.CreateDatabase("plant"));
    ASSERT_TRUE(client.CreateTable("values", "`v` INT"));

    server.stop();
    EXPECT_EQ(client.ExecuteSQL("INSERT INTO `values` VALUES (1);"), MySQL_Client::kConnectionProblem);
    EXPECT_FALSE(connect(client));
    EXPECT_EQ(client.ExecuteSQL("INSERT INTO `values` VALUES (2);"), MySQL_Client::kConnectionProblem);

    server.start();
    ASSERT_TRUE(connect(client));
    EXPECT_EQ(client.ExecuteSQL("INSERT INTO `plant`.`values` VALUES (3);"), MySQL_Client::kDone);
    EXPECT_EQ(server.query("SELECT `v` FROM `plant`.`values`;"), "3\n");
}

// The client's own waiting keeps the library's time-outs: without a stop,
// a statement on a frozen server fails as a lost connection after the read
// time-out (3 s on a handle connected again), not later and not never.
TEST_F(ExporterClient, TimeOutsStillEndAStatementOnAFrozenServer)
{
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(connect(client));
    ASSERT_EQ(option(client, MYSQL_OPT_READ_TIMEOUT), 3u);
    server.freeze();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ExecuteSQL("SELECT 1;"), MySQL_Client::kConnectionProblem);
    const auto took = std::chrono::steady_clock::now() - start;
    server.thaw();
    EXPECT_EQ(lastError(client).number, 2013u) << lastError(client).message;
    EXPECT_GT(took, std::chrono::milliseconds(2500));
    EXPECT_LT(took, std::chrono::seconds(6));
}

// Stop from another thread gives up what the client waits for at once,
// long before the client library's time-outs of 10 s: a connect to a peer
// that takes the connection and never answers (or never completes the
// handshake), a statement on a frozen server, and CreateTable's retries on
// a server that is gone. Later calls fail at once; the statement counts as
// a connection problem, so its caller keeps what it wanted written.
TEST_F(ExporterClient, StopGivesUpWhatIsInFlightAtOnce)
{
    using Clock = std::chrono::steady_clock;
    testsupport::SilentListener neverAnswers(false);
    testsupport::SilentListener dropsSyns(true);
    MySQL_Client answerless, handshakeless, frozen, gone;
    ASSERT_TRUE(connect(frozen));
    ASSERT_TRUE(frozen.CreateDatabase("plant"));
    ASSERT_TRUE(frozen.CreateTable("t", "`v` INT"));
    ASSERT_TRUE(connect(gone));
    auto connectTo = [&](MySQL_Client& c, int port) {
        return c.ConnectDatabase(server.host(), server.user(), server.password(), static_cast<unsigned>(port));
    };

    struct Case {
        const char* what;
        MySQL_Client& client;
        std::function<bool()> failsAsExpected;
    } cases[] = {
        {"connect, never answered", answerless, [&] { return !connectTo(answerless, neverAnswers.port()); }},
        {"connect, handshake never completed", handshakeless,
         [&] { return !connectTo(handshakeless, dropsSyns.port()); }},
        {"statement on a frozen server", frozen,
         [&] {
             server.freeze();
             return frozen.ExecuteSQL("INSERT INTO `t` VALUES (1);") == MySQL_Client::kConnectionProblem;
         }},
        {"CreateTable retried on a server gone", gone,
         [&] {
             server.stop();
             return !gone.CreateTable("other", "`v` INT");
         }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::future<bool> call = std::async(std::launch::async, c.failsAsExpected);
        EXPECT_EQ(call.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
            << "ended before the stop: " << lastError(c.client).message;
        const auto stopping = Clock::now();
        c.client.Stop();
        ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto took = Clock::now() - stopping;
        EXPECT_TRUE(call.get());
        EXPECT_LT(took, std::chrono::milliseconds(500));

        const auto later = Clock::now();
        EXPECT_EQ(c.client.ExecuteSQL("SELECT 1;"), MySQL_Client::kConnectionProblem);
        EXPECT_FALSE(connect(c.client));
        EXPECT_EQ(lastError(c.client).message, "stopped");
        EXPECT_LT(Clock::now() - later, std::chrono::milliseconds(100));
    }
}

}  // namespace
