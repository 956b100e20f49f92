// The text the PostgreSQL exporter sends: connection strings, table
// definitions, insert statements and their rows, and the classification of
// libpq's connection errors into diagnostics categories. Pure functions.
#pragma once

#include "exporter_config/PostgreSQLConfig.h"

#include <string>
#include <vector>

namespace gandry {

using Connection = exporter::PostgreSQLConfig::PostgreSQLConnection;
using PointSpec = exporter::PostgreSQLConfig::PointSpec;

// A libpq connection-string value: single-quoted, with every backslash
// doubled and every single quote written as backslash and quote.
std::string EscapeConnParam(const std::string& value);

// The connection string of one attempt (values escaped, fixed time-out and
// keep-alive options).
std::string BuildConnectionString(const std::string& host, const std::string& port, const std::string& database,
                                  const std::string& user, const std::string& password);

// Diagnostics category of a libpq error text: 1 authentication, 3 TLS,
// 0 connect, 2 anything else.
int ClassifyPgConnError(const std::string& text);

// Whether a schema statement refused with `sqlstate` can never succeed as
// it stands: class 42 (syntax error, bad name, missing rights).
bool IsPermanentSchemaError(const std::string& sqlstate);

// Column type of a variable type name ("Short" -> SMALLINT, ...); TEXT for
// names without a type of their own.
std::string GetPostgreSQLDataType(const std::string& typeName);

// Value text for inside a single-quoted literal: single quotes and
// backslashes doubled.
std::string EscapeSQLString(const std::string& value);

// "UNCERTAIN", "GOOD", "BAD" for quality 0, 1, 2; empty otherwise.
std::string TransformRuntimeStatus(int quality);

// A delimited identifier: double quotes around, inner double quotes doubled.
std::string QuoteIdentifier(const std::string& name);

// Table shape of a connection.
bool IsVertical(const Connection& connection);
bool IsSplitTimestamp(const Connection& connection);

// Indices of the points that give the horizontal table its columns: the
// first point of each column name, in list order.
std::vector<size_t> HorizontalColumnPoints(const std::vector<PointSpec>& points);

// CREATE TABLE IF NOT EXISTS ... for the connection's layout and points.
std::string BuildCreateTableStatement(const Connection& connection, const std::vector<PointSpec>& points);

// "INSERT INTO <table> (<columns>) VALUES "; empty in the horizontal layout
// when there are no points (nothing is sent then).
std::string BuildInsertHead(const Connection& connection, const std::vector<PointSpec>& points);

// head + rows joined by "," + " ON CONFLICT DO NOTHING;"
std::string BuildInsertStatement(const std::string& head, const std::vector<std::string>& rows);

// The time stamp of a row: {date, time} in the split format, else
// {date-time}; local time of `when`.
std::vector<std::string> FormatTimestamp(const Connection& connection, std::time_t when);

// "('v1', 'v2', ...)": every value escaped and single-quoted.
std::string BuildRow(const std::vector<std::string>& timestamp, const std::vector<std::string>& values);

}  // namespace gandry
