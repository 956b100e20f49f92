// SQL text helpers shared by the MySQL exporter and the MySQL connection-test
// client: names are written as delimited identifiers, values as escaped
// literals, so outside input never changes what a statement does.
#pragma once

#include <string>

struct st_mysql;

namespace mysqltext {

// `name` between backticks, every backtick inside doubled.
std::string QuoteIdentifier(const std::string& name);

// `value` escaped by the client library for the connection's character set
// (backslash, quotes, NUL, line breaks, Ctrl-Z), ready to go between single
// quotes. Embedded NUL bytes are kept.
std::string EscapeLiteral(st_mysql* handle, const std::string& value);

}  // namespace mysqltext
