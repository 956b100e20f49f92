/*
 * Points the ODBC driver manager at the fake driver and talks to that driver through files in one
 * folder. The constructor registers the driver and sets the environment, so it must run before the
 * first connection. Tests then steer the driver through control.json and read back log.jsonl and
 * state.json, which are parsed afresh on each call.
 */
#include "testsupport/FakeMssqlServer.h"

#include <cstdlib>
#include <fstream>

namespace testsupport {

namespace {

// A missing or malformed file counts as {}, so the state can be queried before the driver has
// written any.
nlohmann::json readObject(const std::string& path) {
    std::ifstream in(path);
    auto value = nlohmann::json::parse(in, nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
}

}  // namespace

FakeMssqlServer::FakeMssqlServer() {
    // The section name is the driver name that connection strings must use.
    dir_.write("odbcinst.ini", "[MSSQL]\nDescription=test driver\nDriver=" FAKE_MSSQL_ODBC_PATH "\n");
    // Overwrites existing values, so the latest instance wins.
    for (const auto& [key, value] : environment()) setenv(key.c_str(), value.c_str(), 1);
}

std::map<std::string, std::string> FakeMssqlServer::environment() const {
    return {{"ODBCSYSINI", dir_.path()}, {"ODBCINSTINI", "odbcinst.ini"}, {"FAKE_MSSQL_DIR", dir_.path()}};
}

// Replaces all earlier settings; an empty object clears them.
void FakeMssqlServer::setControl(const nlohmann::json& control) { dir_.write("control.json", control.dump()); }

std::vector<nlohmann::json> FakeMssqlServer::log() const {
    std::vector<nlohmann::json> events;
    std::ifstream in(dir_.file("log.jsonl"));
    for (std::string line; std::getline(in, line);) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        // Lines that do not parse are skipped.
        if (!event.is_discarded()) events.push_back(event);
    }
    return events;
}

std::vector<nlohmann::json> FakeMssqlServer::statements() const {
    std::vector<nlohmann::json> out;
    for (auto& event : log())
        if (event.value("event", "") == "exec") out.push_back(event);
    return out;
}

nlohmann::json FakeMssqlServer::rows(const std::string& database, const std::string& table) const {
    auto state = readObject(dir_.file("state.json"));
    auto ptr = nlohmann::json::json_pointer("/databases/" + database + "/" + table + "/rows");
    // An unknown database or table gives an empty array.
    return state.contains(ptr) ? state[ptr] : nlohmann::json::array();
}

void FakeMssqlServer::createDatabase(const std::string& name) {
    auto state = readObject(dir_.file("state.json"));
    // An existing database of that name loses its tables; the others stay.
    state["databases"][name] = nlohmann::json::object();
    dir_.write("state.json", state.dump());
}

}  // namespace testsupport
