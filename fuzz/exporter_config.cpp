// The exporters' configuration files: a module folder's Module.json,
// variable file and scaling file, one mapping file and one connection file
// (five parts of the input, cut at NUL bytes). The mapping text is written
// under every exporter's mapping name and the connection text under every
// exporter's connection name; then the InfluxDB and PostgreSQL readers and
// the legacy MySQL and MS SQL reader load the tree as their plug-ins do.
#include "FuzzSupport.h"

#include "exporter_config/InfluxConfig.h"
#include "exporter_config/PostgreSQLConfig.h"
#include "legacy/DatabaseJson.h"

#include <cstdlib>

static fuzz::Workspace workspace("exporter");

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ::setenv("RemoteDatabaseFileRootDirectory", workspace.path().c_str(), 1);
    ::unsetenv("MySQLClientFileRootDirectory");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> parts = fuzz::splitParts(data, size, 5);
    workspace.write("RTU_Module/Module.json", parts[0]);
    workspace.write("RTU_Module/RtuVariable.json", parts[1]);
    workspace.write("RTU_Module/RtuScalingVariable.json", parts[2]);
    for (const char* mapping : {"RtuMirelleVariable.json", "RtuGandryVariable.json",
                                "RtuFerrunConnectionVariable.json", "RtuDalvrenVariable.json"})
        workspace.write(std::string("RTU_Module/") + mapping, parts[3]);
    for (const char* connection : {"InfluxDBConnection.json", "PostgreSQLConnection.json", "MysqlConnection.json",
                                   "MsSqlConnection.json"})
        workspace.write(std::string("IoT_Platform/") + connection, parts[4]);

    exporter::InfluxConfig influx;
    influx.LoadFromPath(workspace.path());
    influx.ParseConnectionsFromLoaded();
    influx.BuildPointsByConnection();

    exporter::PostgreSQLConfig postgres;
    postgres.LoadFromPath(workspace.path());
    postgres.ParseConnectionsFromLoaded();
    postgres.BuildPointsByConnection();
    postgres.ParseGlobalMappings(postgres.GetRtu().mapping, postgres.GetTcp().mapping, postgres.GetMqtt().mapping);

    for (legacy::LegacyExporter kind : {legacy::LegacyExporter::MySql, legacy::LegacyExporter::MsSql})
        legacy::DatabaseJson(kind).GetAllNeedMonitorData();
    return 0;
}
