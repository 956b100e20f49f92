/*
 * Runs a Python script as an InfluxDB server for tests and exchanges data with it through files in
 * the peer's folder. The starting orgs and buckets travel as one JSON argument at launch. After
 * that, the reading methods open and parse the server's files afresh on each call, so results
 * reflect what has been written so far and nothing is cached here. The control methods go the
 * other way and replace control.json, which holds one complete instruction at a time.
 */
#include "testsupport/InfluxPeer.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

namespace testsupport {
namespace {

std::string seedArgument(const std::vector<InfluxPeer::Org>& orgs, const std::vector<InfluxPeer::Bucket>& buckets)
{
    // Both arrays are created up front, so an empty list still reaches the server as [] and not as
    // a missing key.
    nlohmann::json seed = {{"orgs", nlohmann::json::array()}, {"buckets", nlohmann::json::array()}};
    for (const auto& org : orgs)
        seed["orgs"].push_back({{"id", org.id}, {"name", org.name}});
    for (const auto& bucket : buckets)
    {
        nlohmann::json rules = nlohmann::json::array();
        // A retention of 0 or less yields an empty rule list, meaning the data never expires; 3600
        // yields one "expire" rule with everySeconds 3600.
        if (bucket.retentionSeconds > 0)
            rules.push_back({{"type", "expire"}, {"everySeconds", bucket.retentionSeconds}});
        seed["buckets"].push_back({{"id", bucket.id}, {"orgID", bucket.orgId}, {"name", bucket.name}, {"retentionRules", rules}});
    }
    return seed.dump();
}

nlohmann::json readState(const TempDir& dir)
{
    // With exceptions switched off, a missing, empty or malformed file parses to a discarded
    // value. That is not an object, so callers get two empty lists instead of an exception.
    nlohmann::json state = nlohmann::json::parse(readFile(dir.file("state.json")), nullptr, false);
    if (!state.is_object())
        return {{"orgs", nlohmann::json::array()}, {"buckets", nlohmann::json::array()}};
    return state;
}

}  // namespace

InfluxPeer::InfluxPeer(const std::string& token, const std::vector<Org>& orgs, const std::vector<Bucket>& buckets)
    : PythonPeer("influx_server.py", {"--token", token, "--seed", seedArgument(orgs, buckets)})
{
}

std::vector<InfluxPeer::Request> InfluxPeer::requests() const
{
    std::vector<Request> result;
    std::istringstream lines(readFile(dir().file("requests.log")));
    std::string line;
    while (std::getline(lines, line)) {
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        // Blank or incomplete lines are passed over, so a log read while the server is still
        // appending loses at most the unfinished record.
        if (!record.is_object())
            continue;
        Request request;
        request.method = record.value("method", "");
        request.path = record.value("path", "");
        request.body = record.value("body", "");
        request.clientPort = record.value("client_port", 0);
        for (const auto& [name, value] : record["headers"].items())
            request.headers[name] = value.get<std::string>();
        result.push_back(std::move(request));
    }
    return result;
}

// Returns the log lines as raw text, in file order; decodedPoints() is the structured counterpart.
std::vector<std::string> InfluxPeer::points() const
{
    std::vector<std::string> result;
    std::istringstream lines(readFile(dir().file("points.log")));
    for (std::string line; std::getline(lines, line);)
        result.push_back(line);
    return result;
}

std::vector<InfluxPeer::Point> InfluxPeer::decodedPoints() const
{
    std::vector<Point> result;
    std::istringstream lines(readFile(dir().file("decoded.log")));
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object())
            continue;
        Point point;
        point.measurement = record.value("measurement", "");
        for (const auto& [key, value] : record["tags"].items())
            point.tags[key] = value.get<std::string>();
        // Each field is a pair of type name and value, and the two halves go into separate maps
        // under the same key.
        for (const auto& [key, typed] : record["fields"].items()) {
            point.fieldTypes[key] = typed[0].get<std::string>();
            // String values are stored without JSON quotes; others keep their JSON spelling, so
            // 1.5 becomes "1.5" and true becomes "true".
            point.fields[key] = typed[1].is_string() ? typed[1].get<std::string>() : typed[1].dump();
        }
        // A point without an integer time keeps the default of Point::time.
        if (record["time"].is_number_integer())
            point.time = record["time"].get<long long>();
        result.push_back(std::move(point));
    }
    return result;
}

std::vector<InfluxPeer::Org> InfluxPeer::orgs() const
{
    std::vector<Org> result;
    const nlohmann::json state = readState(dir());
    for (const auto& org : state.value("orgs", nlohmann::json::array()))
        result.push_back({org.value("id", ""), org.value("name", "")});
    return result;
}

// Only id, orgID and name are read back; the retention rules in the state file are not carried
// into the result.
std::vector<InfluxPeer::Bucket> InfluxPeer::buckets() const
{
    std::vector<Bucket> result;
    const nlohmann::json state = readState(dir());
    for (const auto& bucket : state.value("buckets", nlohmann::json::array()))
        result.push_back({bucket.value("id", ""), bucket.value("orgID", ""), bucket.value("name", "")});
    return result;
}

namespace {

// Replaces the whole control file, so settings from an earlier call do not linger: hangUp() after
// answerAll() leaves only the hangup key.
void writeControl(const TempDir& dir, const nlohmann::json& control)
{
    // Written aside and renamed, so the server never reads half a file.
    dir.write("control.json.tmp", control.dump());
    std::filesystem::rename(dir.file("control.json.tmp"), dir.file("control.json"));
}

}  // namespace

void InfluxPeer::answerAll(int status, const std::string& body, size_t repeat) const
{
    writeControl(dir(), {{"status", status}, {"body", body}, {"repeat", repeat}});
}

void InfluxPeer::hangUp() const
{
    writeControl(dir(), {{"hangup", true}});
}

// An empty object overrides nothing, which cancels an earlier answerAll() or hangUp().
void InfluxPeer::behaveNormally() const
{
    writeControl(dir(), nlohmann::json::object());
}

}  // namespace testsupport
