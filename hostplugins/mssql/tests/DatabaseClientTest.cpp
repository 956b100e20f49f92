/*
 * Runs DatabaseClient against a FakeMssqlServer and checks three things: the SQL and parameters
 * that reached the server, the rows it stored, and what AddRow left in the caller's list. A test
 * connects, creates the database and then the table, and AddRow follows. Rows travel as one flat
 * list of strings, seven per variable, and AddRow takes out what counts as written, so the
 * remainder shows where it stopped. setControl makes the server refuse later requests until it is
 * called again with other settings. The last tests cover text conversion and the queue helpers,
 * which need no server.
 */
#include "mssql/DatabaseClient.h"

#include "testsupport/FakeMssqlServer.h"

#include <gtest/gtest.h>

using mssql::DatabaseClient;
using mssql::RowList;
using nlohmann::json;

namespace {

// The format decides the time columns: with the comma, date and time go into Date and Time; with
// the blank, both are joined into one DateTime value, such as "2026-12-17 10:00:00".
const char* const kSplit = "yyyy-MM-dd,HH:mm:ss";
const char* const kOneColumn = "yyyy-MM-dd HH:mm:ss";

// Only the password varies, because the connection test needs one with characters that are special
// in a connection string. The port is passed as text.
json connectionObject(const std::string& password = "secret") {
    return {{"ServerName", "127.0.0.1"}, {"Port", "1433"}, {"Account", "sa"}, {"Password", password}};
}

// One variable as seven strings in column order, which is the 7 handed to AddRow. Variables left
// at the default time belong to the same sample; another time starts a new row in the horizontal
// layout.
RowList variable(const std::string& name, const std::string& value, const std::string& time = "10:00:00") {
    return {"2026-12-17", time, name, "Read/Write", "Float", value, "GOOD"};
}

// Nothing marks where one variable ends in the result: two variables simply give 14 strings, and
// only the field count of 7 separates them again.
RowList join(std::initializer_list<RowList> parts) {
    RowList out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// googletest builds a new fixture for each test, so every test starts with its own server object.
// Clients are locals of the test body and are gone before the server is destroyed.
class DatabaseClientTest : public ::testing::Test {
protected:
    // A connected client with database "plant" and a table `table` made for `columns`.
    std::unique_ptr<DatabaseClient> ready(const std::string& table, const std::string& columns, int layout) {
        // The checks are EXPECT because ASSERT can't be used in a function that returns a value. A
        // failed step is therefore recorded, but the client is still returned and the test goes
        // on.
        auto client = std::make_unique<DatabaseClient>();
        EXPECT_TRUE(client->Connection(connectionObject()));
        EXPECT_TRUE(client->CreateDatabase("plant"));
        EXPECT_TRUE(client->CreateTable(table, columns, layout));
        return client;
    }
    // Picks statements that begin with INSERT, in the order they arrived. Refused ones and
    // duplicates are in the log too, so an index here counts attempts and not stored rows.
    std::vector<json> inserts() const {
        std::vector<json> out;
        for (auto& s : server.statements())
            if (s["sql"].get<std::string>().rfind("INSERT", 0) == 0) out.push_back(s);
        return out;
    }
    testsupport::FakeMssqlServer server;
};

// The lengths matter to later tests: Value holds 20 units and Name 100, and cases are built to
// land exactly on or just beyond them.
const char* const kVerticalSplit =
    "Date nchar(10), Time nchar(22), Name nchar(100), Attribute nchar(12), DataType nchar(14), Value nchar(20), "
    "Status nchar(9)";
const char* const kVerticalOne =
    "DateTime nchar(19), Name nchar(100), Attribute nchar(12), DataType nchar(14), Value nchar(20), Status nchar(9)";

}  // namespace

// A semicolon would end the attribute, so the value is put in braces, and a closing brace inside
// it is doubled: pa;ss}word becomes {pa;ss}}word}. The log shows the driver reading back the
// original password.
TEST_F(DatabaseClientTest, ConnectsWithBracedValuesAndTimeouts) {
    DatabaseClient client;
    ASSERT_TRUE(client.Connection(connectionObject("pa;ss}word")));
    EXPECT_EQ(client.connectionString(), "Driver={MSSQL};Server=127.0.0.1;Port=1433;Uid=sa;Pwd={pa;ss}}word}");
    auto log = server.log();
    // Guards the reads of log[0] and log[1] below, which would otherwise index past the end if the
    // connection had not been logged.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0]["event"], "connect");
    EXPECT_EQ(log[0]["attributes"]["Pwd"], "pa;ss}word");
    EXPECT_EQ(log[0]["attributes"]["Server"], "127.0.0.1");
    EXPECT_EQ(log[0]["attributes"]["Port"], "1433");
    EXPECT_EQ(log[0]["login_timeout"], 10);
    EXPECT_EQ(log[0]["connection_timeout"], 10);
    // The query timeout is not part of connecting: it is set afterwards as an event of its own,
    // with 3 seconds against the 10 for login and connection.
    EXPECT_EQ(log[1], json({{"event", "query_timeout"}, {"seconds", 3}}));
}

TEST_F(DatabaseClientTest, FailedConnectKeepsTheDriversDiagnostic) {
    struct Case {
        json error;
        std::string state;
        int native;
    };
    // The second case gives no details, so the server answers with its default refusal, 08001 and
    // 10061.
    for (const Case& c : {Case{{{"sqlstate", "28000"}, {"native", 18456}, {"message", "Login failed for user 'sa'."}},
                               "28000", 18456},
                          Case{json::object(), "08001", 10061}}) {
        server.setControl({{"connect_error", c.error}});
        DatabaseClient client;
        EXPECT_FALSE(client.Connection(connectionObject()));
        std::string state, message;
        // Starts at a value that neither case expects, so an output left unset would be noticed.
        std::int32_t native = -1;
        client.GetLastErrorInfo(state, native, message);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(native, c.native);
        EXPECT_FALSE(message.empty());
        // Statements on a client that never connected fail without touching the driver.
        RowList rows = variable("a", "1");
        EXPECT_FALSE(client.AddRow("t", rows, 7, kSplit, mssql::Vertical));
    }
    // Covers both rounds: neither the refused connections nor the AddRow calls after them sent a
    // statement.
    EXPECT_TRUE(server.statements().empty());
}

TEST_F(DatabaseClientTest, CreatesDatabaseAndTableOnlyWhenMissing) {
    {
        // The inner scope ends this client before the second one connects, so the second finds the
        // database and table on the server and not in a client's memory.
        auto client = ready("da]ta", kVerticalSplit, mssql::Vertical);
        std::vector<std::string> sql;
        for (auto& s : server.statements()) sql.push_back(s["sql"]);
        // USE and sp_help act as probes. The first USE fails because "plant" is missing, so the
        // database is created, set up and selected again; sp_help then finds no table and CREATE
        // TABLE follows. The bracket in the table name is doubled: da]ta becomes [da]]ta].
        EXPECT_EQ(sql, (std::vector<std::string>{
                           "USE [plant];\n", "create database [plant];\n", "ALTER DATABASE [plant] SET AUTO_CLOSE OFF;\n",
                           "ALTER DATABASE [plant] SET DISABLE_BROKER", "DBCC CHECKDB [plant];\n", "USE [plant];\n",
                           "sp_help [da]]ta];",
                           std::string("CREATE TABLE [da]]ta] (") + kVerticalSplit + ", PRIMARY KEY (Date, Time, Name));",
                           "SELECT * FROM [da]]ta];"}));
    }
    // The server's log keeps growing across clients, so the second run is judged by what was
    // added: just the two probes, as both succeed this time.
    const auto before = server.statements().size();
    auto again = ready("da]ta", kVerticalSplit, mssql::Vertical);
    auto after = server.statements();
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_EQ(after[before]["sql"], "USE [plant];\n");
    EXPECT_EQ(after[before + 1]["sql"], "sp_help [da]]ta];");
}

TEST_F(DatabaseClientTest, KeyClauseFollowsLayoutAndTimeColumns) {
    struct Case {
        std::string columns;
        int layout;
        std::string key;
    };
    // In the vertical layout many variables share one time, so Name has to be in the key. A
    // horizontal row holds a whole sample, so its time columns are enough, and without time
    // columns no key clause is written.
    const Case cases[] = {{kVerticalOne, mssql::Vertical, ", PRIMARY KEY (DateTime, Name)"},
                          {"DateTime nchar(19), [a] real", mssql::Horizontal, ", PRIMARY KEY (DateTime)"},
                          {"Date nchar(10), Time nchar(8), [a] real", mssql::Horizontal, ", PRIMARY KEY (Date, Time)"},
                          {"[a] real", mssql::Horizontal, ""}};
    DatabaseClient client;
    ASSERT_TRUE(client.Connection(connectionObject()));
    ASSERT_TRUE(client.CreateDatabase("plant"));
    int n = 0;
    for (const Case& c : cases) {
        // A new name for each case, since an existing table would be left as it is and no CREATE
        // TABLE would be sent.
        const std::string table = "t" + std::to_string(n++);
        ASSERT_TRUE(client.CreateTable(table, c.columns, c.layout));
        // CREATE TABLE is the last but one statement, because a SELECT on the new table follows
        // it.
        EXPECT_EQ(server.statements().at(server.statements().size() - 2)["sql"],
                  "CREATE TABLE [" + table + "] (" + c.columns + c.key + ");");
    }
}

TEST_F(DatabaseClientTest, RefusedCreateTableFailsWithItsDiagnostic) {
    server.setControl({{"create_table_error", {{"sqlstate", "42000"}, {"native", 2716}, {"message", "bad column"}}}});
    DatabaseClient client;
    ASSERT_TRUE(client.Connection(connectionObject()));
    ASSERT_TRUE(client.CreateDatabase("plant"));
    // A refused CREATE TABLE makes the call return false, and the server's state, number and text
    // can then be read unchanged from the client.
    EXPECT_FALSE(client.CreateTable("t", kVerticalSplit, mssql::Vertical));
    std::string state, message;
    std::int32_t native = 0;
    client.GetLastErrorInfo(state, native, message);
    EXPECT_EQ(state, "42000");
    EXPECT_EQ(native, 2716);
    EXPECT_EQ(message, "bad column");
}

TEST_F(DatabaseClientTest, VerticalWritesOneBoundStatementPerVariableInBothTimeFormats) {
    struct Case {
        const char* format;
        const char* columns;
        std::string sql;
        std::vector<std::string> params;
    };
    // The value of "b" contains a quote and SQL text. It must turn up unchanged among the
    // parameters, while the statement itself holds only question marks.
    const Case cases[] = {
        {kSplit, kVerticalSplit,
         "INSERT INTO [v] (Date, Time, Name, Attribute, DataType, Value, Status) VALUES (?,?,?,?,?,?,?)",
         {"2026-12-17", "10:00:00", "b", "Read/Write", "Float", "x'); DROP TABLE v--", "GOOD"}},
        {kOneColumn, kVerticalOne,
         "INSERT INTO [v] (DateTime, Name, Attribute, DataType, Value, Status) VALUES (?,?,?,?,?,?)",
         {"2026-12-17 10:00:00", "b", "Read/Write", "Float", "x'); DROP TABLE v--", "GOOD"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // Both cases create "v" in "plant" with different columns, so each needs a server without
        // them. It also lets the INSERT count start at zero.
        testsupport::FakeMssqlServer fresh;
        server.setControl(json::object());
        auto client = std::make_unique<DatabaseClient>();
        ASSERT_TRUE(client->Connection(connectionObject()));
        ASSERT_TRUE(client->CreateDatabase("plant"));
        ASSERT_TRUE(client->CreateTable("v", c.columns, mssql::Vertical));
        RowList rows = join({variable("a", "1.5"), variable("b", "x'); DROP TABLE v--")});
        EXPECT_TRUE(client->AddRow("v", rows, 7, c.format, mssql::Vertical));
        EXPECT_TRUE(rows.empty());
        std::vector<json> ins;
        for (auto& s : fresh.statements())
            if (s["sql"].get<std::string>().rfind("INSERT", 0) == 0) ins.push_back(s);
        ASSERT_EQ(ins.size(), 2u);
        EXPECT_EQ(ins[1]["sql"], c.sql);
        EXPECT_EQ(ins[1]["params"].get<std::vector<std::string>>(), c.params);
        EXPECT_EQ(fresh.rows("plant", "v").size(), 2u);
    }
}

TEST_F(DatabaseClientTest, VerticalStopsAtTheFailedVariableAndRetryCountsDuplicatesAsWritten) {
    auto client = ready("v", kVerticalSplit, mssql::Vertical);
    server.setControl({{"insert_fail_value", "b"}});
    const RowList all = join({variable("a", "1"), variable("b", "2"), variable("c", "3")});
    RowList rows = all;
    EXPECT_FALSE(client->AddRow("v", rows, 7, kSplit, mssql::Vertical));
    // "a" was written and removed; the failed "b" stays, together with "c" behind it, so the
    // caller can send the rest again.
    EXPECT_EQ(rows, join({variable("b", "2"), variable("c", "3")}));
    std::string state, message;
    std::int32_t native = 0;
    client->GetLastErrorInfo(state, native, message);
    EXPECT_EQ(state, "22001");
    EXPECT_EQ(native, 8152);

    // The whole sample again: "a" is already stored, which counts as written.
    server.setControl(json::object());
    rows = all;
    EXPECT_TRUE(client->AddRow("v", rows, 7, kSplit, mssql::Vertical));
    EXPECT_TRUE(rows.empty());
    client->GetLastErrorInfo(state, native, message);
    EXPECT_EQ(native, 0);  // the successful last insert cleared it
    auto stored = server.rows("plant", "v");
    ASSERT_EQ(stored.size(), 3u);
    // The attempts so far are "a", the refused "b", then "a" again at index 2. Had "c" been tried
    // after the failure, it would stand here instead.
    EXPECT_EQ(inserts().at(2)["result"], "duplicate");
}

// An insert that fails but leaves no diagnostic is taken as written: AddRow returns true and
// removes the row, so it is not sent again.
TEST_F(DatabaseClientTest, FailureWithoutDiagnosticCountsAsWritten) {
    auto client = ready("v", kVerticalSplit, mssql::Vertical);
    server.setControl({{"insert_fail_all", true}, {"insert_no_diag", true}});
    RowList rows = variable("a", "1");
    EXPECT_TRUE(client->AddRow("v", rows, 7, kSplit, mssql::Vertical));
    EXPECT_TRUE(rows.empty());
}

TEST_F(DatabaseClientTest, HorizontalWritesOneStatementPerSample) {
    auto client = ready("h", "Date nchar(10), Time nchar(8), [a] real, [b]]x] nchar(20)", mssql::Horizontal);
    // Four variables with two different times make two samples, hence two statements of four
    // parameters each: date, time and the two values.
    RowList rows = join({variable("a", "1.5"), variable("b]x", "on"), variable("a", "2.5", "10:00:05"),
                         variable("b]x", "off", "10:00:05")});
    EXPECT_TRUE(client->AddRow("h", rows, 7, kSplit, mssql::Horizontal));
    EXPECT_TRUE(rows.empty());
    auto ins = inserts();
    ASSERT_EQ(ins.size(), 2u);
    EXPECT_EQ(ins[0]["sql"], "INSERT INTO [h] (Date, Time, [a], [b]]x]) VALUES (?, ?, ?, ?)");
    EXPECT_EQ(ins[0]["params"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"2026-12-17", "10:00:00", "1.5", "on"}));
    EXPECT_EQ(ins[1]["params"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"2026-12-17", "10:00:05", "2.5", "off"}));

    // One time column; a failed sample stays in the list whole.
    auto one = ready("h1", "DateTime nchar(19), [a] real", mssql::Horizontal);
    // Only the second sample carries the value 9, so the first is written and removed before the
    // failure.
    server.setControl({{"insert_fail_value", "9"}});
    rows = join({variable("a", "8"), variable("a", "9", "10:00:05")});
    EXPECT_FALSE(one->AddRow("h1", rows, 7, kOneColumn, mssql::Horizontal));
    EXPECT_EQ(rows, variable("a", "9", "10:00:05"));
    ins = inserts();
    // Index 2, because the two inserts into "h" come first in the same log.
    EXPECT_EQ(ins.at(2)["sql"], "INSERT INTO [h1] (DateTime, [a]) VALUES (?, ?)");
    EXPECT_EQ(ins.at(2)["params"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"2026-12-17 10:00:00", "8"}));
}

// Texts reach the server as wide characters: euro sign, emoji, CJK and
// accented letters are stored as they are, in values, names and column
// names, up to the full length of their nchar column (an emoji takes two of
// its units).
TEST_F(DatabaseClientTest, EveryCharacterArrivesAsItIs) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    // The last value fills the column exactly: 18 letters plus an emoji of two units make 20.
    const std::string values[] = {"caf\xC3\xA9", "\xE2\x82\xAC 5", emoji + emoji, "\xE6\xB8\xA9\xE5\xBA\xA6",
                                  std::string(18, 'x') + emoji};
    auto client = ready("v", kVerticalSplit, mssql::Vertical);
    RowList rows;
    // All rows share one date and time, so the value is worked into the name to keep the primary
    // keys distinct.
    for (const auto& value : values) rows = join({rows, variable("N\xC2\xB0 " + value, value)});
    ASSERT_TRUE(client->AddRow("v", rows, 7, kSplit, mssql::Vertical));
    const json stored = server.rows("plant", "v");
    ASSERT_EQ(stored.size(), std::size(values));
    for (std::size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(stored[i]["Value"], values[i]);
        EXPECT_EQ(stored[i]["Name"], "N\xC2\xB0 " + values[i]);
    }

    // The column name has to match in two places: bracketed in the table definition, and plain as
    // the variable's name, from which AddRow builds the column list.
    const std::string column = "Temp\xC3\xA9rature \xE2\x84\x83";
    auto horizontal = ready("h\xC3\xA9", "Date nchar(10), Time nchar(8), " + mssql::bracketIdentifier(column) + " nchar(20)",
                            mssql::Horizontal);
    rows = variable(column, emoji);
    ASSERT_TRUE(horizontal->AddRow("h\xC3\xA9", rows, 7, kSplit, mssql::Horizontal));
    EXPECT_EQ(server.rows("plant", "h\xC3\xA9").at(0)[column], emoji);
}

// A statement the server refuses for what it carries (too long for its
// column, an unknown column, a text a number column cannot take) is told
// apart from a failure of the connection, which sending again may cure.
TEST_F(DatabaseClientTest, RefusalForContentIsToldFromAConnectionFailure) {
    auto client = ready("v", kVerticalSplit, mssql::Vertical);
    auto horizontal = ready("h", "Date nchar(10), Time nchar(8), [a] real, [i] int, [s] smallint", mssql::Horizontal);
    const std::string emoji = "\xF0\x9F\x98\x80";
    // The cases run in order on the same two tables, so names or times differ where a row is
    // written, to avoid duplicates. Length is counted in UTF-16 units: 19 letters and an emoji are
    // 20 characters but 21 units, one too many. 32768 is one above the largest smallint.
    struct Case {
        const char* name;
        RowList rows;
        int layout;
        const char* state;  // empty: written
    } cases[] = {
        {"value of 21", variable("a", std::string(21, 'x')), mssql::Vertical, "22001"},
        {"value of 19 and an emoji", variable("b", std::string(19, 'x') + emoji), mssql::Vertical, "22001"},
        {"name of 101", variable(std::string(101, 'n'), "1"), mssql::Vertical, "22001"},
        {"name of 100", variable(std::string(100, 'n'), "1"), mssql::Vertical, ""},
        {"blanks beyond the length", variable("c", std::string(20, 'x') + "   "), mssql::Vertical, ""},
        {"unknown column", variable("b", "1"), mssql::Horizontal, "42S22"},
        {"a number for a real column", variable("a", " -2.5e3 ", "10:00:01"), mssql::Horizontal, ""},
        {"NaN for a real column", variable("a", "nan", "10:00:02"), mssql::Horizontal, "42000"},
        {"a word for an int column", variable("i", "on", "10:00:03"), mssql::Horizontal, "22018"},
        {"beyond a smallint", variable("s", "32768", "10:00:04"), mssql::Horizontal, "22003"},
    };
    for (auto& c : cases) {
        auto& target = c.layout == mssql::Vertical ? client : horizontal;
        const bool written = target->AddRow(c.layout == mssql::Vertical ? "v" : "h", c.rows, 7, kSplit, c.layout);
        std::string state, message;
        std::int32_t native = 0;
        target->GetLastErrorInfo(state, native, message);
        // An empty state means the row was written. The state read back must then be empty too, so
        // a success has to clear the diagnostic of the refusal before it.
        EXPECT_EQ(written, !*c.state) << c.name;
        EXPECT_EQ(state, c.state) << c.name;
        EXPECT_EQ(target->LastRefusedForContent(), *c.state != 0) << c.name;
    }
    // Two vertical rows were stored, the name of 100 and then this one at index 1. Its three
    // surplus blanks were cut off, leaving the 20 letters.
    EXPECT_EQ(server.rows("plant", "v").at(1)["Value"], std::string(20, 'x'));

    // The server or the link failing is not the row's fault.
    for (const char* state : {"08S01", "HYT00", "40001", "HY000"}) {
        // The native number is the same in each round, so only the SQLSTATE can tell these
        // failures from a refusal for content.
        server.setControl({{"insert_fail_all", true}, {"insert_error", {{"sqlstate", state}, {"native", 1}}}});
        RowList rows = variable("d", "1");
        EXPECT_FALSE(client->AddRow("v", rows, 7, kSplit, mssql::Vertical)) << state;
        EXPECT_FALSE(client->LastRefusedForContent()) << state;
    }
}

// A broken sequence is not replaced as a whole: every byte of it yields its own U+FFFD, so the
// three bytes of an encoded surrogate give three. Valid text after a bad byte is kept, as the x in
// the last case shows.
TEST(Utf16, ValidTextConvertsAndEachBadByteBecomesAReplacement) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"a\u00E9\u20AC\U0001F600"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"\xFF", u"\uFFFD"},
        {"a\xE2\x82", u"a\uFFFD\uFFFD"},              // cut short
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                // over-long form of "/"
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},       // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\x80x", u"\uFFFDx"},
    };
    for (const auto& c : cases) EXPECT_EQ(mssql::toUtf16(c.utf8), c.utf16) << c.utf8;
}

TEST_F(DatabaseClientTest, EmptyRowListWritesNothing) {
    auto client = ready("v", kVerticalSplit, mssql::Vertical);
    for (int layout : {mssql::Vertical, mssql::Horizontal}) {
        RowList rows;
        // An empty list returns false although nothing went wrong on the server, so false alone
        // does not mean that a statement was refused.
        EXPECT_FALSE(client->AddRow("v", rows, 7, kSplit, layout));
    }
    EXPECT_TRUE(inserts().empty());
}

TEST(SendingQueue, CopiesRemovesAndPutsBackRowGroups) {
    mssql::RowGroupQueue queue{{"a"}, {"b", "c"}, {"d"}};
    EXPECT_EQ(DatabaseClient::GetBeforeDequeUseLength(3, 1), 1u);
    // The first two groups are joined into one flat list for sending, but they stay in the queue
    // until the outcome is known.
    EXPECT_EQ(DatabaseClient::GetBeforeDequeRowArray(queue, 2), (RowList{"a", "b", "c"}));
    EXPECT_EQ(queue.size(), 3u);
    // Takes off the two groups that were sent and puts the unwritten rest back in front as one
    // group: {a}, {b, c}, {d} becomes {c}, {d}. With an empty rest, as in the next call, nothing
    // is put back.
    DatabaseClient::SortOutBeforeDeque(queue, 2, {"c"});
    EXPECT_EQ(queue, (mssql::RowGroupQueue{{"c"}, {"d"}}));
    DatabaseClient::SortOutBeforeDeque(queue, 1, {});
    EXPECT_EQ(queue, (mssql::RowGroupQueue{{"d"}}));
    // A count above the queue's size is allowed: asking for 5 with one group left just empties it.
    DatabaseClient::ClearBeforeDeque(queue, 5);
    EXPECT_TRUE(queue.empty());
}
