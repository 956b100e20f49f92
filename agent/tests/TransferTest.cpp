// Project export, import and merge, web files and the firmware update,
// through the running agent with real tar and zip archives.
#include "AgentHarness.h"
#include "Archive.h"
#include "Files.h"
#include "Password.h"
#include "ProjectTransfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using agenttest::AgentClient;
using agenttest::AgentDevice;
using agenttest::kPassword;
using agenttest::shell;

// The dollar sign joins a command code to the password, so "0x20001" + kPw goes out as one
// message. In these tests the preparing requests carry it, except 0x80001; the finishing ones do
// not.
const std::string kPw = std::string("$") + kPassword;

// Returns the member names one per line, sorted, so a comparison does not depend on the order in
// which they were packed. The names go through a list file beside the archive, which therefore
// shares the life of the archive's folder.
std::string listTar(const std::string& archive)
{
    const std::string out = archive + ".list";
    shell("tar -tf '" + archive + "' | sort > '" + out + "'");
    return testsupport::readFile(out);
}

TEST(TransferSteps, InstallMarkerHasNoLeadingZeros)
{
    // A std::tm counts years from 1900 and months from 0, so 124 and 2 stand for 2024 and March.
    // The expected text therefore shows 3 for the month, while the day stays 7, and no field is
    // padded to two digits.
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 2;
    EXPECT_EQ(agent::installMarkerText(t), "2024/3/7-9:5:2_VELDRA_Utility_InstallSuccess");
}

TEST(TransferSteps, ScalingTopicsFollowTheVariableKind)
{
    // The prefix of a key picks the topics. An AO variable gets both topics under
    // Holding_Registers, an AI variable only a publish topic under Input_Registers, and a DI
    // variable keeps its entry with both topics empty. Module 2 stays empty because its first
    // entry has no name, module 3 because no group holds it. Module 4 is listed twice in one group
    // and the first entry, Pump, counts. The lower-case "variablename" of AO-1 is accepted like
    // the usual spelling.
    testsupport::TempDir root;
    const std::string folder = root.path() + "/RTU_Module";
    // A key is looked up group by group: the first group holding it gives
    // its entry, named or not, and a key only a later group holds is found.
    root.write("RTU_Module/Module.json", R"({"RTU": {"1": {"ModuleName": "Boiler"}, "2": {"Other": 1}},
        "List": [{"ModuleName": "Keyless"}],
        "More": {"1": {"ModuleName": "Shadowed"}, "2": {"ModuleName": "Shadowed"}, "4": {"ModuleName": "Pump"},
                 "4": {"ModuleName": "Twice"}}})");
    root.write("RTU_Module/RtuScalingVariable.json", R"({
        "1": {"AO-1": {"variablename": "Temp"}, "AI-7": {"VariableName": "Flow"}, "DI-1": {"VariableName": "Door"}},
        "2": {"AO-1": {"VariableName": "X"}},
        "3": {"AO-1": {"VariableName": "Y"}},
        "4": {"AI-2": {"VariableName": "Speed"}}})");
    // The result is true only when the call made the file. The second call finds it already there,
    // and the third finds no TCP_Module folder, so both give false.
    ASSERT_TRUE(agent::createJsonIfMissing(folder, "RtuScalingToMqttVariable.json"));
    EXPECT_FALSE(agent::createJsonIfMissing(folder, "RtuScalingToMqttVariable.json"));
    EXPECT_FALSE(agent::createJsonIfMissing(root.path() + "/TCP_Module", "TcpScalingToMqttVariable.json"));
    agent::generateScalingToMqtt(folder, "RtuScalingVariable.json", "RtuScalingToMqttVariable.json");

    agent::JsonDocument topics = agent::parseJsonFile(folder + "/RtuScalingToMqttVariable.json");
    ASSERT_TRUE(topics);
    // The order of keys matters here: both trees are printed as compact text and compared as
    // strings, which ignores white space but not order.
    agent::JsonDocument expected(cJSON_Parse(R"({
        "1": {
          "AO-1": {"SubscribeTopic": "/MRTU_No.1_Boiler/Holding_Registers/Scale_Temp/Subscribe",
                   "PublishTopic": "/MRTU_No.1_Boiler/Holding_Registers/Scale_Temp/Publish",
                   "SubscribeQos": 2, "PublishQos": 2, "Retain": false, "TransformMqtt": false},
          "AI-7": {"SubscribeTopic": "", "PublishTopic": "/MRTU_No.1_Boiler/Input_Registers/Scale_Flow/Publish",
                   "SubscribeQos": 2, "PublishQos": 2, "Retain": false, "TransformMqtt": false},
          "DI-1": {"SubscribeTopic": "", "PublishTopic": "",
                   "SubscribeQos": 2, "PublishQos": 2, "Retain": false, "TransformMqtt": false}},
        "2": {},
        "3": {},
        "4": {
          "AI-2": {"SubscribeTopic": "", "PublishTopic": "/MRTU_No.4_Pump/Input_Registers/Scale_Speed/Publish",
                   "SubscribeQos": 2, "PublishQos": 2, "Retain": false, "TransformMqtt": false}}})"),
        cJSON_Delete);
    EXPECT_EQ(agent::printJson(topics.get(), false), agent::printJson(expected.get(), false));

    // A source that does not parse leaves the topic file alone.
    root.write("RTU_Module/RtuScalingVariable.json", "{broken");
    // The topic file is first set to an empty object, so the topics of the first conversion cannot
    // hide a rewrite. If the conversion wrote anything else, the text would no longer be "{}".
    root.write("RTU_Module/RtuScalingToMqttVariable.json", "{}");
    agent::generateScalingToMqtt(folder, "RtuScalingVariable.json", "RtuScalingToMqttVariable.json");
    EXPECT_EQ(testsupport::readFile(folder + "/RtuScalingToMqttVariable.json"), "{}");
}

// Counts the times a file is opened while the counter lives (inotify).
class OpenCounter {
public:
    // The descriptor is non-blocking because opens() reads until nothing is left; a blocking read
    // would hang there once the queue is empty. If inotify cannot be started, fd_ is -1 and
    // watching_ keeps its default of false.
    explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // Closes are watched too, so that successive opens are not merged
        // into one event.
        watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) >= 0;
    }
    // Closing the inotify descriptor also drops its watch, so there is no separate removal.
    ~OpenCounter()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Must be checked before the count is trusted: without a watch opens() gives 0, which would
    // look like a file that was not read at all.
    bool watching() const { return watching_; }
    // Reading takes the events out of the queue, so a second call counts just the opens since the
    // first.
    int opens() const
    {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        ssize_t size;
        // Once the queue is drained the read fails with EAGAIN and returns -1, which ends the
        // loop.
        while ((size = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                count += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                // Events differ in length: a fixed header is followed by len bytes of name. The
                // step has to add both, or the next header would be read from the middle of a
                // name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count;
    }

private:
    int fd_;
    bool watching_ = false;
};

// Module.json is read once per conversion, not once per scaled variable:
// with thousands of variables the import would otherwise hold the command
// server for minutes.
TEST(TransferSteps, ScalingTopicsReadTheModuleFileOnce)
{
    testsupport::TempDir root;
    const std::string folder = root.path() + "/TCP_Module";
    root.write("TCP_Module/Module.json", R"({"TCP": {"1": {"ModuleName": "A"}, "2": {"ModuleName": "B"}}})");
    std::string scaling = "{";
    // Builds three modules of 40 variables, AI-0 to AI-39, so 120 lookups are made. Module 3 has
    // no entry in Module.json, which makes failed lookups part of the count too. The text starts
    // as a single brace, so the size test puts a comma before modules 2 and 3 but not before 1.
    for (const char* module : {"1", "2", "3"}) {
        scaling += std::string(scaling.size() > 1 ? "," : "") + "\"" + module + "\": {";
        for (int i = 0; i < 40; ++i)
            scaling += (i > 0 ? ",\"AI-" : "\"AI-") + std::to_string(i) + "\": {\"VariableName\": \"V\"}";
        scaling += "}";
    }
    root.write("TCP_Module/TcpScalingVariable.json", scaling + "}");

    // The counter has to start after Module.json is written and before the conversion: a watch
    // needs an existing file, and the opens made by the test's own write must not be counted.
    const OpenCounter counter(folder + "/Module.json");
    ASSERT_TRUE(counter.watching());
    // No topic file was made beforehand, so this also shows that the conversion creates its output
    // itself.
    ASSERT_TRUE(agent::generateScalingToMqtt(folder, "TcpScalingVariable.json", "TcpScalingToMqttVariable.json"));
    EXPECT_EQ(counter.opens(), 1);

    agent::JsonDocument topics = agent::parseJsonFile(folder + "/TcpScalingToMqttVariable.json");
    ASSERT_TRUE(topics);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(topics.get(), "2")), 40);
    // The last variable of the second module is looked at, to show that one reading of the module
    // file serves later modules and variables as well.
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(
                     cJSON_GetObjectItem(cJSON_GetObjectItem(topics.get(), "2"), "AI-39"), "PublishTopic")),
        "/MTCP_No.2_B/Input_Registers/Scale_V/Publish");
}

// Each operation is a pair of requests. The code ending in 1 prepares a staging folder, reached
// through /mnt/sftp, and is answered with an ending of 10, or 11 when refused. The test then puts
// its archive there or looks at what is offered. The code ending in 3 finishes and is answered
// with 20, or 21 on failure. For an import that gives 0x40001, 0x40010, 0x40003 and 0x40020.
class Transfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The device's files hold other text than the uploads of the tests, so the content alone
        // tells which side won. The port list mixes key spellings and has Extra members to show
        // which parts of a port are taken over by an import.
        device.write("/app/Web/public/File/AccountSetting.json", "device accounts");
        device.write("/app/Web/public/File/Version.txt", "Version : 1.0\n");
        device.write("/app/Web/public/File/WebSecure.json", R"({"Connection": {"Https": true}})");
        device.write("/app/Web/public/File/Factory/factory.json", "factory");
        device.write("/app/Web/public/File/settings.json", "device settings");
        device.write("/app/Web/public/File/ComPortInterfaceSetting.json", R"({
            "COM1": {"DevicePath": "/dev/ttyS1", "BaudRate": 9600, "Parity": "N", "Extra": "keep1"},
            "COM2": {"devicepath": "/dev/ttyS2", "BaudRate": 9600, "Extra": "keep2"},
            "COM3": {"DevicePath": "/dev/ttyS3", "BaudRate": 9600}})");
        device.write("/app/Web/cgi-bin/run.cgi", "cgi");
        device.write("/app/runtime/project/old.xml", "old");
        // The files are in place before the agent starts, and the client can only be made
        // afterwards because it needs the port of the running agent.
        device.start();
        client = std::make_unique<AgentClient>(device.tcpPort());
    }

    // Packs the folder `tree` of a scratch folder into `archive` with the given tool.
    void pack(const std::string& command, const std::string& tree, const std::string& archive)
    {
        // The star is expanded by the shell inside the tree, so member names start below it,
        // without the tree's own name, and names starting with a dot are left out. The archive
        // path is quoted because one test uses a name with spaces and a semicolon. A failed
        // assertion here returns from this helper only; the test itself goes on.
        ASSERT_TRUE(shell("cd '" + scratch.path() + "/" + tree + "' && " + command + " '" + archive + "' * >/dev/null"));
    }

    // Members are destroyed in reverse order, so the client goes away before the device it is
    // connected to. Keep the client last.
    AgentDevice device;
    testsupport::TempDir scratch;
    std::unique_ptr<AgentClient> client;
};

TEST_F(Transfer, ExportLeavesOutAccountsPasswordAndVersion)
{
    // The reply means that the archive is complete: the listing is taken right after it. The
    // device does have AccountSetting.json and Version.txt, so their absence from the list below
    // is the agent's choice.
    ASSERT_EQ(client->request("0x20001" + kPw), "0x20010");
    const std::string archive = device.path("/mnt/sftp/Project_127.0.0.1_.tar");
    EXPECT_EQ(listTar(archive),
        "File/\nFile/ComPortInterfaceSetting.json\nFile/Factory/\nFile/Factory/factory.json\n"
        "File/WebSecure.json\nFile/settings.json\ncgi-bin/\ncgi-bin/run.cgi\nproject/\nproject/old.xml\n");
    // Once the tar is made, the staged copy of the web files is gone, so the content is not held
    // twice. The finishing request then removes the staging folder and /mnt/sftp as well.
    EXPECT_FALSE(device.exists("/dev/shm/project/File"));
    EXPECT_EQ(client->request("0x20003"), "0x20020");
    EXPECT_FALSE(device.exists("/dev/shm/project"));
    EXPECT_FALSE(device.exists("/mnt/sftp"));
}

TEST_F(Transfer, ImportAppliesTheProjectAndKeepsTheDevicesOwnFiles)
{
    // The first four uploaded files and cgi-bin/other.cgi compete with things that belong to the
    // device: accounts, the password digest, the version, the factory folder and the CGI programs.
    // None of them may arrive.
    scratch.write("up/File/AccountSetting.json", "uploaded accounts");
    scratch.write("up/File/VELDRAUtility", "0000");
    scratch.write("up/File/Version.txt", "Version : 9.9\n");
    scratch.write("up/File/Factory/evil.json", "evil");
    scratch.write("up/File/settings.json", "project settings");
    // Two ports against the device's three leads to a merge. COM1 takes path, rate and parity, but
    // its Extra stays "keep1". For COM2 the key match ignores case: the value becomes /dev/ttyUSB1
    // under the device's spelling "devicepath". StopBits is dropped since the device's COM2 has no
    // such member, and COM3 is left as it was.
    scratch.write("up/File/ComPortInterfaceSetting.json", R"({
        "COM1": {"DevicePath": "/dev/ttyUSB0", "BaudRate": 115200, "Parity": "E", "Extra": "ignored"},
        "COM2": {"DevicePath": "/dev/ttyUSB1", "StopBits": 2}})");
    scratch.write("up/File/IoT_Platform/acl", "user a");
    scratch.write("up/File/IoT_Platform/mosquitto.conf", "port 1883\n");
    scratch.write("up/File/RTU_Module/Module.json", R"({"RTU": {"1": {"ModuleName": "Boiler"}}})");
    scratch.write("up/File/RTU_Module/RtuScalingVariable.json", R"({"1": {"AO-1": {"VariableName": "Temp"}}})");
    scratch.write("up/File/TCP_Module/Module.json", R"({"TCP": {"1": {"ModuleName": "Pump"}}})");
    scratch.write("up/File/TCP_Module/TcpScalingVariable.json", R"({"1": {"AO-1": {"VariableName": "P"}}})");
    // The TCP module brings its own topic file, which must survive unchanged. The RTU module
    // brings none, so its topics are generated from its scaling file during the import.
    scratch.write("up/File/TCP_Module/TcpScalingToMqttVariable.json", "{\"own\": {}}");
    scratch.write("up/project/new.xml", "new");
    scratch.write("up/cgi-bin/other.cgi", "ignored");

    ASSERT_EQ(client->request("0x40001" + kPw), "0x40010");
    // The archive is found whatever it is called. A name with spaces and a semicolon shows that it
    // is not taken apart as shell text on the way to the unpacking.
    pack("tar -cf", "up", device.path("/mnt/sftp/My Project; rm -rf x.tar"));
    EXPECT_EQ(client->request("0x40003"), "0x40020");

    EXPECT_FALSE(device.exists("/app/runtime/project/old.xml"));
    EXPECT_EQ(device.read("/app/runtime/project/new.xml"), "new");
    EXPECT_EQ(device.read("/app/Web/public/File/settings.json"), "project settings");
    EXPECT_EQ(device.read("/app/Web/public/File/AccountSetting.json"), "device accounts");
    // The uploaded file said "0000". The digest of the device's password must still be there, or
    // the next request with that password would no longer match it.
    EXPECT_EQ(device.read("/app/Web/public/File/VELDRAUtility"), agent::passwordDigestHex(kPassword));
    EXPECT_EQ(device.read("/app/Web/public/File/Version.txt"), "Version : 1.0\n");
    EXPECT_FALSE(device.exists("/app/Web/public/File/Factory/evil.json"));
    EXPECT_FALSE(device.exists("/app/Web/cgi-bin/other.cgi"));
    // The upload has no WebSecure.json, so the text found in the Temporary folder is the device's
    // own.
    EXPECT_EQ(device.read("/app/Web/Temporary/File/WebSecure.json"), R"({"Connection": {"Https": true}})");
    // The two broker files travel in the project under File/IoT_Platform and are applied to the
    // broker's folder, where they take effect with the broker's restart.
    EXPECT_EQ(device.read("/app/MQTT/Broker/acl"), "user a");
    EXPECT_EQ(device.read("/app/MQTT/Broker/mosquitto.conf"), "port 1883\n");
    EXPECT_EQ(device.read("/app/Web/public/File/TCP_Module/TcpScalingToMqttVariable.json"), "{\"own\": {}}");
    EXPECT_NE(device.read("/app/Web/public/File/RTU_Module/RtuScalingToMqttVariable.json")
                  .find("/MRTU_No.1_Boiler/Holding_Registers/Scale_Temp/Subscribe"),
        std::string::npos);

    // Three ports on the device, two in the project: the device's list with
    // the project's port parameters.
    agent::JsonDocument ports = agent::parseJsonFile(device.path("/app/Web/public/File/ComPortInterfaceSetting.json"));
    ASSERT_TRUE(ports);
    agent::JsonDocument expected(cJSON_Parse(R"({
        "COM1": {"DevicePath": "/dev/ttyUSB0", "BaudRate": 115200, "Parity": "E", "Extra": "keep1"},
        "COM2": {"devicepath": "/dev/ttyUSB1", "BaudRate": 9600, "Extra": "keep2"},
        "COM3": {"DevicePath": "/dev/ttyS3", "BaudRate": 9600}})"),
        cJSON_Delete);
    EXPECT_EQ(agent::printJson(ports.get(), false), agent::printJson(expected.get(), false));

    // The log is compared whole, so it proves the order of the restarts, that no service is
    // restarted twice and that no other command is logged.
    EXPECT_EQ(device.commandLog(),
        "systemctl restart zq-runtime.service\nsystemctl restart zq-broker.service\n"
        "systemctl restart zq-lumoraService.service\n");
    EXPECT_FALSE(device.exists("/dev/shm/proj_tmp"));
    EXPECT_FALSE(device.exists("/mnt/sftp"));
}

TEST_F(Transfer, ImportWithAsManyPortsTakesTheProjectsFileWhole)
{
    // Three ports on both sides: equal counts mean no merge. The names A, B and C replace COM1 to
    // COM3, and nothing of the device's list remains.
    scratch.write("up/File/ComPortInterfaceSetting.json", R"({"A": {"BaudRate": 1}, "B": {}, "C": {}})");
    scratch.write("up/project/new.xml", "new");
    ASSERT_EQ(client->request("0x40001" + kPw), "0x40010");
    pack("tar -cf", "up", device.path("/mnt/sftp/p.tar"));
    EXPECT_EQ(client->request("0x40003"), "0x40020");
    agent::JsonDocument ports = agent::parseJsonFile(device.path("/app/Web/public/File/ComPortInterfaceSetting.json"));
    ASSERT_TRUE(ports);
    EXPECT_EQ(agent::printJson(ports.get(), false), R"({"A":{"BaudRate":1},"B":{},"C":{}})");
}

// An upload with a project and no web files replaces the project; the web
// folder only gets the device's factory files laid over it.
TEST_F(Transfer, ImportOfAProjectAloneLeavesTheWebFolder)
{
    // Taken before the import and compared whole afterwards, so a lost, changed or additional file
    // in the web folder would show. The one expected difference is factory.json, which is copied
    // from the Factory folder up into the web folder.
    auto web = agenttest::snapshot(device.path("/app/Web/public/File"));
    web["/factory.json"] = "factory";
    scratch.write("up/project/new.xml", "new");
    ASSERT_EQ(client->request("0x40001" + kPw), "0x40010");
    pack("tar -cf", "up", device.path("/mnt/sftp/p.tar"));
    EXPECT_EQ(client->request("0x40003"), "0x40020");
    EXPECT_EQ(agenttest::snapshot(device.path("/app/runtime/project")),
        (std::map<std::string, std::string>{{"/new.xml", "new"}}));
    EXPECT_EQ(agenttest::snapshot(device.path("/app/Web/public/File")), web);
}

TEST_F(Transfer, ImportRefusesArchivesThatLeaveTheirFolder)
{
    ASSERT_EQ(client->request("0x40001" + kPw), "0x40010");
    const std::string archive = device.path("/mnt/sftp/p.tar");
    // Python writes the archive because GNU tar strips leading "../" parts from member names when
    // packing, which would leave nothing to refuse.
    ASSERT_TRUE(shell("/usr/bin/python3 -c \"import tarfile,io\n"
                      "t=tarfile.open('" + archive + "','w')\n"
                      "i=tarfile.TarInfo('../../../escaped.txt'); d=b'x'; i.size=len(d); t.addfile(i,io.BytesIO(d))\n"
                      "t.close()\""));
    EXPECT_EQ(client->request("0x40003"), "0x40021");
    // The old project and the empty command log show that the refusal comes before the project
    // folder is cleared and before a service is restarted.
    EXPECT_EQ(device.read("/app/runtime/project/old.xml"), "old");
    EXPECT_EQ(device.commandLog(), "");
    // The three steps up are followed from both likely depths: from /dev/shm/proj_tmp they end at
    // the device's root, from a folder inside it they end at /dev.
    EXPECT_FALSE(std::filesystem::exists(device.path("/escaped.txt")));
    EXPECT_FALSE(std::filesystem::exists(device.path("/dev/escaped.txt")));

    // A link member is refused as well.
    ASSERT_EQ(client->request("0x20003"), "0x20020");
    // The failed import still held its lock; the 0x20003 just sent releases it, so that a new
    // import can be prepared.
    ASSERT_EQ(client->request("0x40001" + kPw), "0x40010");
    // Without an option to follow links, tar stores "project" as a link to the root folder.
    // Unpacked, it would stand exactly where the import looks for the project.
    ASSERT_TRUE(shell("cd '" + scratch.path() + "' && ln -s / project && tar -cf '" + archive + "' project"));
    EXPECT_EQ(client->request("0x40003"), "0x40021");
    EXPECT_EQ(device.read("/app/runtime/project/old.xml"), "old");
}

// Links planted in the device's folders (as an SFTP client can make them)
// pointing at files and a folder outside; a copy must replace each link
// with a real file or folder and leave the outside alone.
class PlantedLinks : public Transfer {
protected:
    // Each pair names a link and its target, both as device paths. The target "/outside" is the
    // folder itself; any other target is made as a file. The folder that holds a link must already
    // exist, or making the link fails and the helper stops.
    void plant(const std::vector<std::pair<std::string, std::string>>& links)
    {
        device.write("/outside/keep", "outside");
        for (const auto& [link, outside] : links) {
            if (outside != "/outside")
                device.write(outside, "outside");
            // Frees the path first, since symlink refuses an existing name. The removal is not
            // recursive, and a path with nothing at it is no error.
            std::filesystem::remove(device.path(link));
            ASSERT_EQ(::symlink(device.path(outside).c_str(), device.path(link).c_str()), 0) << link;
            planted.push_back(link);
        }
    }

    // Every file made by plant() holds the word "outside", so one loop finds both overwritten
    // files and files newly written through the folder link. The second loop tests the link paths
    // themselves, because is_symlink does not follow them.
    void expectOutsideUntouched()
    {
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(device.path("/outside")))
            EXPECT_EQ(testsupport::readFile(entry.path().string()), "outside") << entry.path();
        for (const std::string& link : planted)
            EXPECT_FALSE(std::filesystem::is_symlink(device.path(link))) << link;
    }

    std::vector<std::string> planted;
};

TEST_F(PlantedLinks, ImportReplacesLinksInTheDevicesFolders)
{
    // The links cover the different copies an import makes: a folder and a file of the web folder,
    // the port list, the Temporary copy of WebSecure.json and a broker file. The linked port list
    // is not JSON, so for it only the disappearance of the link is checked.
    plant({{"/app/Web/public/File/planted", "/outside"},
        {"/app/Web/public/File/settings.json", "/outside/settings.json"},
        {"/app/Web/public/File/ComPortInterfaceSetting.json", "/outside/ports.json"},
        {"/app/Web/Temporary/File/WebSecure.json", "/outside/secure.json"},
        {"/app/MQTT/Broker/acl", "/outside/acl"}});
    scratch.write("up/File/planted/PWNED", "pwned");
    scratch.write("up/File/settings.json", "project settings");
    scratch.write("up/File/ComPortInterfaceSetting.json", R"({"A": {}})");
    scratch.write("up/File/IoT_Platform/acl", "user a");
    scratch.write("up/project/new.xml", "new");
    ASSERT_EQ(client->request("0x40001" + kPw), "0x40010");
    pack("tar -cf", "up", device.path("/mnt/sftp/p.tar"));
    EXPECT_EQ(client->request("0x40003"), "0x40020");
    expectOutsideUntouched();
    EXPECT_FALSE(device.exists("/outside/PWNED"));
    EXPECT_EQ(device.read("/app/Web/public/File/planted/PWNED"), "pwned");
    EXPECT_EQ(device.read("/app/Web/public/File/settings.json"), "project settings");
    EXPECT_EQ(device.read("/app/MQTT/Broker/acl"), "user a");
    EXPECT_EQ(device.read("/app/Web/Temporary/File/WebSecure.json"), R"({"Connection": {"Https": true}})");
}

TEST_F(PlantedLinks, MergeReplacesLinksInTheDevicesFolders)
{
    // Merge archives hold paths from the device's root, so the scratch trees start with app/. The
    // tar replaces the links in the web folder and the zip the one in the project folder, which
    // puts both formats to the test in one merge.
    plant({{"/app/Web/public/File/planted", "/outside"},
        {"/app/Web/public/File/settings.json", "/outside/settings.json"},
        {"/app/runtime/project/old.xml", "/outside/old.xml"}});
    scratch.write("t/app/Web/public/File/planted/PWNED", "pwned");
    scratch.write("t/app/Web/public/File/settings.json", "merged settings");
    scratch.write("z/app/runtime/project/old.xml", "merged project");
    ASSERT_EQ(client->request("0x90001" + kPw), "0x90010");
    pack("tar -cf", "t", device.path("/mnt/sftp/a.tar"));
    pack("zip -qr", "z", device.path("/mnt/sftp/b.zip"));
    EXPECT_EQ(client->request("0x90003"), "0x90020");
    expectOutsideUntouched();
    EXPECT_FALSE(device.exists("/outside/PWNED"));
    EXPECT_EQ(device.read("/app/Web/public/File/planted/PWNED"), "pwned");
    EXPECT_EQ(device.read("/app/Web/public/File/settings.json"), "merged settings");
    EXPECT_EQ(device.read("/app/runtime/project/old.xml"), "merged project");
}

// unzip makes a link of a member whose attributes say so, whichever system
// the archive names as its maker; every such member is refused before
// anything is unpacked, plain members are unpacked.
TEST(ZipArchive, LinkMembersAreRefusedWhateverSystemMadeTheArchive)
{
    testsupport::TempDir dir;
    struct Case {
        const char* maker;  // zip "made by" system: 3 Unix, 2 VMS, 0 MS-DOS
        const char* mode;   // Unix mode in the upper attribute half
        int expected;       // extractArchives' result
    } cases[] = {{"3", "0o120777", 2}, {"2", "0o120777", 2},
                 {"0", "0o120777", 0},  // MS-DOS attributes carry no mode: unpacked as a plain file
                 {"3", "0o100644", 0}};
    for (const Case& c : cases) {
        // Maker and mode are part of both names, so no case finds the output of an earlier one.
        const std::string archive = dir.path() + "/a" + c.maker + c.mode + ".zip";
        const std::string target = dir.path() + "/out" + c.maker + c.mode;
        ASSERT_TRUE(std::filesystem::create_directories(target));
        // The upper 16 bits of the external attributes hold the Unix mode. 0o120777 marks a
        // symbolic link, whose content would be its target, and 0o100644 a regular file.
        ASSERT_TRUE(shell(std::string("/usr/bin/python3 -c \"import zipfile\n") + "z=zipfile.ZipFile('" + archive +
                          "','w'); i=zipfile.ZipInfo('member'); i.create_system=" + c.maker +
                          "; i.external_attr=" + c.mode + "<<16; z.writestr(i,'/etc/passwd'); z.close()\""));
        EXPECT_EQ(agent::extractArchives({{archive, true}}, target), c.expected) << c.maker << " " << c.mode;
        // A refusal must leave no member behind, not even as a plain file, so the member exists
        // exactly when the result is 0.
        EXPECT_EQ(std::filesystem::exists(target + "/member"), c.expected == 0) << c.maker << " " << c.mode;
        EXPECT_FALSE(std::filesystem::is_symlink(target + "/member")) << c.maker << " " << c.mode;
    }
}

TEST_F(Transfer, MergeUnpacksZipAndTarAndRestartsRuntimeAndHost)
{
    scratch.write("z/app/Web/public/File/merged.json", "from zip");
    scratch.write("t/app/runtime/project/merged.xml", "from tar");
    ASSERT_EQ(client->request("0x90001" + kPw), "0x90010");
    pack("zip -qr", "z", device.path("/mnt/sftp/a.zip"));
    pack("tar -cf", "t", device.path("/mnt/sftp/b.tar"));
    // A file that is neither zip nor tar is passed over and does not make the merge fail.
    device.write("/mnt/sftp/notes.txt", "skipped");
    EXPECT_EQ(client->request("0x90003"), "0x90020");
    EXPECT_EQ(device.read("/app/Web/public/File/merged.json"), "from zip");
    EXPECT_EQ(device.read("/app/runtime/project/merged.xml"), "from tar");
    // Unlike an import, a merge lays its files over the project folder without clearing it. The
    // broker is not restarted either, as the log below shows.
    EXPECT_EQ(device.read("/app/runtime/project/old.xml"), "old");
    EXPECT_EQ(device.commandLog(),
        "systemctl restart zq-runtime.service\nsystemctl restart zq-lumoraService.service\n");
    EXPECT_FALSE(device.exists("/dev/shm/merge"));
}

// A merged file replaces the device's one whole and stays its owner's, as
// an overwrite in place would leave it.
TEST_F(Transfer, MergedFilesKeepTheOwnerOfTheFilesTheyReplace)
{
    // Giving a file to another user needs root, so this test fails at once when run without it.
    ASSERT_EQ(::chown(device.path("/app/Web/public/File/settings.json").c_str(), 1234, 2345), 0);
    scratch.write("t/app/Web/public/File/settings.json", "merged settings");
    scratch.write("t/app/Web/public/File/added.json", "added");
    ASSERT_EQ(client->request("0x90001" + kPw), "0x90010");
    pack("tar -cf", "t", device.path("/mnt/sftp/b.tar"));
    EXPECT_EQ(client->request("0x90003"), "0x90020");
    EXPECT_EQ(device.read("/app/Web/public/File/settings.json"), "merged settings");
    struct stat info {};
    ASSERT_EQ(::stat(device.path("/app/Web/public/File/settings.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 2345u);
    ASSERT_EQ(::stat(device.path("/app/Web/public/File/added.json").c_str(), &info), 0);
    // A file with no predecessor has no owner to keep and belongs to the user the agent runs as,
    // which is the user of the test.
    EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(Transfer, WebFilesAreCopiedWholeForDownload)
{
    ASSERT_EQ(client->request("0x80001"), "0x80010");
    // Unlike the export, this copy includes the account file, and the files lie in the folder as
    // they are, not in an archive.
    EXPECT_EQ(device.read("/mnt/sftp/AccountSetting.json"), "device accounts");
    EXPECT_EQ(device.read("/mnt/sftp/Factory/factory.json"), "factory");
    EXPECT_EQ(client->request("0x80003"), "0x80020");
    EXPECT_FALSE(device.exists("/dev/shm/temp"));
    EXPECT_FALSE(device.exists("/mnt/sftp"));
}

// Every staging folder is the agent's own: a link or another user's folder
// planted at its path beforehand is refused and nothing behind it touched.
TEST_F(Transfer, StagingRefusesPlantedLinksAndForeignFolders)
{
    struct Case {
        // The prefix is the common start of an operation's codes: "0x2" with "0001" gives 0x20001.
        // The finishing reply differs because nothing is uploaded here: an import and the Hx3
        // operation fail without a file, a merge of nothing succeeds.
        std::string prefix, folder, finishReply;
        // True where the operation stays locked after its finishing request, so that 0x20003 has
        // to be sent before the next case can be prepared.
        bool finishKeepsLock;
    };
    const std::vector<Case> cases = {
        {"0x2", "/dev/shm/project", "0x20020", false},
        {"0x4", "/dev/shm/proj_tmp", "0x40021", true},
        {"0x9", "/dev/shm/merge", "0x90020", true},
        {"0x8", "/dev/shm/temp", "0x80020", false},
        {"Hx3", "/dev/shm/cert_tmp", "Hx30021", true},
    };
    device.write("/victim/keep", "victim");
    const std::string victim = device.path("/victim");
    // Uses lstat so that a link would show its own mode, not that of its target. The mask keeps
    // the permission and special bits and drops the file type; if nothing is there the result is
    // 0, which matches no expected mode.
    auto modeOf = [&](const std::string& fixed) {
        struct stat info {};
        ::lstat(device.path(fixed).c_str(), &info);
        return info.st_mode & 07777;
    };
    for (const Case& c : cases) {
        const std::string prepare = c.prefix + "0001" + (c.prefix == "0x8" ? "" : kPw);
        // Three rounds on the same path: a link, a folder of another user, then nothing. The last
        // one succeeds, so the two refusals came from what stood there, and a refused request
        // leaves no lock behind.
        ASSERT_EQ(::symlink(victim.c_str(), device.path(c.folder).c_str()), 0);
        EXPECT_EQ(client->request(prepare), c.prefix + "0011") << c.folder;
        std::filesystem::remove(device.path(c.folder));

        std::filesystem::create_directory(device.path(c.folder));
        // The folder is an ordinary one apart from its owner, which is therefore what the refusal
        // rests on. Changing the owner needs root.
        ASSERT_EQ(::chown(device.path(c.folder).c_str(), 65534, 65534), 0);
        EXPECT_EQ(client->request(prepare), c.prefix + "0011") << c.folder;
        std::filesystem::remove(device.path(c.folder));

        EXPECT_EQ(client->request(prepare), c.prefix + "0010") << c.folder;
        EXPECT_EQ(modeOf(c.folder), 0700u) << c.folder;
        EXPECT_EQ(client->request(c.prefix + "0003"), c.finishReply) << c.folder;
        EXPECT_FALSE(device.exists(c.folder)) << c.folder;
        if (c.finishKeepsLock) {
            EXPECT_EQ(client->request("0x20003"), "0x20020");
        }
    }
    EXPECT_EQ(std::filesystem::directory_iterator(victim)->path().filename(), "keep");
    EXPECT_EQ(device.read("/victim/keep"), "victim");
    EXPECT_EQ(device.read("/app/runtime/project/old.xml"), "old");

    // The update folder is made afresh: a link there is removed, not followed.
    ASSERT_EQ(::symlink(victim.c_str(), device.path("/mnt/update").c_str()), 0);
    EXPECT_EQ(client->request("0x10001" + kPw), "0x10010");
    EXPECT_EQ(modeOf("/mnt/update"), 0700u);
    EXPECT_EQ(device.read("/victim/keep"), "victim");
}

// Set-user-ID and set-group-ID bits of archive members are never restored,
// neither in the device's folders nor where an archive is unpacked.
TEST_F(Transfer, ExtractionDropsSetIdBits)
{
    // The mode is set after writing, since a new file would not have these bits. In 04755 the
    // leading 4 is set-user-ID, in 02755 the 2 is set-group-ID, and 06755 has both.
    auto executable = [&](const std::string& tree, mode_t mode) {
        scratch.write(tree, "#!/bin/sh\n");
        ASSERT_EQ(::chmod(scratch.file(tree).c_str(), mode), 0);
    };
    executable("up/project/tool", 04755);
    executable("up/File/setgid", 02755);
    ASSERT_EQ(client->request("0x40001" + kPw), "0x40010");
    pack("tar -cf", "up", device.path("/mnt/sftp/p.tar"));
    EXPECT_EQ(client->request("0x40003"), "0x40020");
    // Releases the lock that the import keeps even after success, so that the merge can be
    // prepared.
    EXPECT_EQ(client->request("0x20003"), "0x20020");

    executable("t/app/runtime/project/merged", 06755);
    executable("z/app/Web/public/File/zipped", 04755);
    ASSERT_EQ(client->request("0x90001" + kPw), "0x90010");
    pack("tar -cf", "t", device.path("/mnt/sftp/a.tar"));
    pack("zip -qr", "z", device.path("/mnt/sftp/b.zip"));
    EXPECT_EQ(client->request("0x90003"), "0x90020");

    for (const char* fixed : {"/app/runtime/project/tool", "/app/Web/public/File/setgid",
             "/app/runtime/project/merged", "/app/Web/public/File/zipped"}) {
        struct stat info {};
        ASSERT_EQ(::stat(device.path(fixed).c_str(), &info), 0) << fixed;
        EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u) << fixed;
        // The owner's execute bit has to survive. This shows that just the special bits are
        // dropped, not the whole mode replaced by a default.
        EXPECT_NE(info.st_mode & S_IXUSR, 0u) << fixed;
    }
}

// Archives that would unpack to more than the cap, or than they list, are
// refused before anything is written: nothing reaches the web folder.
TEST_F(Transfer, OversizedArchivesAreRefusedBeforeAnythingIsWritten)
{
    scratch.write("big/app/Web/public/File/first.txt", "first");
    // The file is sparse and takes almost no disk space. With -S tar stores the hole as a hole, so
    // the archive stays tiny while it lists 1.5 GiB; the listed size is what is refused.
    ASSERT_TRUE(shell("truncate -s 1536M '" + scratch.file("big/app/Web/public/File/huge.bin") + "'"));
    ASSERT_EQ(client->request("0x90001" + kPw), "0x90010");
    pack("tar -cSf", "big", device.path("/mnt/sftp/big.tar"));
    EXPECT_EQ(client->request("0x90003"), "0x90021");
    EXPECT_FALSE(device.exists("/app/Web/public/File/first.txt"));
    EXPECT_FALSE(device.exists("/app/Web/public/File/huge.bin"));
    EXPECT_EQ(client->request("0x20003"), "0x20020");

    // A zip whose member expands to 10 MiB but is listed at 100 bytes.
    ASSERT_TRUE(shell("mkdir -p '" + scratch.file("lie/app/Web/public/File") + "' && head -c 10485760 /dev/zero > '" +
        scratch.file("lie/app/Web/public/File/bomb.bin") + "'"));
    ASSERT_EQ(client->request("0x90001" + kPw), "0x90010");
    const std::string zip = device.path("/mnt/sftp/lie.zip");
    pack("zip -qr", "lie", zip);
    // The signature bytes pass through three readers: C++ turns four backslashes into two, the
    // shell's double quotes turn those into one, and Python reads the rest as a byte value.
    ASSERT_TRUE(shell("/usr/bin/python3 -c \"import struct\n"
                      "b=bytearray(open('" + zip + "','rb').read())\n"
                      "struct.pack_into('<I',b,22,100)\n"
                      "c=b.find(b'PK\\\\x01\\\\x02'); struct.pack_into('<I',b,c+24,100)\n"
                      "open('" + zip + "','wb').write(b)\""));
    EXPECT_EQ(client->request("0x90003"), "0x90021");
    EXPECT_FALSE(device.exists("/app/Web/public/File/bomb.bin"));
}

// The listed size must fit the free space where the archive is unpacked and
// where its content goes.
TEST(TransferLimits, ArchiveLargerThanTheFreeSpaceIsRefused)
{
    if (!AgentDevice::canMakeSmallFileSystems())
        GTEST_SKIP() << "no private mount namespace can be made here (not root, or inside a chroot)";
    testsupport::TempDir scratch;
    scratch.write("t/app/Web/public/File/first.txt", "first");
    scratch.write("t/app/runtime/project/plan.xml", "plan");
    ASSERT_TRUE(shell("truncate -s 8M '" + scratch.file("t/app/runtime/project/large.bin") + "'"));
    // The 4 MiB limit is put once on the folder where the archive is unpacked and once on the
    // folder its content goes to, so each check is met alone. The 8 MiB file is sparse, so the
    // archive itself still fits.
    for (const char* small : {"/dev/shm", "/app/runtime/project"}) {
        AgentDevice device;
        device.startWithSmallFileSystem(small, "4m");
        AgentClient client(device.tcpPort());
        ASSERT_EQ(client.request("0x90001" + kPw), "0x90010") << small;
        // The small file system is mounted for the agent alone, so the archive has to be written
        // through the agent's view. The plain device path would lead to the folder beneath the
        // mount.
        ASSERT_TRUE(shell("cd '" + scratch.file("t") + "' && tar -cSf '" + device.agentView("/dev/shm/merge/t.tar") +
            "' app"));
        EXPECT_EQ(client.request("0x90003"), "0x90021") << small;
        EXPECT_FALSE(device.exists("/app/Web/public/File/first.txt")) << small;
        EXPECT_FALSE(std::filesystem::exists(device.agentView("/app/runtime/project/plan.xml"))) << small;
    }
}

// A copy for download that does not fit the staging folder is refused, not
// offered cut short, and not left taking the memory.
TEST(TransferLimits, DownloadsThatDoNotFitAreRefused)
{
    if (!AgentDevice::canMakeSmallFileSystems())
        GTEST_SKIP() << "no private mount namespace can be made here (not root, or inside a chroot)";
    AgentDevice device;
    device.write("/app/Web/public/File/a.json", "settings");
    // The 2 MiB file cannot fit in 1 MiB, while a.json can. A copy that just stopped when full
    // would leave a.json behind, which the empty snapshot at the end rules out.
    ASSERT_TRUE(shell("head -c 2097152 /dev/urandom > '" + device.path("/app/Web/public/File/b.bin") + "'"));
    device.write("/app/runtime/project/old.xml", "old");
    device.startWithSmallFileSystem("/dev/shm", "1m");
    AgentClient client(device.tcpPort());
    EXPECT_EQ(client.request("0x80001"), "0x80011");
    // The export is prepared straight after the refused download, so the refusal must also have
    // given up its lock.
    EXPECT_EQ(client.request("0x20001" + kPw), "0x20011");
    EXPECT_FALSE(device.exists("/mnt/sftp"));
    EXPECT_TRUE(agenttest::snapshot(device.agentView("/dev/shm")).empty());
}

class FirmwareUpdate : public Transfer {
protected:
    void addEepromTools()
    {
        for (const char* tool : {"eeprom_init", "eeprom_write", "eeprom_fini"}) {
            const std::string fixed = std::string("/app/Eeprom/") + tool;
            // With no arguments the space before them is still written, which is why the expected
            // log has lines such as "eeprom_init " with a space at the end.
            device.write(fixed, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$GATEWAY_ROOT/commands.log\"\n");
            ::chmod(device.path(fixed).c_str(), 0755);
        }
    }
    // Call it after the update has been prepared, since the folder must exist by then. Whatever
    // else the test has put into the scratch folder u is packed along with the script.
    void uploadUpdate(const std::string& folder, const std::string& script)
    {
        scratch.write("u/command_utility.sh", script);
        pack("tar -cf", "u", device.path(folder + "/zq-arm64-2.1.tar"));
    }
};

TEST_F(FirmwareUpdate, SuccessWritesTheMarkerAndRebootsLater)
{
    addEepromTools();
    ASSERT_EQ(client->request("0x10001" + kPw), "0x10010");
    // The script sees the modes as unpacked: no set-user-ID bit.
    scratch.write("u/tool", "");
    ASSERT_EQ(::chmod(scratch.file("u/tool").c_str(), 04755), 0);
    // The script logs its first argument, which must be the update folder, and looks up "tool" by
    // a relative name, so it has to be run from the folder it was unpacked in. The expected 755 is
    // the packed 04755 without its leading bit.
    uploadUpdate("/mnt/sftp", "echo \"update $1 $(stat -c %a tool)\" >> \"$GATEWAY_ROOT/commands.log\"\n");
    EXPECT_EQ(client->request("0x10003"), "0x10020");
    const std::string log = device.commandLog();
    // Searching backwards from position 0 tests whether the log starts with this text. The EEPROM
    // is written in two rounds: the first write logs no text after its name, the second carries
    // the marker.
    EXPECT_EQ(log.rfind("update " + device.path("/mnt/update") + " 755\neeprom_init \neeprom_write \neeprom_fini \n"
                  "eeprom_init \neeprom_write ", 0), 0u) << log;
    // The date at the front of the marker comes from the clock, so only its fixed end is compared,
    // together with the closing call that must follow it.
    EXPECT_NE(log.find("_VELDRA_Utility_InstallSuccess\neeprom_fini \n"), std::string::npos) << log;
    EXPECT_FALSE(device.exists("/mnt/update"));
    // The reboot is not part of the reply: it comes later, so that the client can still receive
    // its answer, and the test has to wait for it.
    EXPECT_TRUE(testsupport::waitFor([&] { return device.commandLog().find("reboot -f\n") != std::string::npos; },
        std::chrono::seconds(60)));
}

TEST_F(FirmwareUpdate, NandDeviceStagesOnTheMountedSdCardAndFailureStillReboots)
{
    addEepromTools();
    // The presence of this device node is what makes the agent mount the SD card and stage the
    // update there.
    device.write("/dev/ubi0_0", "");
    ASSERT_EQ(client->request("0x10001" + kPw), "0x10010");
    EXPECT_EQ(device.commandLog(), "mount /dev/mmcblk0p1 " + device.path("/mnt/SD") + "\n");
    // The upload path is a link to the staging folder on the card, so a client uses the same
    // /mnt/sftp on both kinds of device.
    EXPECT_EQ(std::filesystem::read_symlink(device.path("/mnt/sftp")).string(), device.path("/mnt/SD/update"));
    // Any exit status other than 0 counts as a failed installation; 3 is an example.
    uploadUpdate("/mnt/SD/update", "exit 3\n");
    EXPECT_EQ(client->request("0x10003"), "0x10021");
    EXPECT_FALSE(device.exists("/mnt/SD/update"));
    EXPECT_TRUE(testsupport::waitFor([&] { return device.commandLog().find("reboot -f\n") != std::string::npos; },
        std::chrono::seconds(60)));
    // Looked at only after the reboot was logged, so a late marker would be seen. The tools are
    // installed, so their absence from the log means that a failed update records no success.
    EXPECT_EQ(device.commandLog().find("eeprom"), std::string::npos);
}

}  // namespace
