// A small ODBC driver standing in for SQL Server in tests. It keeps a tiny
// model of databases, tables and primary keys in "state.json", appends one
// JSON line per connect and statement (with its bound parameters) to
// "log.jsonl", and fails on request from "control.json"; all three live in
// the folder named by the environment variable FAKE_MSSQL_DIR. It knows
// only the statements the MS SQL exporter sends.
//
// Texts reach it as the real driver and server would take them: narrow
// texts (statements through SQLExecDirect, SQL_C_CHAR parameters) carry no
// character set and are read byte by byte as ISO 8859-1 into the server's
// code page 1252, which has no place for the control characters the bytes
// 0x80-0x9F become, so those are refused (a UTF-8 "café" arrives as
// "cafÃ©", a "€" is refused);
// wide texts (SQLExecDirectW, SQL_C_WCHAR parameters) are UTF-16 and
// arrive as they are. An insert is checked against the table's columns: an
// unknown column is refused, and so is a text longer than its char(n) /
// nchar(n) / varchar(n) / nvarchar(n) column (counted in UTF-16 units for
// the n-types; blanks beyond the length are dropped as the server does) and
// a text a number column cannot take (a word, NaN, infinity, a fraction for
// an integer, a number beyond its range).
#include <nlohmann/json.hpp>

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// C linkage keeps the names unmangled and default visibility exports them, so the driver manager
// can look the entry points up by name in the shared library.
#define DRIVER_API extern "C" __attribute__((visibility("default")))

namespace {

using nlohmann::json;

// One ODBC diagnostic record: the five-character SQLSTATE, the server's own error number and the
// text, handed out by SQLGetDiagRec and SQLGetDiagField.
struct Diag {
    std::string state;
    SQLINTEGER native = 0;
    std::string message;
};

// Holds at most one record, the latest failure. The diagnostic functions cast any handle from
// void* straight to Handle*, so this must stay the first base of every handle type, and those
// types must not gain virtual functions.
struct Handle {
    std::optional<Diag> diag;
};

struct Env : Handle {};

// The current database lives here and not on the statement, so a "use" sent through one statement
// holds for the others on the same connection.
struct Dbc : Handle {
    SQLULEN loginTimeout = 0;
    SQLULEN connectionTimeout = 0;
    std::string database = "master";
    bool connected = false;
};

// A binding keeps the caller's pointers, not a copy of the text. They are read only when a
// statement executes, so buffer and indicator must still be alive then.
struct Param {
    SQLSMALLINT cType = SQL_C_CHAR;
    const char* buffer = nullptr;
    SQLLEN length = 0;
    SQLLEN* indicator = nullptr;
};

// Does not own its connection. Bindings are keyed by the 1-based parameter number and stay in
// force over several executions until SQL_RESET_PARAMS.
struct Stmt : Handle {
    Dbc* dbc = nullptr;
    std::map<SQLUSMALLINT, Param> params;
};

// Only its address matters: it gives SQLGetStmtAttr something non-null to return as a descriptor
// handle.
int descriptorDummy;
// Held over each read, change and write of the files, so two threads cannot lose each other's rows
// or mix their log lines. It does not protect against other processes.
std::mutex stateMutex;

// Looked up on each call, so a changed variable takes effect at once; without it the current
// directory is used.
std::string folder() {
    const char* dir = std::getenv("FAKE_MSSQL_DIR");
    return dir ? dir : ".";
}

// Parsing runs without exceptions: a missing, empty or malformed file yields a discarded value,
// which becomes {} here. A first run therefore needs no state.json.
json readJson(const std::string& name) {
    std::ifstream in(folder() + "/" + name);
    json value = json::parse(in, nullptr, false);
    return value.is_object() ? value : json::object();
}

// Replaces the whole file; the temporary stream is closed at the end of the statement. dump()
// throws on strings that are not UTF-8, which is why statement and parameter texts go through
// fromNarrow or fromWide first.
void writeJson(const std::string& name, const json& value) {
    std::ofstream(folder() + "/" + name, std::ios::trunc) << value.dump();
}

// dump() without indentation escapes line breaks inside strings, so even a multi-line statement
// stays on one line. Callers hold stateMutex.
void log(const json& entry) { std::ofstream(folder() + "/log.jsonl", std::ios::app) << entry.dump() << "\n"; }

// Each field given in spec replaces its fallback on its own: {"native": 5} keeps the fallback's
// state and message. A spec that is no object, such as true, gives the fallback unchanged.
Diag diagFrom(const json& spec, const Diag& fallback) {
    Diag d = fallback;
    if (spec.is_object()) {
        d.state = spec.value("sqlstate", d.state);
        d.native = spec.value("native", d.native);
        d.message = spec.value("message", d.message);
    }
    return d;
}

// Stores the record and returns SQL_ERROR, so a caller can do both in one return. An earlier
// record on the handle is overwritten.
SQLRETURN fail(Handle* h, Diag d) {
    h->diag = std::move(d);
    return SQL_ERROR;
}

// Works byte by byte and keeps the length, so a position found in the lowered text is also valid
// in the original; execute relies on this for "primary key". The unsigned char matters because
// tolower is undefined for negative values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Reads "[name]" (with "]]" inside) or a plain word at pos.
std::string identifier(const std::string& sql, std::size_t& pos) {
    while (pos < sql.size() && std::isspace(static_cast<unsigned char>(sql[pos]))) ++pos;
    // pos ends just behind the identifier, so calls can be chained: from "[a]]b] int" the first
    // call returns "a]b" and the next one "int".
    std::string name;
    if (pos < sql.size() && sql[pos] == '[') {
        for (++pos; pos < sql.size(); ++pos) {
            if (sql[pos] == ']') {
                // A doubled bracket is one literal "]" and not the end of the name.
                if (pos + 1 < sql.size() && sql[pos + 1] == ']') {
                    name += ']';
                    ++pos;
                    continue;
                }
                ++pos;
                break;
            }
            name += sql[pos];
        }
        return name;
    }
    while (pos < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[pos])) || sql[pos] == '_')) name += sql[pos++];
    // With no word character at pos the name is empty and pos stays there.
    return name;
}

// A parenthesised, comma-separated identifier list starting at or after pos.
std::vector<std::string> identifierList(const std::string& sql, std::size_t pos) {
    std::vector<std::string> names;
    // pos is a copy, so the caller's position does not move.
    pos = sql.find('(', pos);
    if (pos == std::string::npos) return names;
    ++pos;
    while (pos < sql.size()) {
        names.push_back(identifier(sql, pos));
        while (pos < sql.size() && std::isspace(static_cast<unsigned char>(sql[pos]))) ++pos;
        // Anything but a comma ends the list, normally the closing parenthesis: "([id], [name])
        // values" gives id and name.
        if (pos >= sql.size() || sql[pos] != ',') break;
        ++pos;
    }
    return names;
}

// Only the text is lowered, so prefix must be given in lower case. rfind from position 0 can match
// at the start only.
bool startsWith(const std::string& text, const char* prefix) { return lower(text).rfind(prefix, 0) == 0; }

// Writes one code point as one to four bytes: U+00E9 becomes C3 A9 (0xC0 | 3, 0x80 | 0x29).
// Surrogates must be resolved before, as fromWide does.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Shared by statements and parameters, so both report the same refusal.
const Diag kUnconvertible{"22018", 2402,
                          "Error converting characters into server's character set. Some character(s) could not be "
                          "converted"};

// A narrow text as the server stores it (UTF-8 here), or nothing when a
// byte becomes a character its code page has no place for.
std::optional<std::string> fromNarrow(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // An ISO 8859-1 byte equals its code point, so no table is needed. The UTF-8 form of "€"
        // is E2 82 AC and fails here at 82.
        if (c >= 0x80 && c <= 0x9F) return std::nullopt;
        appendUtf8(out, c);
    }
    return out;
}

// UTF-16 units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromWide(const SQLWCHAR* units, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        char32_t c = units[i];
        // A high unit needs a low one right behind it, and the bound is tested before that unit is
        // read. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600; ++i then consumes the
        // second unit.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        appendUtf8(out, c);
    }
    return out;
}

// Counts units, not bytes, and needs a terminating zero.
std::size_t wideLength(const SQLWCHAR* units) {
    std::size_t n = 0;
    while (units[n]) ++n;
    return n;
}

// UTF-16 units of a UTF-8 text (the stored texts are valid UTF-8).
std::size_t utf16Units(const std::string& text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        // Continuation bytes (10xxxxxx) are skipped, so each sequence counts once here. U+1F600 is
        // counted again on the next line and makes 2.
        if ((c & 0xC0) != 0x80) ++units;
        if ((c & 0xF8) == 0xF0) ++units;  // a four-byte sequence needs a surrogate pair
    }
    return units;
}

// Counts code points by skipping the continuation bytes; this is the measure for char and varchar
// columns.
std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Column name -> declared type ("nchar", 20) of a CREATE TABLE column list;
// length 0 for types without one.
std::map<std::string, std::pair<std::string, std::size_t>> columnTypes(const std::string& definition) {
    // Expects the text behind the opening parenthesis. "[id] int, [name] nchar(20), primary key
    // ([id])" gives id -> (int, 0) and name -> (nchar, 20).
    std::map<std::string, std::pair<std::string, std::size_t>> out;
    std::size_t pos = 0;
    while (pos < definition.size()) {
        // Looks ahead without moving pos, so a closing "primary key (...)" clause ends the list
        // and is not taken for a column named "primary".
        std::size_t probe = pos;
        while (probe < definition.size() && std::isspace(static_cast<unsigned char>(definition[probe]))) ++probe;
        if (lower(definition.substr(probe, 11)) == "primary key") break;
        const std::string name = identifier(definition, pos);
        const std::string type = lower(identifier(definition, pos));
        std::size_t length = 0;
        // strtoul stops at the first non-digit, so varchar(max) yields 0 and counts as having no
        // length.
        if (pos < definition.size() && definition[pos] == '(') length = std::strtoul(definition.c_str() + pos + 1, nullptr, 10);
        out[name] = {type, length};
        // Whatever follows the type, such as "not null", is skipped up to the next comma.
        pos = definition.find(',', pos);
        if (pos == std::string::npos) break;
        ++pos;
    }
    return out;
}

// Why the server cannot convert a text to a number column of `type`
// (real, float, bit, tinyint, smallint, int, bigint); nothing when it can
// or the type is no number. Blanks around the text are ignored, an empty
// text reads as 0.
std::optional<Diag> conversionRefusal(const std::string& value, const std::string& type) {
    // Upper limits only; the lower one is derived below as -limit - 1, or 0 for tinyint.
    static const std::map<std::string, long double> integerLimits = {
        {"tinyint", 255}, {"smallint", 32767}, {"int", 2147483647.0L}, {"bigint", 9223372036854775807.0L}};
    const auto first = value.find_first_not_of(' ');
    const std::string text = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(' ') - first + 1);
    if (text.empty()) return std::nullopt;
    if (type == "real" || type == "float") {
        char* end = nullptr;
        const double number = std::strtod(text.c_str(), &end);
        // The range depends on the type: 1e39 is finite as a double but becomes infinite as a
        // float, so a real column refuses it and a float column takes it.
        const bool finite = type == "real" ? std::isfinite(static_cast<float>(number)) : std::isfinite(number);
        // strtod would also accept "nan", "inf" and hexadecimal, so the permitted characters are
        // checked too. The end pointer catches half-read texts such as "1e" or "1.2.3".
        if (text.find_first_not_of("0123456789+-.eE") == std::string::npos && *end == 0 && finite) return std::nullopt;
        return Diag{"42000", 8114, "Error converting data type nvarchar to " + type + "."};
    }
    const auto limit = integerLimits.find(type);
    // Types that are neither integers nor bit, such as nchar, leave here; their length is checked
    // in refusalFor.
    if (limit == integerLimits.end() && type != "bit") return std::nullopt;
    if (type == "bit" && (lower(text) == "true" || lower(text) == "false")) return std::nullopt;
    // Skips one sign. A lone "+" then has no digits left and is refused, as is "1.5" because of
    // its point.
    const std::size_t digits = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return Diag{"22018", 245, "Conversion failed when converting the nvarchar value '" + value + "' to data type " + type + "."};
    // bigint needs the wide type: a double rounds 9223372036854775807 up to 9223372036854775808,
    // so the two could not be told apart. For bit there is no limit and any whole number passes.
    const long double number = std::strtold(text.c_str(), nullptr);
    if (limit != integerLimits.end() &&
        (number > limit->second || number < (type == "tinyint" ? 0 : -limit->second - 1)))
        return Diag{"22003", 248, "The conversion of the nvarchar value '" + value + "' overflowed an " + type + " column."};
    return std::nullopt;
}

// Why the server refuses `value` for a column of `type`; nothing when it fits.
std::optional<Diag> refusalFor(const std::string& value, const std::pair<std::string, std::size_t>& type) {
    // Number columns are settled here; for text types this returns nothing and the length check
    // follows.
    if (auto refusal = conversionRefusal(value, type.first)) return refusal;
    const bool wide = type.first == "nchar" || type.first == "nvarchar";
    const bool narrow = type.first == "char" || type.first == "varchar";
    // Length 0 means none was declared, so nothing can be too long.
    if ((!wide && !narrow) || type.second == 0) return std::nullopt;
    // Trailing blanks do not count: "ab   " fits nchar(2), while " ab" does not.
    std::size_t kept = value.size();
    while (kept > 0 && value[kept - 1] == ' ') --kept;
    const std::string text = value.substr(0, kept);
    const std::size_t length = wide ? utf16Units(text) : characters(text);
    if (length <= type.second) return std::nullopt;
    return Diag{"22001", 8152, "String or binary data would be truncated."};
}

// Runs one statement under the lock: reads control and state afresh, decodes the bound parameters,
// then tries the known statement forms in turn. Each way out passes through finish, so a statement
// leaves exactly one log line, and state.json is written only after a change succeeded.
SQLRETURN execute(Stmt* s, const std::string& sqlIn) {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::string sql = sqlIn;
    // A statement of blanks only becomes empty and ends as a syntax error.
    sql.erase(0, sql.find_first_not_of(" \t\r\n"));
    const json control = readJson("control.json");
    json state = readJson("state.json");
    // A reference into state, so changes made through it are part of what writeJson("state.json",
    // state) saves.
    json& databases = state["databases"];
    if (!databases.is_object()) databases = json::object();
    Dbc* c = s->dbc;

    std::vector<std::string> params;
    std::optional<Diag> unconvertible;
    const auto markers = static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?'));
    for (std::size_t i = 1; i <= markers; ++i) {
        auto it = s->params.find(static_cast<SQLUSMALLINT>(i));
        // Stops at the first gap or null buffer; the list is then shorter than the marker count
        // and ends in 07002 below. Bindings beyond the markers are ignored.
        if (it == s->params.end() || !it->second.buffer) break;
        const Param& p = it->second;
        // The indicator holds a length in bytes. Without one, or with a negative value such as
        // SQL_NTS, the text is read up to its terminating zero.
        const bool sized = p.indicator && *p.indicator >= 0;
        if (p.cType == SQL_C_WCHAR) {
            const auto* units = reinterpret_cast<const SQLWCHAR*>(p.buffer);
            // The indicator counts bytes but fromWide wants units: with a two-byte SQLWCHAR, 10
            // bytes are 5 units.
            params.push_back(fromWide(units, sized ? static_cast<std::size_t>(*p.indicator) / sizeof(SQLWCHAR)
                                                   : wideLength(units)));
            continue;
        }
        const auto text = fromNarrow(sized ? std::string(p.buffer, static_cast<std::size_t>(*p.indicator))
                                           : std::string(p.buffer));
        // The refusal is only remembered here and an empty text takes the slot, so the remaining
        // parameters keep their positions and the statement is still logged.
        if (!text) unconvertible = kUnconvertible;
        params.push_back(text.value_or(std::string()));
    }
    // The database is recorded before the statement runs, so a "use" is logged with the database
    // it was sent from.
    json entry = {{"event", "exec"}, {"sql", sql}, {"params", params}, {"database", c->database}};
    auto finish = [&](SQLRETURN rc, const char* result) {
        entry["result"] = result;
        log(entry);
        return rc;
    };
    // For refusals of the statement itself: stores the diagnostic on the statement handle and logs
    // the result as "error".
    auto error = [&](const char* state, SQLINTEGER native, const std::string& message) {
        fail(s, Diag{state, native, message});
        return finish(SQL_ERROR, "error");
    };
    if (params.size() != markers) return error("07002", 0, "COUNT field incorrect");
    if (unconvertible) return error(unconvertible->state.c_str(), unconvertible->native, unconvertible->message);

    std::size_t pos = 0;
    // Looks the current database up on each call and adds it as an empty object if it is absent,
    // as "master" is at first. That addition reaches the file only if the statement goes on to
    // write the state.
    auto tables = [&]() -> json& {
        json& db = databases[c->database];
        if (!db.is_object()) db = json::object();
        return db;
    };
    if (startsWith(sql, "use ")) {
        pos = 4;
        const std::string name = identifier(sql, pos);
        if (!databases.contains(name)) return error("42000", 911, "Database '" + name + "' does not exist.");
        // Changes the connection only, so there is no state to write.
        c->database = name;
        return finish(SQL_SUCCESS, "ok");
    }
    if (startsWith(sql, "create database ")) {
        pos = 16;
        const std::string name = identifier(sql, pos);
        if (databases.contains(name)) return error("42000", 1801, "Database '" + name + "' already exists.");
        // A database is an object that maps table names to tables, empty at first.
        databases[name] = json::object();
        writeJson("state.json", state);
        return finish(SQL_SUCCESS, "ok");
    }
    if (startsWith(sql, "alter database ") || startsWith(sql, "dbcc checkdb ")) {
        // Finds the blank before the name: the search starts behind "alter " or "dbcc " and hits
        // position 14 or 12. identifier then skips that blank.
        pos = sql.find(' ', startsWith(sql, "alter") ? 6 : 5);
        const std::string name = identifier(sql, pos);
        if (!databases.contains(name)) return error("42000", 5011, "Database '" + name + "' does not exist.");
        // Success with information is what ODBC reports when messages accompany a success. No
        // record is stored here, so reading diagnostics gives SQL_NO_DATA.
        return finish(SQL_SUCCESS_WITH_INFO, "ok");
    }
    if (startsWith(sql, "sp_help ") || startsWith(sql, "select * from ")) {
        pos = startsWith(sql, "sp_help ") ? 8 : 14;
        const std::string name = identifier(sql, pos);
        // Only the table's existence is checked; no rows come back, in line with SQLNumResultCols
        // reporting 0 columns.
        if (!tables().contains(name)) return error("42S02", 15009, "The object '" + name + "' does not exist.");
        return finish(SQL_SUCCESS, "ok");
    }
    if (startsWith(sql, "create table ")) {
        pos = 13;
        const std::string name = identifier(sql, pos);
        // Tested before the name, so a requested failure wins even when the table already exists.
        if (control.contains("create_table_error"))
            return finish(fail(s, diagFrom(control.at("create_table_error"), {"42000", 2716, "Column definition refused."})),
                          "error");
        if (tables().contains(name)) return error("42S01", 2714, "There is already an object named '" + name + "'.");
        const auto key = lower(sql).find("primary key");
        // "columns" keeps the raw text behind the table name, parenthesis included; each insert
        // parses it again with columnTypes. Without a "primary key" clause the key list is empty
        // and duplicates are allowed.
        tables()[name] = {{"columns", sql.substr(pos)},
                          {"keys", key == std::string::npos ? std::vector<std::string>{} : identifierList(sql, key)},
                          {"rows", json::array()}};
        writeJson("state.json", state);
        return finish(SQL_SUCCESS, "ok");
    }
    if (startsWith(sql, "insert into ")) {
        pos = 12;
        const std::string name = identifier(sql, pos);
        const std::vector<std::string> columns = identifierList(sql, pos);
        if (!tables().contains(name)) return error("42S02", 208, "Invalid object name '" + name + "'.");
        // Values are matched to columns by position, so the later use of params[i] for columns[i]
        // depends on this check.
        if (columns.size() != params.size()) return error("21S01", 110, "Column count does not match values.");
        const std::string& definition = tables()[name]["columns"].get_ref<const std::string&>();
        // Starts behind the first "(". If there is none, npos is cut to size - 1, so substr begins
        // at the end and yields an empty text instead of throwing.
        const auto types = columnTypes(definition.substr(std::min(definition.find('('), definition.size() - 1) + 1));
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // Names are compared exactly, including upper and lower case.
            const auto type = types.find(columns[i]);
            if (type == types.end()) return error("42S22", 207, "Invalid column name '" + columns[i] + "'.");
            if (const auto refusal = refusalFor(params[i], type->second))
                return error(refusal->state.c_str(), refusal->native, refusal->message);
        }
        // Requested failures come after the column and value checks, so a real refusal is reported
        // first, but before the key check. "insert_fail_value" is compared with the decoded
        // parameters and must match one in full.
        const bool refused = control.value("insert_fail_all", false) ||
                             (control.contains("insert_fail_value") &&
                              std::find(params.begin(), params.end(), control.at("insert_fail_value").get<std::string>()) !=
                                  params.end());
        if (refused) {
            // Lets a test see an error without any diagnostic: SQLGetDiagRec then answers
            // SQL_NO_DATA.
            if (control.value("insert_no_diag", false)) {
                s->diag.reset();
                return finish(SQL_ERROR, "error");
            }
            return finish(fail(s, diagFrom(control.value("insert_error", json()),
                                           {"22001", 8152, "String or binary data would be truncated."})),
                          "error");
        }
        json row = json::object();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // Blanks beyond the column's length are dropped.
            const auto& [type, length] = types.at(columns[i]);
            // refusalFor has passed, so anything beyond the length is blanks: "ab   " for nchar(3)
            // is stored as "ab ". Columns without a length keep their text as sent.
            std::string value = params[i];
            while (length > 0 && (type == "char" || type == "varchar" ? characters(value) : utf16Units(value)) > length &&
                   !value.empty() && value.back() == ' ')
                value.pop_back();
            row[columns[i]] = value;
        }
        json& table = tables()[name];
        const auto keys = table["keys"].get<std::vector<std::string>>();
        // Two rows clash when all key columns hold the same stored text. The test for empty keys
        // is needed because all_of is true for an empty list and would make every second row a
        // duplicate.
        auto sameKey = [&](const json& other) {
            return !keys.empty() && std::all_of(keys.begin(), keys.end(), [&](const std::string& k) {
                return other.value(k, "") == row.value(k, "");
            });
        };
        // Logged as "duplicate" and not "error", so a test can tell a key violation from other
        // failures. The row is not added.
        if (std::any_of(table["rows"].begin(), table["rows"].end(), sameKey))
            return finish(fail(s, {"23000", 2627, "Violation of PRIMARY KEY constraint."}), "duplicate");
        table["rows"].push_back(row);
        writeJson("state.json", state);
        return finish(SQL_SUCCESS, "ok");
    }
    return error("42000", 102, "Incorrect syntax.");
}

std::string connectionText(SQLCHAR* text, SQLSMALLINT length) {
    const char* p = reinterpret_cast<const char*>(text);
    // The length counts bytes unless it is SQL_NTS, which means the text ends with a zero.
    return length == SQL_NTS ? std::string(p) : std::string(p, static_cast<std::size_t>(length));
}

// Keyword=value pairs; a value in braces may hold ";" and "}}".
std::map<std::string, std::string> connectionAttributes(const std::string& text) {
    // "DRIVER={a;b};UID=x" gives DRIVER -> "a;b" and UID -> "x". Keys keep their spelling, and a
    // repeated key keeps its last value.
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto eq = text.find('=', pos);
        // A remainder without "=" is ignored.
        if (eq == std::string::npos) break;
        const std::string key = text.substr(pos, eq - pos);
        std::string value;
        pos = eq + 1;
        if (pos < text.size() && text[pos] == '{') {
            for (++pos; pos < text.size(); ++pos) {
                if (text[pos] == '}') {
                    // A doubled brace stands for one "}" in the value; a single one ends it.
                    if (pos + 1 < text.size() && text[pos + 1] == '}') {
                        value += '}';
                        ++pos;
                        continue;
                    }
                    ++pos;
                    break;
                }
                value += text[pos];
            }
        } else {
            const auto end = text.find(';', pos);
            value = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            // Stops on the semicolon, not behind it, so both branches leave the separator to the
            // step after the assignment.
            pos = end == std::string::npos ? text.size() : end;
        }
        out[key] = value;
        if (pos < text.size() && text[pos] == ';') ++pos;
    }
    return out;
}

void copyText(const std::string& text, SQLCHAR* out, SQLSMALLINT size, SQLSMALLINT* length) {
    // Reports the full length even when the copy is cut, so the caller can notice the truncation.
    // size includes the terminating zero: "03.00" in a buffer of 5 becomes "03.0".
    if (length) *length = static_cast<SQLSMALLINT>(text.size());
    if (out && size > 0) {
        const auto n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1));
        std::memcpy(out, text.data(), n);
        out[n] = 0;
    }
}

}  // namespace

// The caller owns the new handle and must give it back through SQLFreeHandle, or SQLFreeStmt with
// SQL_DROP. Only a statement remembers its parent, which must outlive its use.
DRIVER_API SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
    switch (type) {
        case SQL_HANDLE_ENV: *output = new Env; return SQL_SUCCESS;
        case SQL_HANDLE_DBC: *output = new Dbc; return SQL_SUCCESS;
        case SQL_HANDLE_STMT: {
            auto* s = new Stmt;
            s->dbc = static_cast<Dbc*>(input);
            *output = s;
            return SQL_SUCCESS;
        }
        default: return SQL_ERROR;
    }
}

// Handle has no virtual destructor, so the type decides which concrete class is deleted and must
// match the one given at allocation.
DRIVER_API SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
    switch (type) {
        case SQL_HANDLE_ENV: delete static_cast<Env*>(handle); return SQL_SUCCESS;
        case SQL_HANDLE_DBC: delete static_cast<Dbc*>(handle); return SQL_SUCCESS;
        case SQL_HANDLE_STMT: delete static_cast<Stmt*>(handle); return SQL_SUCCESS;
        default: return SQL_ERROR;
    }
}

DRIVER_API SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT handle, SQLUSMALLINT option) {
    auto* s = static_cast<Stmt*>(handle);
    // Other options, such as SQL_CLOSE, need no work because there are no cursors. After SQL_DROP
    // the handle is gone and must not be used again.
    if (option == SQL_RESET_PARAMS) s->params.clear();
    if (option == SQL_DROP) delete s;
    return SQL_SUCCESS;
}

// Accepted and ignored, so the caller's choice of ODBC version does not fail.
DRIVER_API SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }

DRIVER_API SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
    auto* c = static_cast<Dbc*>(handle);
    // ODBC passes integer attributes in the pointer itself, so the value is converted and not
    // dereferenced. Both timeouts must be set before connecting to show up in the connect event.
    if (attribute == SQL_ATTR_LOGIN_TIMEOUT) c->loginTimeout = reinterpret_cast<SQLULEN>(value);
    if (attribute == SQL_ATTR_CONNECTION_TIMEOUT) c->connectionTimeout = reinterpret_cast<SQLULEN>(value);
    return SQL_SUCCESS;
}

DRIVER_API SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
    // The timeout is logged at once and not enforced; the lock keeps its line apart from those of
    // other threads.
    if (attribute == SQL_ATTR_QUERY_TIMEOUT) {
        std::lock_guard<std::mutex> lock(stateMutex);
        log({{"event", "query_timeout"}, {"seconds", reinterpret_cast<SQLULEN>(value)}});
    }
    return SQL_SUCCESS;
}

DRIVER_API SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER,
                                            SQLINTEGER*) {
    switch (attribute) {
        case SQL_ATTR_APP_ROW_DESC:
        case SQL_ATTR_APP_PARAM_DESC:
        case SQL_ATTR_IMP_ROW_DESC:
        // All four descriptors share one dummy address; it is good only for a non-null check, not
        // for descriptor calls.
        case SQL_ATTR_IMP_PARAM_DESC: *static_cast<SQLPOINTER*>(value) = &descriptorDummy; return SQL_SUCCESS;
        default: return SQL_ERROR;
    }
}

DRIVER_API SQLRETURN SQL_API SQLGetInfo(SQLHDBC, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT size,
                                        SQLSMALLINT* length) {
    if (type == SQL_DRIVER_ODBC_VER) {
        // Announces an ODBC 3 driver, so the driver manager uses the handle-based functions
        // defined here.
        copyText("03.00", static_cast<SQLCHAR*>(value), size, length);
        return SQL_SUCCESS;
    }
    // Any other question is answered with zero, written only if the caller's size leaves room for
    // it.
    if (value && size >= static_cast<SQLSMALLINT>(sizeof(SQLUINTEGER))) std::memset(value, 0, sizeof(SQLUINTEGER));
    return SQL_SUCCESS;
}

DRIVER_API SQLRETURN SQL_API SQLDriverConnect(SQLHDBC handle, SQLHWND, SQLCHAR* in, SQLSMALLINT inLength,
                                              SQLCHAR* out, SQLSMALLINT outSize, SQLSMALLINT* outLength,
                                              SQLUSMALLINT) {
    auto* c = static_cast<Dbc*>(handle);
    const std::string text = connectionText(in, inLength);
    std::lock_guard<std::mutex> lock(stateMutex);
    const json control = readJson("control.json");
    // Both the raw text and its parsed pairs are logged, so a test can check the quoting as well
    // as the values.
    json entry = {{"event", "connect"},
                  {"connection", text},
                  {"attributes", connectionAttributes(text)},
                  {"login_timeout", c->loginTimeout},
                  {"connection_timeout", c->connectionTimeout}};
    if (control.contains("connect_error")) {
        // The record goes on the connection handle, where the caller must look for it; no
        // statement exists yet.
        fail(c, diagFrom(control.at("connect_error"), {"08001", 10061, "TCP Provider: connection refused."}));
        entry["result"] = "error";
        log(entry);
        return SQL_ERROR;
    }
    c->connected = true;
    entry["result"] = "ok";
    log(entry);
    // The completed connection string is the input itself, as nothing is prompted for or filled
    // in.
    copyText(text, out, outSize, outLength);
    return SQL_SUCCESS;
}

DRIVER_API SQLRETURN SQL_API SQLDisconnect(SQLHDBC handle) {
    static_cast<Dbc*>(handle)->connected = false;
    return SQL_SUCCESS;
}

DRIVER_API SQLRETURN SQL_API SQLBindParameter(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT io, SQLSMALLINT cType,
                                              SQLSMALLINT sqlType, SQLULEN, SQLSMALLINT, SQLPOINTER buffer,
                                              SQLLEN bufferLength, SQLLEN* indicator) {
    auto* s = static_cast<Stmt*>(handle);
    // The C type and the SQL type must be of the same kind: char with VARCHAR or CHAR, wide with
    // WVARCHAR or WCHAR. Mixed pairs are refused, so execute can choose the decoding by the C type
    // alone.
    const bool narrow = cType == SQL_C_CHAR && (sqlType == SQL_VARCHAR || sqlType == SQL_CHAR);
    const bool wide = cType == SQL_C_WCHAR && (sqlType == SQL_WVARCHAR || sqlType == SQL_WCHAR);
    if (io != SQL_PARAM_INPUT || (!narrow && !wide))
        return fail(s, {"HY105", 0, "Only text input parameters are supported."});
    // Binding the same number again replaces the earlier binding.
    s->params[number] = Param{cType, static_cast<const char*>(buffer), bufferLength, indicator};
    return SQL_SUCCESS;
}

DRIVER_API SQLRETURN SQL_API SQLExecDirect(SQLHSTMT handle, SQLCHAR* text, SQLINTEGER length) {
    auto* s = static_cast<Stmt*>(handle);
    // Clears the record of the previous statement, so a success is not followed by an old error.
    s->diag.reset();
    const char* p = reinterpret_cast<const char*>(text);
    const auto sql = fromNarrow(length == SQL_NTS ? std::string(p) : std::string(p, static_cast<std::size_t>(length)));
    // Refused before execute is reached, so such a statement leaves no line in the log.
    if (!sql) return fail(s, kUnconvertible);
    return execute(s, *sql);
}

DRIVER_API SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER length) {
    auto* s = static_cast<Stmt*>(handle);
    s->diag.reset();
    // The length counts UTF-16 units, not bytes. Unlike the narrow form this cannot fail in
    // decoding, since unpaired surrogates are replaced.
    return execute(s, fromWide(text, length == SQL_NTS ? wideLength(text) : static_cast<std::size_t>(length)));
}

// A statement has one result at most, so a caller's loop over results ends at once.
DRIVER_API SQLRETURN SQL_API SQLMoreResults(SQLHSTMT) { return SQL_NO_DATA; }

DRIVER_API SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT, SQLSMALLINT* count) {
    *count = 0;
    // Zero columns tells the caller that there is nothing to fetch.
    return SQL_SUCCESS;
}

DRIVER_API SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR* state,
                                           SQLINTEGER* native, SQLCHAR* message, SQLSMALLINT size,
                                           SQLSMALLINT* length) {
    auto* h = static_cast<Handle*>(handle);
    // There is never a second record, so a caller counting up from 1 stops at 2. Reading does not
    // clear the record and can be repeated.
    if (record != 1 || !h->diag) return SQL_NO_DATA;
    // The SQLSTATE buffer has a fixed size of five characters and a zero, so no size is passed for
    // it.
    copyText(h->diag->state, state, SQL_SQLSTATE_SIZE + 1, nullptr);
    if (native) *native = h->diag->native;
    copyText(h->diag->message, message, size, length);
    return SQL_SUCCESS;
}

DRIVER_API SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT, SQLHANDLE handle, SQLSMALLINT record, SQLSMALLINT field,
                                             SQLPOINTER value, SQLSMALLINT size, SQLSMALLINT* length) {
    auto* h = static_cast<Handle*>(handle);
    // Record 0 is the header; the number of records is the only header field answered.
    if (record == 0 && field == SQL_DIAG_NUMBER) {
        *static_cast<SQLINTEGER*>(value) = h->diag ? 1 : 0;
        return SQL_SUCCESS;
    }
    if (record != 1 || !h->diag) return SQL_NO_DATA;
    switch (field) {
        case SQL_DIAG_SQLSTATE: copyText(h->diag->state, static_cast<SQLCHAR*>(value), size, length); return SQL_SUCCESS;
        case SQL_DIAG_NATIVE: *static_cast<SQLINTEGER*>(value) = h->diag->native; return SQL_SUCCESS;
        case SQL_DIAG_MESSAGE_TEXT: copyText(h->diag->message, static_cast<SQLCHAR*>(value), size, length); return SQL_SUCCESS;
        default: return SQL_ERROR;
    }
}
