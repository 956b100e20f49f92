// The client's database side against a real PostgreSQL server.
#include "PgTestSupport.h"
#include "postgresql/PostgreSQLClient.h"

#include <gtest/gtest.h>

using namespace gandry;
using pgtest::query;
using pgtest::Rows;

namespace {

// Connection 1 splits the time into two columns, connection 2 has a quote in its table name and no
// time format, and connection 3 gets no points because no test maps variables to it.
const char* const kConnections = R"({
    "1": {"Layout": "Vertical", "Table": "vertical", "DateTimeFormat": "yyyy-MM-dd,HH:mm:ss"},
    "2": {"Layout": "Horizontal", "Table": "hori\"zontal"},
    "3": {"Layout": "Horizontal", "Table": "empty"}})";

// Runs the client against one server shared by the whole suite, while each test gets its own
// temporary directory and diagnostics. Databases and roles therefore outlive the test that made
// them, which is why the tests that create tables use different database names.
class PostgreSQLDatabase : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new testsupport::PostgresServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    // The configuration with every variable mapped to connection `number`.
    exporter::PostgreSQLConfig configFor(int number)
    {
        // A root per number lets one test hold configurations for two connections side by side.
        const std::string root = "root" + std::to_string(number);
        pgtest::writeConfigRoot(dir, root, kConnections, pgtest::mappingFor(number));
        return pgtest::loadConfig(dir.file(root));
    }

    static Connection connection(const exporter::PostgreSQLConfig& config, int number)
    {
        for (const auto& c : config.GetConnections())
            if (c.Number == number)
                return c;
        throw std::logic_error("no connection");
    }

    void configure(PostgreSQLClient& client, const std::string& database, const std::string& table,
                   const std::string& user = "postgres", const std::string& password = "")
    {
        // An empty password stands for the server's own, so this helper cannot be used to try an
        // empty one.
        client.Configure(server->host(), std::to_string(server->port()), user,
                         password.empty() ? server->password() : password, database, table);
    }

    DbConnDiag::Entry last(int category)
    {
        // A missing report fails the test but does not stop it; the caller then gets a default
        // entry. The 7 must match the number given to diagnostics.For in the tests.
        DbConnDiag::Entry entry;
        EXPECT_TRUE(diagnostics.last(7, category, entry)) << "no report of category " << category;
        return entry;
    }

    static testsupport::PostgresServer* server;
    testsupport::TempDir dir;
    DbConnDiag diagnostics{"postgresql", {}, false, "", false};
};

testsupport::PostgresServer* PostgreSQLDatabase::server = nullptr;

}  // namespace

TEST_F(PostgreSQLDatabase, CreatesMissingDatabaseAndTablesOfBothLayouts)
{
    // The database does not exist yet and its name holds a quote, so creating it works only with a
    // properly quoted identifier.
    const std::string database = "new\"db";
    PostgreSQLClient client(diagnostics.For(7));

    const auto horizontalConfig = configFor(2);
    const auto horizontal = connection(horizontalConfig, 2);
    configure(client, database, horizontal.Table);
    // No Connect comes first: this one call has to connect, create the database and create the
    // table.
    ASSERT_TRUE(client.EnsureTable(horizontal, horizontalConfig));
    EXPECT_EQ(last(0).status, 1);
    EXPECT_EQ(last(0).message, "connected");
    // The aliased point uses "level" as its column name, while the two without an alias fall back
    // to their full runtime names.
    EXPECT_EQ(query(*server, database,
                    "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'hori\"zontal' "
                    "ORDER BY ordinal_position"),
              (Rows{{"DateTime", "character"}, {"level", "real"}, {pgtest::kRun, "boolean"}, {pgtest::kLabel, "text"}}));

    const auto verticalConfig = configFor(1);
    const auto vertical = connection(verticalConfig, 1);
    configure(client, database, vertical.Table);
    // Dropping the connection makes the next EnsureTable open one with the settings just
    // configured.
    client.Disconnect();
    ASSERT_TRUE(client.EnsureTable(vertical, verticalConfig));
    EXPECT_EQ(query(*server, database,
                    "SELECT column_name FROM information_schema.columns WHERE table_name = 'vertical' ORDER BY ordinal_position"),
              (Rows{{"Date"}, {"Time"}, {"Name"}, {"Value"}, {"Status"}}));

    // No points: nothing to create, and that is success.
    configure(client, database, "empty");
    client.Disconnect();
    EXPECT_TRUE(client.EnsureTable(connection(horizontalConfig, 3), horizontalConfig));
    EXPECT_TRUE(query(*server, database, "SELECT 1 FROM information_schema.tables WHERE table_name = 'empty'").empty());
}

TEST_F(PostgreSQLDatabase, InsertsRowsOnceKeepsTextExactAndReportsRefusals)
{
    const auto config = configFor(1);
    const auto vertical = connection(config, 1);
    PostgreSQLClient client(diagnostics.For(7));
    configure(client, "inserts", vertical.Table);
    ASSERT_TRUE(client.EnsureTable(vertical, config));

    const std::string head = BuildInsertHead(vertical, config.GetPointsByConnection().at(1));
    // Two time strings per row, because this connection's format splits Date and Time; the three
    // values after them fill Name, Value and Status.
    const std::string statement = BuildInsertStatement(
        head, {BuildRow({"2026-01-02", "03:04:05"}, {"level", "O'Brien", "GOOD"}),
               BuildRow({"2026-01-02", "03:04:05"}, {"path", "C:\\dir\\'x'", "BAD"})});
    EXPECT_EQ(client.ExecuteInsert(statement), 0);
    EXPECT_EQ(last(5).message, "insert ok");
    // The same batch again is a silent no-op.
    EXPECT_EQ(client.ExecuteInsert(statement), 0);
    // Still two rows after the second send, with the quotes and backslashes of the path stored
    // unchanged.
    EXPECT_EQ(query(*server, "inserts", "SELECT \"Name\", \"Value\", \"Status\" FROM vertical ORDER BY \"Name\""),
              (Rows{{"level", "O'Brien", "GOOD"}, {"path", "C:\\dir\\'x'", "BAD"}}));

    // A value the column type refuses, on a live connection.
    const auto horizontalConfig = configFor(2);
    const auto horizontal = connection(horizontalConfig, 2);
    configure(client, "inserts", horizontal.Table);
    client.Disconnect();
    ASSERT_TRUE(client.EnsureTable(horizontal, horizontalConfig));
    const std::string horizontalHead = BuildInsertHead(horizontal, horizontalConfig.GetPointsByConnection().at(2));
    // "maybe" is no boolean, so the server refuses the statement. The result is 2, for a refusal
    // on a working connection, as opposed to 1 when there is no connection.
    EXPECT_EQ(client.ExecuteInsert(BuildInsertStatement(horizontalHead, {BuildRow({"2026-01-02 03:04:05"}, {"1.5", "maybe", "x"})})), 2);
    EXPECT_EQ(last(5).status, 0);
    EXPECT_EQ(last(5).meta.at("phase"), "execute");
    // 22P02 is PostgreSQL's code for text that cannot be read as the column's type.
    EXPECT_EQ(last(5).meta.at("sqlstate"), "22P02");
    EXPECT_EQ(client.ExecuteInsert(BuildInsertStatement(horizontalHead, {BuildRow({"2026-01-02 03:04:05"}, {"1.5", "true", "x"})})), 0);
    // The corrected row has the same timestamp key as the refused one. A leftover would have made
    // the insert a silent no-op, so reading the row back proves that nothing of the first attempt
    // was kept. PostgreSQL prints a true boolean as "t".
    EXPECT_EQ(query(*server, "inserts", "SELECT level, \"MRTU_No.1_Tank_DI.Run\" FROM \"hori\"\"zontal\""), (Rows{{"1.5", "t"}}));
}

TEST_F(PostgreSQLDatabase, ConnectFailuresAreClassifiedAndQuotedCredentialsWork)
{
    PostgreSQLClient client(diagnostics.For(7));
    configure(client, "postgres", "t", "postgres", "wrong");
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(last(1).status, 0);
    EXPECT_EQ(last(1).meta.at("phase"), "connect");
    EXPECT_EQ(last(1).meta.at("host"), "127.0.0.1:" + std::to_string(server->port()));
    // After the failed connect the result is 1, so a caller can tell a lost connection from a
    // refused statement.
    EXPECT_EQ(client.ExecuteInsert("SELECT 1;"), 1);

    // The port is one nobody listens on, which gives a refusal in category 0, apart from the
    // password failure in category 1.
    client.Configure("127.0.0.1", std::to_string(testsupport::freeLoopbackPort()), "postgres", "x", "postgres", "t");
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(last(0).status, 0);
    EXPECT_NE(last(0).message.find("Connection refused"), std::string::npos) << last(0).message;

    // A user name and password holding quotes and backslashes.
    query(*server, "postgres", "CREATE ROLE \"o'user\\x\" LOGIN SUPERUSER PASSWORD 'p''w\\d'");
    // As plain text the user is o'user\x and the password p'w\d; both must survive the quoting of
    // the connection string to match the role just created.
    configure(client, "postgres", "t", "o'user\\x", "p'w\\d");
    EXPECT_TRUE(client.Connect());
    // A statement that returns rows counts as success too, not just one that reports a completed
    // command.
    EXPECT_EQ(client.ExecuteInsert("SELECT 1;"), 0);
}
