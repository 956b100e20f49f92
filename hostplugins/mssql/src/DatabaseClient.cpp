/*
 * Writes row groups to SQL Server over ODBC, keeping one environment, connection and statement
 * handle per client object. The connect comes first, since the statements need its handle;
 * database and table are then looked for and created if missing, and rows go in through
 * parameterised INSERTs. A failed step leaves its SQLSTATE, native number and message in the
 * object, where the caller reads them to choose between retrying, setting aside and reconnecting.
 * The insert methods remove from the caller's list what has been written, so the rest can go back
 * to the front of the queue.
 */
#include "mssql/DatabaseClient.h"

#include "exporter_frame/RefusedBatch.h"

#include <sqlext.h>

#include <algorithm>

// Held for the whole of CheckConnection, so clients connect one at a time; statements run without
// it.
std::mutex Globa_Dalvren_Mutex;

namespace mssql {

namespace {

// These two are only compared with the configured format, never used to format a time: the first
// means separate Date and Time columns, the second one DateTime column.
const char* const kSplitTime = "yyyy-MM-dd,HH:mm:ss";
const char* const kOneTimeColumn = "yyyy-MM-dd HH:mm:ss";
constexpr std::size_t kFields = 7;  // Date, Time, Name, Attribute, DataType, Value, Status
constexpr int kLoginTimeoutFactor = 2;
constexpr SQLULEN kQueryTimeoutSeconds = 3;

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// A missing key and a value that is not a string, such as a port given as a JSON number, both read
// as empty text.
std::string text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

SQLCHAR* sqlText(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

SQLWCHAR* sqlText(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// The next code point of UTF-8 text at `at` (advanced past it); a byte that
// starts no valid sequence reads as U+FFFD and is skipped alone.
char32_t nextCodePoint(const std::string& text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start
    // one, such as a stray continuation byte. For C3 A9 the length is 2, the lead gives 3, and the
    // loop makes (3 << 6) | 0x29 = 0xE9.
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // Checked before the loop, so a sequence cut off by the end of the text is never read past it.
    bool valid = length > 0 && at + length <= text.size();
    for (std::size_t i = 1; valid && i < length; ++i) {
        valid = (byte(at + i) & 0xC0) == 0x80;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by length: a smaller value was encoded with more bytes than it needs. C0 80 decodes
    // to 0, below 0x80, and is refused; surrogates and values above 0x10FFFF are refused too.
    static const char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!valid || c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++at;
        return 0xFFFD;
    }
    at += length;
    return c;
}

}  // namespace

std::u16string toUtf16(const std::string& text) {
    std::u16string out;
    // Enough for any input, as no character takes more UTF-16 units than it has UTF-8 bytes.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = nextCodePoint(text, at);
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // Above 0xFFFF a character becomes a surrogate pair. U+1F600 less 0x10000 is 0xF600:
            // its upper bits 0x3D give D83D, its lower ten bits 0x200 give DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// Names cannot be bound as parameters, so they are quoted instead: a closing bracket is doubled to
// keep it from ending the identifier, and a]b becomes [a]]b].
std::string bracketIdentifier(const std::string& name) {
    std::string out = "[";
    for (char c : name) {
        out += c;
        if (c == ']') out += ']';
    }
    return out + "]";
}

// A semicolon would end the value early, so such a value is put in braces with its closing braces
// doubled: a;b} becomes {a;b}}}.
std::string connectionStringValue(const std::string& value) {
    if (value.find_first_of(";{}") == std::string::npos) return value;
    std::string out = "{";
    for (char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    return out + "}";
}

// Handles go child before parent, as ODBC requires: statement, then connection (disconnected
// first), then environment. Each is tested because a connect that failed half way leaves only some
// of them set.
DatabaseClient::~DatabaseClient() {
    if (statement_ != SQL_NULL_HSTMT) {
        ClearStatementHandle();
        SQLFreeHandle(SQL_HANDLE_STMT, statement_);
    }
    if (connection_ != SQL_NULL_HDBC) {
        SQLDisconnect(connection_);
        SQLFreeHandle(SQL_HANDLE_DBC, connection_);
    }
    if (environment_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, environment_);
}

bool DatabaseClient::Connection(const nlohmann::json& connection) {
    connectionString_ = "Driver={MSSQL};Server=" + connectionStringValue(text(connection, "ServerName")) +
                        ";Port=" + connectionStringValue(text(connection, "Port")) +
                        ";Uid=" + connectionStringValue(text(connection, "Account")) +
                        ";Pwd=" + connectionStringValue(text(connection, "Password"));
    // The 5 is multiplied by kLoginTimeoutFactor, so connecting may take 10 seconds.
    return CheckConnection(environment_, connection_, statement_, 5);
}

// The handles are the object's own members passed by reference, so an early return needs no
// cleanup: the destructor frees what was allocated. Only a failed driver connect or statement
// allocation records an error; the other failures leave the last error as it was.
bool DatabaseClient::CheckConnection(SQLHENV& environment, SQLHDBC& connection, SQLHSTMT& statement,
                                     int timeout) {
    std::lock_guard<std::mutex> lock(Globa_Dalvren_Mutex);
    if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment))) return false;
    // The ODBC version must be set before a connection handle can be allocated from this
    // environment.
    if (!ok(SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
        return false;
    if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection))) return false;
    // Integer attributes travel in the pointer argument itself, not through an address.
    const auto seconds = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout * kLoginTimeoutFactor));
    if (!ok(SQLSetConnectAttr(connection, SQL_ATTR_CONNECTION_TIMEOUT, seconds, SQL_IS_UINTEGER))) return false;
    if (!ok(SQLSetConnectAttr(connection, SQL_ATTR_LOGIN_TIMEOUT, seconds, SQL_IS_UINTEGER))) return false;

    SQLCHAR out[1024];
    SQLSMALLINT outLength = 0;
    if (!ok(SQLDriverConnect(connection, nullptr, sqlText(connectionString_), SQL_NTS, out, sizeof out, &outLength,
                             SQL_DRIVER_NOPROMPT))) {
        CaptureOdbcError(SQL_HANDLE_DBC, connection);
        return false;
    }
    if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement))) {
        CaptureOdbcError(SQL_HANDLE_DBC, connection);
        return false;
    }
    return ok(SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(kQueryTimeoutSeconds),
                             SQL_IS_UINTEGER));
}

void DatabaseClient::CaptureOdbcError(SQLSMALLINT handleType, SQLHANDLE handle) {
    SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[512] = {};
    SQLSMALLINT length = 0;
    // Reads the first diagnostic record only. When there is none the old error is cleared, so an
    // empty SQLSTATE means a failure without a record.
    if (ok(SQLGetDiagRec(handleType, handle, 1, state, &native, message, sizeof message, &length))) {
        lastSqlState_ = reinterpret_cast<const char*>(state);
        lastNativeError_ = native;
        lastMessage_ = reinterpret_cast<const char*>(message);
    } else {
        clearLastError();
    }
}

void DatabaseClient::clearLastError() {
    lastSqlState_.clear();
    lastNativeError_ = 0;
    lastMessage_.clear();
}

// Judges the error last recorded, so it has to be asked before a further statement on this client
// replaces it.
bool DatabaseClient::LastRefusedForContent() const { return exporter_frame::IsContentRefusal(lastSqlState_); }

void DatabaseClient::GetLastErrorInfo(std::string& sqlstate, std::int32_t& nativeError, std::string& message) const {
    sqlstate = lastSqlState_;
    nativeError = lastNativeError_;
    message = lastMessage_;
}

void DatabaseClient::ClearStatementHandle() {
    if (statement_ == SQL_NULL_HSTMT) return;
    // Results left pending would keep the statement busy and make the next execution fail. The
    // loop ends on "no more results" and on an error alike.
    while (ok(SQLMoreResults(statement_))) {
    }
}

// For setup statements: "no data" counts as success, and a success does not clear the last error,
// so a failed probe stays recorded after the step that followed it worked.
bool DatabaseClient::SendSqlGrammar(const std::string& sql) {
    if (statement_ == SQL_NULL_HSTMT) return false;
    ClearStatementHandle();
    std::u16string wide = toUtf16(sql);
    // The length is in UTF-16 units, not bytes.
    SQLRETURN rc = SQLExecDirectW(statement_, sqlText(wide), static_cast<SQLINTEGER>(wide.size()));
    if (ok(rc) || rc == SQL_NO_DATA) return true;
    CaptureOdbcError(SQL_HANDLE_STMT, statement_);
    return false;
}

// For the inserts: true means the row needs no further attempt. That includes a duplicate key,
// which is what a row sent again after a lost reply meets; its error stays recorded although the
// result is true.
bool DatabaseClient::ExecuteSQLStatement(const std::string& sql) {
    if (statement_ == SQL_NULL_HSTMT) return false;
    ClearStatementHandle();
    std::u16string wide = toUtf16(sql);
    if (ok(SQLExecDirectW(statement_, sqlText(wide), static_cast<SQLINTEGER>(wide.size())))) {
        clearLastError();
        return true;
    }
    CaptureOdbcError(SQL_HANDLE_STMT, statement_);
    if (lastSqlState_.empty()) return true;  // failed without any record: nothing to act on
    return lastNativeError_ == 2601 || lastNativeError_ == 2627;  // duplicate key: already written
}

bool DatabaseClient::CreateDatabase(const std::string& name) {
    const std::string id = bracketIdentifier(name);
    // Serves as existence test and as switch to the database, so an existing one keeps its
    // settings.
    if (SendSqlGrammar("USE " + id + ";\n")) return true;
    if (!SendSqlGrammar("create database " + id + ";\n")) return false;
    // The results of these three are ignored; only the final USE decides whether the database is
    // usable.
    SendSqlGrammar("ALTER DATABASE " + id + " SET AUTO_CLOSE OFF;\n");
    SendSqlGrammar("ALTER DATABASE " + id + " SET DISABLE_BROKER");
    SendSqlGrammar("DBCC CHECKDB " + id + ";\n");
    return SendSqlGrammar("USE " + id + ";\n");
}

bool DatabaseClient::CreateTable(const std::string& table, const std::string& columns, int layout) {
    const std::string id = bracketIdentifier(table);
    // sp_help fails for an unknown object, which is taken to mean that the table must be created.
    if (SendSqlGrammar("sp_help " + id + ";")) return true;
    std::string key;
    const bool horizontal = layout == Horizontal;
    // DateTime is tested first because it also contains both Date and Time and would match the
    // second test. The vertical layout adds Name to the key, since many variables share one time.
    // This key is what makes a repeated insert fail as a duplicate instead of storing the row
    // twice.
    if (columns.find("DateTime") != std::string::npos)
        key = horizontal ? "PRIMARY KEY (DateTime)" : "PRIMARY KEY (DateTime, Name)";
    else if (columns.find("Date") != std::string::npos && columns.find("Time") != std::string::npos)
        key = horizontal ? "PRIMARY KEY (Date, Time)" : "PRIMARY KEY (Date, Time, Name)";
    std::string create = "CREATE TABLE " + id + " (" + columns;
    if (!key.empty()) create += ", " + key;
    create += ");";
    if (!SendSqlGrammar(create)) return false;
    SendSqlGrammar("SELECT * FROM " + id + ";");
    return true;
}

bool DatabaseClient::AddRow(const std::string& table, RowList& rows, std::size_t step,
                            const std::string& dateTimeFormat, int layout) {
    return layout == Horizontal ? AddHorizontalLayout(table, rows, step, dateTimeFormat)
                                : AddVerticalLayout(table, rows, step, dateTimeFormat);
}

bool DatabaseClient::bindTexts(const std::vector<std::string>& texts) {
    // Parameters of an earlier statement must not stay bound to texts that no longer exist.
    if (!ok(SQLFreeStmt(statement_, SQL_RESET_PARAMS))) return false;
    // Wide texts, so every character reaches the server as it is whatever
    // the driver's client character set; they stay here until executed.
    boundTexts_.clear();
    // All texts are converted, and the lengths sized, before the first bind: the driver keeps the
    // addresses until execution, and a vector growing later would move them.
    for (const auto& text : texts) boundTexts_.push_back(toUtf16(text));
    boundLengths_.assign(texts.size(), 0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const SQLULEN units = boundTexts_[i].size();
        // Lengths are in bytes, the column size below in characters: "abc" gives 6 and 3. Empty
        // text has length 0, which is not NULL, but its column size must still be at least 1.
        boundLengths_[i] = static_cast<SQLLEN>(units * sizeof(SQLWCHAR));
        if (!ok(SQLBindParameter(statement_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
                                 SQL_WVARCHAR, std::max<SQLULEN>(units, 1), 0, sqlText(boundTexts_[i]),
                                 boundLengths_[i], &boundLengths_[i])))
            return false;
    }
    return true;
}

// Writes one table row per variable. Each variable starts `step` entries after the last and uses
// the first kFields of them.
bool DatabaseClient::AddVerticalLayout(const std::string& table, RowList& rows, std::size_t step,
                                       const std::string& dateTimeFormat) {
    if (rows.empty() || step < kFields || statement_ == SQL_NULL_HSTMT) return false;
    const bool split = dateTimeFormat == kSplitTime;
    if (!split && dateTimeFormat != kOneTimeColumn) return false;
    const std::string id = bracketIdentifier(table);
    const std::string sql =
        split ? "INSERT INTO " + id + " (Date, Time, Name, Attribute, DataType, Value, Status) VALUES (?,?,?,?,?,?,?)"
              : "INSERT INTO " + id + " (DateTime, Name, Attribute, DataType, Value, Status) VALUES (?,?,?,?,?,?)";
    std::size_t offset = 0;
    bool written = true;
    // With step 7 and 16 entries, variables at 0 and 7 are written and the last 2 entries dropped.
    // If the second insert fails, offset stays at 7: the first variable is erased and a retry
    // begins with the failed one.
    for (; offset + kFields <= rows.size(); offset += step) {
        const auto field = rows.begin() + static_cast<std::ptrdiff_t>(offset);
        std::vector<std::string> params;
        if (split)
            params.assign(field, field + kFields);
        else {
            params.push_back(field[0] + " " + field[1]);
            params.insert(params.end(), field + 2, field + kFields);
        }
        if (!bindTexts(params) || !ExecuteSQLStatement(sql)) {
            written = false;
            break;
        }
    }
    // A trailing incomplete variable cannot be written and is dropped with the written ones.
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(written ? rows.size() : offset));
    return written;
}

// Writes one table row per time, with each variable's Name as a column holding its Value;
// Attribute, DataType and Status are not stored. Unlike the vertical layout, any format other than
// the split one is taken as a single DateTime column.
bool DatabaseClient::AddHorizontalLayout(const std::string& table, RowList& rows, std::size_t step,
                                         const std::string& dateTimeFormat) {
    if (rows.empty() || step < kFields || statement_ == SQL_NULL_HSTMT) return false;
    const bool split = dateTimeFormat == kSplitTime;
    const std::string id = bracketIdentifier(table);
    bool result = false;
    while (rows.size() >= kFields) {
        const std::string date = rows[0], time = rows[1];
        std::string columns, markers;
        std::vector<std::string> params;
        if (split) {
            params = {date, time};
            markers = "?, ?";
        } else {
            params = {date + " " + time};
            markers = "?";
        }
        std::size_t covered = 0;
        // Gathers neighbouring variables of equal date and time. The first always matches, so each
        // pass makes progress. With 21 entries whose first two variables share a time, covered
        // reaches 14 and the third gets its own INSERT.
        for (; covered + kFields <= rows.size() && rows[covered] == date && rows[covered + 1] == time;
             covered += step) {
            if (!columns.empty()) columns += ", ";
            columns += bracketIdentifier(rows[covered + 2]);
            markers += ", ?";
            params.push_back(rows[covered + 5]);
        }
        const std::string sql = "INSERT INTO " + id + (split ? " (Date, Time, " : " (DateTime, ") + columns +
                                ") VALUES (" + markers + ")";
        result = bindTexts(params) && ExecuteSQLStatement(sql);
        // The failed group is still at the front of `rows`, while the groups before it are already
        // erased.
        if (!result) return false;
        // With a step above 7, covered can pass the end: step 9 and 16 entries give 18, hence the
        // min.
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(covered, rows.size())));
    }
    rows.clear();  // a trailing incomplete variable cannot be written
    return result;
}

std::size_t DatabaseClient::GetBeforeDequeUseLength(std::size_t a, std::size_t b) { return std::min(a, b); }

// Copies instead of moving, so the row groups stay queued while they are being written. Neither
// this nor the two methods below takes a lock.
RowList DatabaseClient::GetBeforeDequeRowArray(const RowGroupQueue& queue, std::size_t n) {
    RowList rows;
    for (std::size_t i = 0; i < n && i < queue.size(); ++i) rows.insert(rows.end(), queue[i].begin(), queue[i].end());
    return rows;
}

void DatabaseClient::ClearBeforeDeque(RowGroupQueue& queue, std::size_t n) {
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(std::min(n, queue.size())));
}

// Replaces the first n row groups by what is left of them, joined into one group at the front, so
// order is kept. With n = 1 an unfinished group leaves the queue length unchanged, which the
// read-back's count of departed groups relies on.
void DatabaseClient::SortOutBeforeDeque(RowGroupQueue& queue, std::size_t n, const RowList& rest) {
    ClearBeforeDeque(queue, n);
    if (!rest.empty()) queue.push_front(rest);
}

}  // namespace mssql
