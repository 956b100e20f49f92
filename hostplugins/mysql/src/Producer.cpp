// The producer of one connection: samples its variables on a schedule and
// queues one SQL value tuple per variable (vertical table) or per sample
// (horizontal table).
#include "ferrun/ZQ_7400.h"

#include "Settings.h"
#include "common/HybridQueue.h"
#include "exporter_frame/CycleDeadline.h"
#include "exporter_frame/ExporterHelpers.h"
#include "legacy/RuntimeDBus.h"

#include <cron/cron.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

namespace ferrun {

namespace {

// Five texts per row before joining (Date, Time, Name, Value, Status).
constexpr size_t kRowTexts = 5;

std::string quoted(const std::string& text)
{
    return "'" + text + "'";
}

// The numeric prefix of `text` as a 32-bit float; none without one.
std::optional<float> numericPrefix(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    const float value = std::strtof(begin, &end);
    // Nothing was consumed, so the text has no number at its start. "12.5 bar" gives 12.5, while
    // "bar" and an empty text give none.
    if (end == begin)
        return std::nullopt;
    return value;
}

// Length n of a VARCHAR(n) column type; 0 for any other type.
size_t varcharLength(const std::string& type)
{
    static const char kVarchar[] = "VARCHAR(";
    if (type.compare(0, sizeof kVarchar - 1, kVarchar) != 0)
        return 0;
    // The array's size counts its NUL, hence the minus one. For "VARCHAR(255)" parsing begins at
    // "255)" and stops at the bracket, giving 255.
    return std::strtoul(type.c_str() + sizeof kVarchar - 1, nullptr, 10);
}

bool isNumericType(const std::string& type)
{
    // Only the beginning has to match, so a type with a suffix, such as "INT UNSIGNED", counts as
    // numeric too.
    for (const char* numeric : {"FLOAT", "DOUBLE", "TINYINT", "SMALLINT", "INT", "BIGINT"})
        if (type.compare(0, std::strlen(numeric), numeric) == 0)
            return true;
    return false;
}

// A decimal number in the range of a double, blanks around it allowed:
// not "nan", "inf", a hexadecimal number or a word.
bool isFiniteNumber(const std::string& text)
{
    // This has to come before strtod, which would accept "nan", "inf" and "0x1F".
    if (text.find_first_not_of("0123456789+-.eE \t") != std::string::npos)
        return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    // Three cases are refused here: nothing parsed, as in "-"; overflow, as "1e999" becomes
    // infinity; and leftovers other than blanks, as in "1 2".
    return end != begin && std::isfinite(value) && std::strspn(end, " \t") == std::strlen(end);
}

// Characters of UTF-8 text, as a utf8mb4 column counts them.
size_t characters(const std::string& text)
{
    size_t count = 0;
    // Continuation bytes have the bit pattern 10xxxxxx and are skipped, so a four-byte emoji
    // counts as one character.
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

// The SQL literal of a text bound for `column` (unknown when null): NULL for
// an empty text and for one a numeric column cannot take as a number.
std::string literal(const std::string& text, const ValueColumn* column, TextCuts* cuts)
{
    // Tested before the length check, so a text that becomes NULL is never told to the cuts.
    if (text.empty() || (column && isNumericType(column->type) && !isFiniteNumber(text)))
        return "NULL";
    if (column && cuts)
        cuts->check(*column, text);
    return quoted(EscapeSqlValue(text));
}

}  // namespace

void TextCuts::check(const ValueColumn& column, const std::string& text)
{
    const size_t length = varcharLength(column.type);
    // The insert stands last, so that only a text that really is too long marks its column as
    // said. Its second member is false when the column was marked before.
    if (length == 0 || characters(text) <= length || !said_.insert(column.name).second)
        return;
    std::fprintf(stderr,
                 "[Ferrun] connection %s: a text of %zu characters is longer than column `%s` (%s); the server "
                 "cuts it to %zu (said once per column)\n",
                 connection_.c_str(), characters(text), column.name.c_str(), column.type.c_str(), length);
}

std::string EscapeSqlValue(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // The text it's becomes it''s, and a\b becomes a\\b. Other bytes, those of UTF-8 sequences
        // included, pass unchanged.
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\'')
            escaped += "''";
        else
            escaped += c;
    }
    return escaped;
}

// Samples once at the start and then on the schedule of the record mode, until the flag is cleared
// or a wait returns false. Each cycle reads, filters, joins the time texts, builds tuples and
// queues them, in that order.
void ZQ_7400::ProducerWorker(MySQL_Client* /*client*/, const nlohmann::json& settings, const std::string& key,
                             std::shared_ptr<HybridQueue> queue, std::atomic<bool>& running,
                             std::shared_ptr<QueueWaitContext> waitContext)
{
    const nlohmann::json& connection = connectionOf(settings, key);
    const int64_t interval = IntervalSecondsSetting(connection);
    const std::string layout = textSetting(connection, "Layout", "Vertical");
    const std::string mode = GetRecordMode(settings, key);

    // Declared before the reader, so it is still in place when the reader is destroyed.
    zq_api::CallCanceller::Scope stoppable(runtimeCalls_);
    legacy::RuntimeDBus reader;
    // The map and the cuts outlive the single cycle: one holds the values later samples are
    // compared with, the other the columns already reported.
    std::map<std::string, std::string> changeMap;
    TextCuts cuts(key);

    auto cycle = [&] {
        std::vector<std::string> rows;
        GetRuntimeData(reader, settings, key, rows);
        if (rows.empty())
            return;
        // The filter expects five texts per row, so it must run before preprocessing may join two
        // of them. A horizontal table skips it because a variable dropped here would be written as
        // NULL in its sample's row.
        if (mode == "DataChange" && layout != "Horizontal")
            DetermineDataIsChange(changeMap, rows, settings, key);
        RuntimeDataPreprocessing(rows, settings, key);
        bool queued = false;
        for (const std::string& payload : BuildPayloadsFromRuntimeData(rows, settings, key, &cuts)) {
            Record record;
            if (queue && queue->push(payload, record))
                queued = true;
        }
        if (queued && waitContext) {
            {
                // The flag is set under the mutex, so a waiter that tests it under the same mutex
                // cannot miss it between its test and its sleep. One wake-up serves all tuples of
                // the cycle.
                std::lock_guard<std::mutex> lock(waitContext->mutex);
                waitContext->pending = true;
            }
            waitContext->cv.notify_one();
        }
    };

    if (mode == "Cycle-Time Alignment") {
        const cron::cronexpr expression =
            cron::make_cron(AlignedCronCommand(static_cast<uint32_t>(interval), "[Ferrun]", key));
        const CycleWait::Realign nextDue = exporter_frame::cycleRealign(true, expression);
        CycleWait cycleWait;
        // The first sample is taken at once, not at an aligned time; the due time is worked out
        // before each later one.
        for (bool first = true; running.load(); first = false) {
            if (!first) {
                auto next = nextDue();
                if (!cycleWait.wait(next, nextDue, running))
                    break;
            }
            cycle();
        }
        return;
    }

    const auto period = std::chrono::seconds(interval);
    CycleWait cycleWait;
    auto next = std::chrono::system_clock::now();
    while (running.load()) {
        cycle();
        const auto now = std::chrono::system_clock::now();
        // True after the first cycle and whenever a cycle overran its due time; the schedule then
        // restarts from now instead of catching up on missed samples. With a period of 10 s and a
        // first cycle ending at second 1, the next is due at 11 and the one after at 21, however
        // long the cycle at 11 takes within its period.
        if (next <= now)
            next = now + period;
        // Stoppable, so a stop does not wait out a long period.
        if (!cycleWait.wait(next, nullptr, running))
            break;
        next += period;
    }
}

void ZQ_7400::GetRuntimeData(legacy::RuntimeDBus& reader, const nlohmann::json& settings, const std::string& key,
                             std::vector<std::string>& rows)
{
    const nlohmann::json& connection = connectionOf(settings, key);
    std::vector<std::string> names;
    // Entries that are not strings are left out of the read, whereas the horizontal layout keeps
    // an empty name in their place.
    auto it = connection.find("RuntimeVariableName");
    if (it != connection.end() && it->is_array())
        for (const auto& name : *it)
            if (name.is_string())
                names.push_back(name.get<std::string>());
    if (names.empty())
        return;
    reader.GetRuntimeData(names, rows);
}

std::string ZQ_7400::GetRecordMode(const nlohmann::json& settings, const std::string& key)
{
    const std::string mode = textSetting(connectionOf(settings, key), "DatabaseMode", "Cycle");
    if (mode == "Cycle" || mode == "DataChange" || mode == "Cycle-Time Alignment")
        return mode;
    // The producer tests only for the other two modes, so an unknown mode samples at the plain
    // interval, as "Cycle" does.
    return "";
}

void ZQ_7400::DetermineDataIsChange(std::map<std::string, std::string>& changeMap, std::vector<std::string>& rows,
                                    const nlohmann::json& settings, const std::string& key)
{
    // The first sample only fills the map and leaves the rows as they are, so it is queued in
    // full.
    if (changeMap.empty()) {
        for (size_t i = 0; i + kRowTexts <= rows.size(); i += kRowTexts)
            changeMap.emplace(rows[i + 2], rows[i + 3]);
        return;
    }
    std::vector<std::string> changed;
    for (size_t i = 0; i + kRowTexts <= rows.size(); i += kRowTexts) {
        auto it = changeMap.find(rows[i + 2]);
        if (it == changeMap.end() || !DetermineValueGreaterThanDeadband(it->second, rows[i + 3], settings, key))
            continue;
        // Updated only when a row passes, so slow drift adds up: after 10 was let through, 10.6
        // and then 11.2 are each compared with 10 for as long as none passes.
        it->second = rows[i + 3];
        changed.insert(changed.end(), rows.begin() + i, rows.begin() + i + kRowTexts);
    }
    // May leave no rows at all; then no tuple is built and the consumer is not woken.
    rows = std::move(changed);
}

bool ZQ_7400::DetermineValueGreaterThanDeadband(const std::string& oldValue, const std::string& newValue,
                                                const nlohmann::json& settings, const std::string& key)
{
    const std::optional<float> before = numericPrefix(oldValue);
    const std::optional<float> after = numericPrefix(newValue);
    // Values without a number (texts, empty) change when their text does.
    if (!before || !after)
        return oldValue != newValue;
    const nlohmann::json& connection = connectionOf(settings, key);
    auto it = connection.find("Deadband");
    // A missing deadband, or one that is not a number, counts as 0.
    const float deadband = it != connection.end() && it->is_number() ? it->get<float>() : 0.0f;
    return exporter_frame::MovedBeyondDeadband(*before, *after, deadband);
}

// Must run before BuildPayloadsFromRuntimeData, which derives four or five texts per row from the
// same setting.
void ZQ_7400::RuntimeDataPreprocessing(std::vector<std::string>& rows, const nlohmann::json& settings,
                                       const std::string& key)
{
    // Every format but the separate one is written to the one-column table.
    if (!rows.empty() && textSetting(connectionOf(settings, key), "DateTimeFormat", kSeparateDateTime) != kSeparateDateTime)
        CombineDateTimeColumn(rows);
}

void ZQ_7400::CombineDateTimeColumn(std::vector<std::string>& rows)
{
    std::vector<std::string> joined;
    for (size_t i = 0; i + kRowTexts <= rows.size(); i += kRowTexts) {
        // The row D, T, Speed, 5, Good becomes the four texts "D T", Speed, 5, Good.
        joined.push_back(rows[i] + " " + rows[i + 1]);
        joined.insert(joined.end(), rows.begin() + i + 2, rows.begin() + i + kRowTexts);
    }
    rows = std::move(joined);
}

std::vector<std::string> ZQ_7400::BuildPayloadsFromRuntimeData(const std::vector<std::string>& rows,
                                                               const nlohmann::json& settings, const std::string& key,
                                                               TextCuts* cuts)
{
    const nlohmann::json& connection = connectionOf(settings, key);
    const std::string layout = textSetting(connection, "Layout", "Vertical");
    const bool separate = textSetting(connection, "DateTimeFormat", kSeparateDateTime) == kSeparateDateTime;
    const size_t n = separate ? 5 : 4;
    // Name, value and status are the last three texts of a row: they start at index 2 of five, or
    // at index 1 of four.
    const size_t nameAt = n - 3;
    std::vector<std::string> payloads;
    if (rows.empty())
        return payloads;
    // Without them (a horizontal table lacking its type labels) the texts
    // go as they are.
    std::vector<ValueColumn> valueColumns;
    BuildValueColumns(settings, key, valueColumns);
    // The pointers go into the vector, which must not change from here on.
    const auto valueColumn = [&](size_t index) { return index < valueColumns.size() ? &valueColumns[index] : nullptr; };

    if (layout == "Vertical") {
        for (size_t i = 0; i + n <= rows.size(); i += n) {
            std::string payload = "(" + quoted(rows[i]);
            if (separate)
                payload += ", " + quoted(rows[i + 1]);
            // k - nameAt runs over 0, 1 and 2, the columns Name, Value and Status. An empty text
            // is written as '' here, not as NULL as in a horizontal table.
            for (size_t k = nameAt; k < n; ++k) {
                if (const ValueColumn* column = valueColumn(k - nameAt); column && cuts)
                    cuts->check(*column, rows[i + k]);
                payload += ", " + quoted(EscapeSqlValue(rows[i + k]));
            }
            payloads.push_back(payload + ")");
        }
        return payloads;
    }

    // An entry that is not a string still takes its place as an empty name, so that the values
    // after it stay in their own columns.
    std::vector<std::string> columns;
    auto names = connection.find("RuntimeVariableName");
    if (names != connection.end() && names->is_array())
        for (const auto& name : *names)
            columns.push_back(name.is_string() ? name.get<std::string>() : "");

    struct Sample {
        std::string stamp;  // the quoted date and time texts
        std::map<std::string, std::string> values;
    };
    // The map sorts by stamp; this list keeps the order in which the samples arrived.
    std::vector<std::string> order;
    std::map<std::string, Sample> samples;
    for (size_t i = 0; i + n <= rows.size(); i += n) {
        // The line break keeps the two texts apart, so that different pairs do not run together
        // into one key.
        const std::string stampKey = separate ? rows[i] + "\n" + rows[i + 1] : rows[i];
        auto [it, first] = samples.try_emplace(stampKey);
        if (first) {
            order.push_back(stampKey);
            it->second.stamp = separate ? quoted(rows[i]) + ", " + quoted(rows[i + 1]) : quoted(rows[i]);
        }
        // The status text is not kept. When a name comes twice with the same stamp, the later
        // value wins.
        it->second.values[rows[i + nameAt]] = rows[i + nameAt + 1];
    }
    for (const std::string& stampKey : order) {
        const Sample& sample = samples.at(stampKey);
        std::string payload = "(" + sample.stamp;
        for (size_t c = 0; c < columns.size(); ++c) {
            auto value = sample.values.find(columns[c]);
            // The configured variables set the order, not the rows. With A and B configured as
            // numeric and only A = 1 in the sample, the tuple ends in '1', NULL, as a missing
            // value is passed on as an empty text.
            payload += ", " + literal(value != sample.values.end() ? value->second : std::string(), valueColumn(c), cuts);
        }
        payloads.push_back(payload + ")");
    }
    return payloads;
}

}  // namespace ferrun
