/*
 * Checks the parts of the exporter that need no database server: escaping, SQL text, error
 * classes, type and status names, the queue cap and storage key, and the filter that picks changed
 * values. Most tests run a table of inputs against exact expected text, so a change in spacing or
 * quoting fails them. The filter test differs: its calls build on each other, since each filter
 * remembers earlier samples.
 */
#include "postgresql/ChangeFilter.h"
#include "postgresql/PgStatements.h"
#include "postgresql/PostgreSQLClient.h"

#include <gtest/gtest.h>

using namespace gandry;

namespace {

PointSpec point(const std::string& column, const std::string& type)
{
    PointSpec spec;
    spec.ColumnName = column;
    spec.RuntimeName = "R." + column;
    spec.TypeName = type;
    return spec;
}

Connection layout(const std::string& layout, const std::string& format)
{
    Connection connection;
    // The quote in the table name makes each expected statement show it doubled inside a quoted
    // identifier.
    connection.Table = "t\"x";
    connection.Layout = layout;
    connection.DateTimeFormat = format;
    return connection;
}

}  // namespace

TEST(PgStatements, EscapesConnectionValuesIdentifiersAndLiterals)
{
    // An empty value still becomes a quoted pair, so the keyword in the connection string keeps a
    // value.
    EXPECT_EQ(EscapeConnParam(""), "''");
    // Connection values escape quotes and backslashes with a backslash, unlike the SQL identifiers
    // and literals below, where a quote is doubled.
    EXPECT_EQ(EscapeConnParam("it's\\x"), "'it\\'s\\\\x'");
    EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(EscapeSQLString("O'Brien \\ ok"), "O''Brien \\\\ ok");
    EXPECT_EQ(BuildConnectionString("h", "5432", "d", "u", ""),
              "host='h' port='5432' dbname='d' user='u' password='' connect_timeout='10' tcp_user_timeout='10000' "
              "keepalives='1' keepalives_idle='30' keepalives_interval='10' keepalives_count='3'");
    EXPECT_EQ(BuildRow({"2026-01-02", "03:04:05"}, {"O'Brien", "1"}), "('2026-01-02', '03:04:05', 'O''Brien', '1')");
}

TEST(PgStatements, ClassifiesConnectionErrors)
{
    // Order of matching matters where a text fits two classes: "SSL error: authentication failed"
    // counts as authentication (1), while "SSL SYSCALL error: Connection refused" counts as SSL
    // (3) and not as a plain network failure (0).
    const std::pair<const char*, int> cases[] = {
        {"FATAL:  password authentication failed for user \"x\"", 1},
        {"SSL error: authentication failed", 1},
        {"FATAL:  role \"nobody\" does not exist", 1},
        {"fe_sendauth: no password supplied", 1},
        {"SSL SYSCALL error: Connection refused", 3},
        {"could not translate host name \"nohost\" to address", 0},
        {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused", 0},
        {"timeout expired", 2},
    };
    for (const auto& [text, category] : cases)
        EXPECT_EQ(ClassifyPgConnError(text), category) << text;
}

TEST(PgStatements, MapsTypesAndStatuses)
{
    // Unsigned types move up to the next wider signed type, as 65535 would not fit a SMALLINT.
    // Unsigned Int64 has no wider integer type to move to and becomes TEXT, as do unlisted and
    // empty names.
    const std::pair<const char*, const char*> types[] = {
        {"Short", "SMALLINT"}, {"Unsigned Short", "INTEGER"}, {"Long", "INTEGER"}, {"Unsigned Long", "BIGINT"},
        {"Int64", "BIGINT"}, {"Float", "REAL"}, {"Double", "DOUBLE PRECISION"}, {"Bool", "BOOLEAN"},
        {"Text", "TEXT"}, {"Timestamp", "TIMESTAMP"}, {"String", "TEXT"}, {"Byte", "TEXT"}, {"SByte", "TEXT"},
        {"Unsigned Int64", "TEXT"}, {"", "TEXT"},
    };
    for (const auto& [name, type] : types)
        EXPECT_EQ(GetPostgreSQLDataType(name), type) << name;
    EXPECT_EQ(TransformRuntimeStatus(0), "UNCERTAIN");
    EXPECT_EQ(TransformRuntimeStatus(1), "GOOD");
    EXPECT_EQ(TransformRuntimeStatus(2), "BAD");
    EXPECT_EQ(TransformRuntimeStatus(3), "");
}

TEST(PgStatements, BuildsTableAndInsertTextPerLayout)
{
    const std::vector<PointSpec> points = {point("A", "Float"), point("B", "Bool"), point("A", "Short")};
    struct Case {
        Connection connection;
        const char* create;
        const char* head;
    };
    // The layout name is matched with its case, so "vertical" gets the table with one column per
    // point. The format with the comma splits the time into Date and Time; the other formats here
    // give a single DateTime. The vertical key includes Name because many points share one
    // timestamp.
    const Case cases[] = {
        {layout("Vertical", "yyyy-MM-dd,HH:mm:ss"),
         "CREATE TABLE IF NOT EXISTS \"t\"\"x\" (\"Date\" CHAR(10), \"Time\" CHAR(8), \"Name\" TEXT, \"Value\" TEXT, "
         "\"Status\" TEXT, PRIMARY KEY (\"Date\", \"Time\", \"Name\"));",
         "INSERT INTO \"t\"\"x\" (\"Date\", \"Time\", \"Name\", \"Value\", \"Status\") VALUES "},
        {layout("Vertical", "yyyy-MM-dd HH:mm:ss"),
         "CREATE TABLE IF NOT EXISTS \"t\"\"x\" (\"DateTime\" CHAR(19), \"Name\" TEXT, \"Value\" TEXT, \"Status\" TEXT, "
         "PRIMARY KEY (\"DateTime\", \"Name\"));",
         "INSERT INTO \"t\"\"x\" (\"DateTime\", \"Name\", \"Value\", \"Status\") VALUES "},
        // A repeated column name is used once, with its first point's type.
        {layout("", "yyyy-MM-dd,HH:mm:ss"),
         "CREATE TABLE IF NOT EXISTS \"t\"\"x\" (\"Date\" CHAR(10), \"Time\" CHAR(8), \"A\" REAL, \"B\" BOOLEAN, "
         "PRIMARY KEY (\"Date\", \"Time\"));",
         "INSERT INTO \"t\"\"x\" (\"Date\", \"Time\", \"A\", \"B\") VALUES "},
        {layout("vertical", "anything"),
         "CREATE TABLE IF NOT EXISTS \"t\"\"x\" (\"DateTime\" CHAR(19), \"A\" REAL, \"B\" BOOLEAN, PRIMARY KEY (\"DateTime\"));",
         "INSERT INTO \"t\"\"x\" (\"DateTime\", \"A\", \"B\") VALUES "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildCreateTableStatement(c.connection, points), c.create);
        EXPECT_EQ(BuildInsertHead(c.connection, points), c.head);
    }
    // Without points there is no insert head at all, so callers must expect an empty string.
    EXPECT_EQ(BuildInsertHead(layout("", ""), {}), "");
    // The conflict clause lets a batch be sent twice without an error or duplicate rows.
    EXPECT_EQ(BuildInsertStatement("H ", {"(1)", "(2)"}), "H (1),(2) ON CONFLICT DO NOTHING;");
    // One string comes back per time column, so a row built from it lines up with the insert head;
    // the single form has 19 characters, the width of the CHAR(19) column.
    EXPECT_EQ(FormatTimestamp(layout("", "yyyy-MM-dd,HH:mm:ss"), 0).size(), 2u);
    EXPECT_EQ(FormatTimestamp(layout("", ""), 0).at(0).size(), 19u);
}

TEST(PostgreSQLClientFrame, RamOnlyCapAndStorageKey)
{
    struct Case {
        const char* layout;
        int interval;
        size_t points;
        size_t cap;
    };
    // The same 100 points at 1 second give 2500 in the vertical layout, which stores a row per
    // point, but 200 in the other, which stores a row per sample. Zero and negative intervals
    // still give a usable cap, and no result here leaves the range 200 to 5000.
    const Case cases[] = {
        {"Vertical", 1, 100, 2500}, {"Vertical", 60, 4, 200}, {"Vertical", 1, 1000, 5000},
        {"Vertical", 0, 0, 200}, {"", 1, 100, 200}, {"Vertical", -3, 100, 500},
    };
    for (const auto& c : cases) {
        Connection connection;
        connection.Layout = c.layout;
        connection.IntervalSeconds = c.interval;
        EXPECT_EQ(RamOnlyCap(connection, c.points), c.cap) << c.layout << " " << c.interval << " " << c.points;
    }
    Connection a;
    a.Number = 1;
    a.Password = "one";
    Connection b = a;
    b.Password = "two";
    EXPECT_EQ(BuildPostgreSQLQueueStorageKey(a), BuildPostgreSQLQueueStorageKey(b)) << "the password is no part of the key";
    // The password also differs from the first connection, but the check above showed it has no
    // effect, so the table name alone must change the key.
    b.Table = "other";
    EXPECT_NE(BuildPostgreSQLQueueStorageKey(a), BuildPostgreSQLQueueStorageKey(b));
}

TEST(ChangeFilter, WritesChangedVariablesOnly)
{
    // The default type 11 is compared as a number, while types 1 and 6, passed explicitly below,
    // are compared as text.
    auto var = [](const char* value, int type = 11, int status = 1) {
        ZQ_IPC_VARIABLE v;
        v.value = value;
        v.dataType = type;
        v.status = status;
        return v;
    };
    ChangeFilter filter(0.5);
    using Indices = std::vector<size_t>;
    // First sample: everything (but not beyond the names).
    EXPECT_EQ(filter.select({var("10"), var("on", 1), var("12abc", 6)}, 3), (Indices{0, 1, 2}));
    EXPECT_EQ(filter.select({var("10"), var("on", 1), var("12abc", 6)}, 3), Indices{});
    // Within the deadband; a string compared as text; quality alone.
    EXPECT_EQ(filter.select({var("10.5"), var("On", 1), var("12abc", 6, 2)}, 3), (Indices{1, 2}));
    // The distance is measured from the last selected value, not the last seen one: 10.5 was
    // exactly 0.5 from 10 and skipped, so 10.6 is 0.6 from 10 and selected. Measured from 10.5 it
    // would be 0.1 and lost. The string changes too, although both texts start with the number 12.
    EXPECT_EQ(filter.select({var("10.6"), var("On", 1), var("12.0abc", 6, 2)}, 3), (Indices{0, 2}));
    // "1" and "1.0" are equal numbers, but a bool compares as text.
    ChangeFilter exact(0);
    EXPECT_EQ(exact.select({var("1"), var("1", 1)}, 2), (Indices{0, 1}));
    EXPECT_EQ(exact.select({var("1.0"), var("1.0", 1)}, 2), (Indices{1}));
    // A number turning NaN and back is written both times; NaN again is no change.
    EXPECT_EQ(filter.select({var("nan"), var("On", 1), var("12.0abc", 6, 2)}, 3), (Indices{0}));
    // NaN is unequal even to itself, so a plain comparison would select it on every sample.
    EXPECT_EQ(filter.select({var("nan"), var("On", 1), var("12.0abc", 6, 2)}, 3), Indices{});
    // 10.6 was also the last number before the NaN, so it is selected here only because the NaN
    // replaced it as the remembered value.
    EXPECT_EQ(filter.select({var("10.6"), var("On", 1), var("12.0abc", 6, 2)}, 3), (Indices{0}));
    // A different count of values starts over with every variable.
    EXPECT_EQ(exact.select({var("1.0")}, 1), (Indices{0}));
    // The count goes from one value to two, so index 0 is selected although 1.0 is unchanged;
    // index 1 lies beyond the single name.
    EXPECT_EQ(exact.select({var("1.0"), var("2")}, 1), (Indices{0}));
}
