/*
 * Turns a connection's settings and points into the SQL and connection text that the client sends.
 * fixedColumns derives the leading columns from the layout and the timestamp format; the table
 * definition and the insert head both start from it and, in the horizontal layout, go on with
 * HorizontalColumnPoints. A row carries values without column names, so the timestamp parts and
 * values given to BuildRow must follow that same order. Values are sent as quoted text, which the
 * server converts to the column types. No function keeps changing state between calls.
 */
#include "postgresql/PgStatements.h"

#include <ctime>
#include <map>
#include <set>

namespace gandry {

namespace {

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// Column definitions of the time stamp and, vertically, of the value row.
std::vector<std::string> fixedColumns(const Connection& connection)
{
    std::vector<std::string> columns;
    if (IsSplitTimestamp(connection))
        columns = {"Date", "Time"};
    else
        columns = {"DateTime"};
    if (IsVertical(connection))
        columns.insert(columns.end(), {"Name", "Value", "Status"});
    return columns;
}

// The widths equal the lengths FormatTimestamp produces: 10 for 2026-01-02, 8 for 10:00:05 and 19
// for both with a space between.
std::string fixedColumnType(const std::string& column)
{
    if (column == "Date")
        return "CHAR(10)";
    if (column == "Time")
        return "CHAR(8)";
    if (column == "DateTime")
        return "CHAR(19)";
    return "TEXT";
}

std::string joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            text += separator;
        text += parts[i];
    }
    return text;
}

}  // namespace

// The surrounding quotes let a value be empty or hold spaces without ending the parameter; a'b\c
// becomes 'a\'b\\c'.
std::string EscapeConnParam(const std::string& value)
{
    std::string escaped = "'";
    for (char c : value) {
        if (c == '\\' || c == '\'')
            escaped += '\\';
        escaped += c;
    }
    return escaped + "'";
}

std::string BuildConnectionString(const std::string& host, const std::string& port, const std::string& database,
                                  const std::string& user, const std::string& password)
{
    // tcp_user_timeout is in milliseconds and the other times are in seconds, so 10000 and 10 are
    // the same span here.
    return "host=" + EscapeConnParam(host) + " port=" + EscapeConnParam(port) + " dbname=" + EscapeConnParam(database) +
           " user=" + EscapeConnParam(user) + " password=" + EscapeConnParam(password) +
           " connect_timeout='10' tcp_user_timeout='10000' keepalives='1' keepalives_idle='30' "
           "keepalives_interval='10' keepalives_count='3'";
}

// The checks run in order and the first match wins, so a text naming both a failed authentication
// and SSL counts as 1. Matching is by case-sensitive English fragments, and a text with none of
// them gives 2.
int ClassifyPgConnError(const std::string& text)
{
    if (contains(text, "password authentication failed") || contains(text, "authentication failed") ||
        contains(text, "no password supplied") || contains(text, "role "))
        return 1;
    if (contains(text, "SSL"))
        return 3;
    if (contains(text, "could not translate host name") || contains(text, "Connection refused") ||
        contains(text, "Network is unreachable") || contains(text, "could not connect to server"))
        return 0;
    return 2;
}

bool IsPermanentSchemaError(const std::string& sqlstate)
{
    return sqlstate.rfind("42", 0) == 0;
}

// Unsigned types take a wider column than their signed partners, since 65535 does not fit SMALLINT
// and 4294967295 does not fit INTEGER. The lookup is exact, including case and spaces.
std::string GetPostgreSQLDataType(const std::string& typeName)
{
    static const std::map<std::string, std::string> types = {
        {"Short", "SMALLINT"}, {"Unsigned Short", "INTEGER"}, {"Long", "INTEGER"},
        {"Unsigned Long", "BIGINT"}, {"Int64", "BIGINT"}, {"Float", "REAL"},
        {"Double", "DOUBLE PRECISION"}, {"Bool", "BOOLEAN"}, {"Text", "TEXT"},
        {"Timestamp", "TIMESTAMP"},
    };
    const auto it = types.find(typeName);
    return it == types.end() ? "TEXT" : it->second;
}

// Doubling backslashes is right only while the session reads them as escapes, which
// PostgreSQLClient::Connect selects with standard_conforming_strings = off. The value it's a\b
// becomes it''s a\\b and is stored as it was.
std::string EscapeSQLString(const std::string& value)
{
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == '\'' || c == '\\')
            escaped += c;
        escaped += c;
    }
    return escaped;
}

std::string TransformRuntimeStatus(int quality)
{
    switch (quality) {
    case 0:
        return "UNCERTAIN";
    case 1:
        return "GOOD";
    case 2:
        return "BAD";
    default:
        return {};
    }
}

// Quoting also keeps the letter case, which PostgreSQL would otherwise fold to lower case; a"b
// becomes "a""b".
std::string QuoteIdentifier(const std::string& name)
{
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

bool IsVertical(const Connection& connection)
{
    return connection.Layout == "Vertical";
}

bool IsSplitTimestamp(const Connection& connection)
{
    return connection.DateTimeFormat == "yyyy-MM-dd,HH:mm:ss";
}

// A table cannot have the same column twice, so for the names A, B, A the result is 0 and 1, and
// the third point is left out of table, head and rows alike.
std::vector<size_t> HorizontalColumnPoints(const std::vector<PointSpec>& points)
{
    std::vector<size_t> indices;
    std::set<std::string> seen;
    for (size_t i = 0; i < points.size(); ++i)
        if (seen.insert(points[i].ColumnName).second)
            indices.push_back(i);
    return indices;
}

std::string BuildCreateTableStatement(const Connection& connection, const std::vector<PointSpec>& points)
{
    std::vector<std::string> definitions;
    std::vector<std::string> key;
    for (const std::string& column : fixedColumns(connection)) {
        definitions.push_back(QuoteIdentifier(column) + " " + fixedColumnType(column));
        // The key is the timestamp plus, vertically, Name: vertical rows of one second differ by
        // variable, while a horizontal table holds one row per timestamp.
        if (column != "Value" && column != "Status")
            key.push_back(QuoteIdentifier(column));
    }
    if (!IsVertical(connection)) {
        for (size_t index : HorizontalColumnPoints(points))
            definitions.push_back(QuoteIdentifier(points[index].ColumnName) + " " +
                                  GetPostgreSQLDataType(points[index].TypeName));
    }
    definitions.push_back("PRIMARY KEY (" + joined(key, ", ") + ")");
    return "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(connection.Table) + " (" + joined(definitions, ", ") + ");";
}

std::string BuildInsertHead(const Connection& connection, const std::vector<PointSpec>& points)
{
    std::vector<std::string> columns;
    for (const std::string& column : fixedColumns(connection))
        columns.push_back(QuoteIdentifier(column));
    if (!IsVertical(connection)) {
        if (points.empty())
            return {};
        for (size_t index : HorizontalColumnPoints(points))
            columns.push_back(QuoteIdentifier(points[index].ColumnName));
    }
    return "INSERT INTO " + QuoteIdentifier(connection.Table) + " (" + joined(columns, ", ") + ") VALUES ";
}

// rows must not be empty, or VALUES would be followed by nothing. The conflict clause skips rows
// whose key is already there, so a batch sent again after a lost answer neither fails nor stores
// its rows twice.
std::string BuildInsertStatement(const std::string& head, const std::vector<std::string>& rows)
{
    return head + joined(rows, ",") + " ON CONFLICT DO NOTHING;";
}

std::vector<std::string> FormatTimestamp(const Connection& connection, std::time_t when)
{
    std::tm local{};
    ::localtime_r(&when, &local);
    auto format = [&](const char* pattern) {
        char buffer[32];
        const size_t length = std::strftime(buffer, sizeof buffer, pattern, &local);
        return std::string(buffer, length);
    };
    if (IsSplitTimestamp(connection))
        return {format("%Y-%m-%d"), format("%H:%M:%S")};
    return {format("%Y-%m-%d %H:%M:%S")};
}

std::string BuildRow(const std::vector<std::string>& timestamp, const std::vector<std::string>& values)
{
    std::vector<std::string> quoted;
    // These parts go in unescaped because FormatTimestamp yields only digits, hyphens, colons and
    // a space.
    for (const std::string& part : timestamp)
        quoted.push_back("'" + part + "'");
    for (const std::string& value : values)
        quoted.push_back("'" + EscapeSQLString(value) + "'");
    return "(" + joined(quoted, ", ") + ")";
}

}  // namespace gandry
