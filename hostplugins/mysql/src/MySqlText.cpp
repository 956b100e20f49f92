/*
 * Wraps names by hand and leaves values to the client library, which needs the connection's
 * handle.
 */
#include "ferrun/MySqlText.h"

#include <mysql.h>

namespace mysqltext {

std::string QuoteIdentifier(const std::string& name)
{
    std::string out = "`";
    for (char c : name) {
        if (c == '`')
            out += '`';
        out += c;
    }
    return out + "`";
}

std::string EscapeLiteral(MYSQL* handle, const std::string& value)
{
    // Room for every byte doubled plus the terminating NUL the library writes.
    std::string out(value.size() * 2 + 1, '\0');
    unsigned long n = mysql_real_escape_string(handle, &out[0], value.data(), value.size());
    out.resize(n);
    return out;
}

}  // namespace mysqltext
