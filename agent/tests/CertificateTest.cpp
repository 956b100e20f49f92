// Certificate status and installation: certificates made with openssl at
// test time, archives with tar, the status and install commands through the
// running agent.
#include "AgentHarness.h"
#include "Certificates.h"
#include "DeviceIdentity.h"
#include "Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using agenttest::AgentClient;
using agenttest::AgentDevice;
using agenttest::kPassword;
using agenttest::shell;

const std::string kPw = std::string("$") + kPassword;

std::tm tmOf(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(CertificateTime, Asn1TextsAndDayCounting)
{
    struct Case {
        const char* text;
        bool valid;
        long long epoch;
    };
    const Case cases[] = {
        {"491231235959Z", true, 2524607999LL},
        {"700101000000Z", true, 0},
        {"20240229120000Z", true, 1709208000LL},
        {"691231235959Z", true, 3155759999LL},
        {"701301000000Z", false, 0},
        {"700132000000Z", false, 0},
        {"700101240000Z", false, 0},
        {"7001010000Z", false, 0},
    };
    for (const Case& c : cases) {
        std::tm t{};
        EXPECT_EQ(agent::asn1TextToTm(c.text, t), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(agent::utcToEpochSeconds(t), c.epoch) << c.text;
        }
    }
    EXPECT_TRUE(agent::isLeapYear(2000));
    EXPECT_FALSE(agent::isLeapYear(1900));

    const std::tm now = tmOf(2026, 12, 31, 23, 59, 59);
    EXPECT_EQ(agent::daysBetween(now, tmOf(2027, 1, 1, 0, 0, 0)), 1);  // one second left
    EXPECT_EQ(agent::daysBetween(now, tmOf(2027, 1, 30, 23, 59, 59)), 30);
    EXPECT_EQ(agent::daysBetween(now, tmOf(2026, 1, 1, 0, 0, 0)), 0);  // expired
    EXPECT_EQ(agent::daysBetween(now, std::tm{}), 0);                 // unreadable
}

class Certificates : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* folder : {"HTTPS/key", "HTTPS/certs", "OPCUA/pkiserver/own/private",
                 "OPCUA/pkiserver/own/certs", "MQTT/broker/private", "MQTT/broker/certs", "MQTT/client/private",
                 "MQTT/client/certs", "MQTT/trusted"})
            std::filesystem::create_directories(device.path(std::string("/app/Certificates/") + folder));
        device.start();
    }

    // A self-signed certificate valid for `days`, in PEM, or DER when the
    // name ends in ".der".
    void makeCertificate(const std::string& fixedPath, int days)
    {
        std::filesystem::create_directories(std::filesystem::path(device.path(fixedPath)).parent_path());
        const std::string pem = scratch.file("made.pem");
        ASSERT_TRUE(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
            scratch.file("made.key") + "' -out '" + pem + "' -days " + std::to_string(days) +
            " -subj /CN=test 2>/dev/null"));
        const bool der = fixedPath.size() > 4 && fixedPath.substr(fixedPath.size() - 4) == ".der";
        ASSERT_TRUE(shell("openssl x509 -in '" + pem + "' -outform " + (der ? "der" : "pem") + " -out '" +
            device.path(fixedPath) + "'"));
    }

    // Packs the scratch folder `tree` into the staged upload.
    void upload(const std::string& tree)
    {
        ASSERT_TRUE(shell("cd '" + scratch.path() + "/" + tree + "' && tar -cf '" +
            device.path("/mnt/sftp/certs.tar") + "' *"));
    }

    std::string installWith(const std::string& prefix, const std::string& tree)
    {
        const std::string staged = client().request(prefix + "0001" + kPw);
        if (staged.rfind(prefix + "0010", 0) != 0)
            return "stage: " + staged;
        upload(tree);
        return client().request(prefix + "0003");
    }

    AgentClient& client()
    {
        if (!client_)
            client_ = std::make_unique<AgentClient>(device.tcpPort());
        return *client_;
    }

    AgentDevice device;
    testsupport::TempDir scratch;
    std::unique_ptr<AgentClient> client_;
};

TEST_F(Certificates, ConfigurationStatusReadsTheServicesSettings)
{
    device.write("/app/Web/public/File/WebSecure.json", R"({"connection": {"HTTPS": true}})");
    device.write("/app/MQTT/Broker/mosquitto.conf", "#certfile /a.crt\nkeyfile /b.key\n");
    device.write("/app/runtime/project/plugin/server/MQTTService.xml",
        "<MQTTService><MQTTServiceTask><Broker><IP><![CDATA[]]>10.0.0.1</IP><Port><!-- c -->1883</Port></Broker>"
        "</MQTTServiceTask></MQTTService>");
    EXPECT_EQ(client().request("0xA0001" + kPw),
        "0xA0010##{\n\t\"310\":\t[1, 1],\n\t\"311\":\t[1, 1],\n\t\"313\":\t[1, 1],\n\t\"314\":\t[1, 1]\n}");

    device.write("/app/Web/public/File/WebSecure.json", R"({"Connection": {"Https": "true"}})");
    device.write("/app/MQTT/Broker/mosquitto.conf", "certfile /a.crt # old\n");
    device.write("/app/runtime/project/plugin/server/MQTTService.xml",
        "<MQTTService><MQTTServiceTask><Broker><IP>10.0.0.1</IP><Port/></Broker></MQTTServiceTask></MQTTService>");
    EXPECT_EQ(client().request("0xA0001" + kPw),
        "0xA0010##{\n\t\"310\":\t[0, 0],\n\t\"311\":\t[1, 1],\n\t\"313\":\t[1, 0],\n\t\"314\":\t[0, 0]\n}");
    EXPECT_EQ(client().request("0xA0001$x"), "0xA0012");
}

TEST_F(Certificates, ExpiryStatusCountsCertificatesAndKeepsTheFewestDays)
{
    device.write("/app/Web/public/File/WebSecure.json", R"({"Connection": {"Https": true}})");
    makeCertificate("/app/Certificates/HTTPS/certs/long.crt", 400);
    makeCertificate("/app/Certificates/HTTPS/certs/short.pem", 12);
    device.write("/app/Certificates/HTTPS/certs/upper.CRT", "not counted");
    device.write("/app/Certificates/HTTPS/certs/nodot", "not counted");
    makeCertificate("/app/Certificates/OPCUA/pkiserver/own/certs/server.der", 400);
    device.write("/app/Certificates/MQTT/broker/certs/key.pem", "-----BEGIN PRIVATE KEY-----\n");
    // Broker TLS half configured and no client TLS: no "315".
    device.write("/app/MQTT/Broker/mosquitto.conf", "# certfile x\nkeyfile y\n");
    EXPECT_EQ(client().request("ExHUM01"),
        R"(ExHUM10##{"310":[1,12,2],"311":[1,31,1],"313":[0,0,1],"314":[0,0,0]})");

    // Client TLS named in both plug-ins (empty elements count) adds the CA slot.
    device.write("/app/runtime/project/plugin/server/MQTTService.xml",
        "<MQTTService><MQTTServiceTask><Broker><CertFile/><KeyFile></KeyFile></Broker></MQTTServiceTask></MQTTService>");
    device.write("/app/runtime/project/plugin/driver/MQTT.dri", "<MQTT><CertFile>c</CertFile><KeyFile>k</KeyFile></MQTT>");
    makeCertificate("/app/Certificates/MQTT/trusted/VELDRAUtilityCA.crt", 30);
    EXPECT_EQ(client().request("ExHUM01"),
        R"(ExHUM10##{"310":[1,12,2],"311":[1,31,1],"313":[0,0,1],"314":[1,0,0],"315":[1,31,1]})");

    std::filesystem::remove(device.path("/app/Certificates/MQTT/trusted/VELDRAUtilityCA.crt"));
    makeCertificate("/app/Certificates/MQTT/trusted/VELDRAUtilityCA.crt", 29);
    const agent::SlotStatus ca = agent::caSlotStatus(device.path("/app/Certificates/MQTT/trusted"));
    EXPECT_EQ(ca.inUse, 1);
    EXPECT_EQ(ca.daysLeft, 29);

    std::filesystem::rename(device.path("/app/Certificates/MQTT/trusted/VELDRAUtilityCA.crt"),
        device.path("/app/Certificates/MQTT/trusted/VELDRAUtilityCA.pem"));
    EXPECT_EQ(agent::caSlotStatus(device.path("/app/Certificates/MQTT/trusted")).inUse, 0);
}

TEST_F(Certificates, HttpsInstallReplacesFilesAndNamesThemInWebSecure)
{
    device.write("/app/Web/public/File/WebSecure.json", R"({"Connection": {"Https": true, "cert": "old.crt", "key": "old.key"}})");
    device.write("/app/Certificates/HTTPS/certs/old.crt", "old");
    device.write("/app/Certificates/HTTPS/key/old.key", "old");
    scratch.write("h/server.key", "KEY");
    scratch.write("h/server.crt", "CERT");
    EXPECT_EQ(installWith("Hx3", "h"), "Hx30020");
    EXPECT_EQ(device.read("/app/Certificates/HTTPS/key/server.key"), "KEY");
    EXPECT_EQ(device.read("/app/Certificates/HTTPS/certs/server.crt"), "CERT");
    EXPECT_FALSE(device.exists("/app/Certificates/HTTPS/certs/old.crt"));
    EXPECT_FALSE(device.exists("/app/Certificates/HTTPS/key/old.key"));
    agent::JsonDocument secure = agent::parseJsonFile(device.path("/app/Web/public/File/WebSecure.json"));
    ASSERT_TRUE(secure);
    EXPECT_EQ(agent::printJson(secure.get(), false),
        R"({"Connection":{"Https":true,"cert":"server.crt","key":"server.key"}})");
    EXPECT_EQ(device.commandLog(), "systemctl stop zq-web.service\nsystemctl start zq-web.service\n");
    EXPECT_FALSE(device.exists("/dev/shm/cert_tmp"));
    EXPECT_FALSE(device.exists("/mnt/sftp"));
}

// The key folder is emptied before each key: of two keys in one archive
// only the last one (in name order) is installed, and WebSecure.json names it.
TEST_F(Certificates, TwoKeysInOneArchiveLeaveOnlyTheLast)
{
    device.write("/app/Web/public/File/WebSecure.json", R"({"Connection": {"cert": "old.crt", "key": "old.key"}})");
    device.write("/app/Certificates/HTTPS/key/old.key", "old");
    scratch.write("two/a.key", "A");
    scratch.write("two/b.key", "B");
    scratch.write("two/s.crt", "C");
    EXPECT_EQ(installWith("Hx3", "two"), "Hx30020");
    EXPECT_EQ(agenttest::snapshot(device.path("/app/Certificates/HTTPS/key")),
        (std::map<std::string, std::string>{{"/b.key", "B"}}));
    EXPECT_EQ(device.read("/app/Web/public/File/WebSecure.json"),
        "{\n\t\"Connection\":\t{\n\t\t\"cert\":\t\"s.crt\",\n\t\t\"key\":\t\"b.key\"\n\t}\n}");
}

TEST_F(Certificates, InstallFailuresGiveTheirResultCodes)
{
    // Nothing of a failed installation is kept.
    device.write("/app/Certificates/HTTPS/certs/old.crt", "OLD");
    scratch.write("nokey/server.crt", "CERT");
    EXPECT_EQ(installWith("Hx3", "nokey"), "Hx30021");
    EXPECT_EQ(device.read("/app/Certificates/HTTPS/certs/old.crt"), "OLD");
    EXPECT_FALSE(device.exists("/app/Certificates/HTTPS/certs/server.crt"));

    scratch.write("empty/server.key", "");
    scratch.write("empty/server.crt", "CERT");
    EXPECT_EQ(installWith("Hx3", "empty"), "Hx30021");

    ASSERT_EQ(client().request("Hx30001" + kPw), "Hx30010");
    device.write("/mnt/sftp/fake.tar", "this is not an archive");
    EXPECT_EQ(client().request("Hx30003"), "Hx30022");

    ASSERT_EQ(client().request("Mx40001" + kPw), "Mx40010");
    EXPECT_EQ(client().request("Mx40003"), "Mx40021");  // no archive

    scratch.write("noca/client.key", "K");
    scratch.write("noca/client.crt", "C");
    EXPECT_EQ(installWith("Mx4", "noca"), "Mx40022");
    EXPECT_EQ(device.commandLog(), "");
}

TEST_F(Certificates, MqttClientInstallTakesNamesWithCaForTheAuthority)
{
    device.write("/app/Certificates/MQTT/client/certs/other.crt", "stays");
    // A link where the authority goes is replaced, not written through.
    device.write("/outside/ca.crt", "outside");
    ASSERT_EQ(::symlink(device.path("/outside/ca.crt").c_str(),
                  device.path("/app/Certificates/MQTT/trusted/VELDRAUtilityCA.crt").c_str()), 0);
    scratch.write("c/client.key", "K");
    scratch.write("c/client.crt", "C");
    scratch.write("c/local.crt", "A");  // "ca" in the name: the authority
    EXPECT_EQ(installWith("Mx4", "c"), "Mx40020");
    EXPECT_EQ(device.read("/app/Certificates/MQTT/client/private/client.key"), "K");
    EXPECT_EQ(device.read("/app/Certificates/MQTT/client/certs/client.crt"), "C");
    EXPECT_EQ(device.read("/app/Certificates/MQTT/client/certs/other.crt"), "stays");
    EXPECT_EQ(device.read("/app/Certificates/MQTT/trusted/VELDRAUtilityCA.crt"), "A");
    EXPECT_FALSE(std::filesystem::is_symlink(device.path("/app/Certificates/MQTT/trusted/VELDRAUtilityCA.crt")));
    EXPECT_EQ(device.read("/outside/ca.crt"), "outside");
    EXPECT_EQ(device.commandLog(),
        "systemctl stop zq-runtime.service\nsystemctl stop zq-lumoraService.service\n"
        "systemctl start zq-runtime.service\nsystemctl start zq-lumoraService.service\n");
}

TEST_F(Certificates, BrokerInstallRewritesOnlyActiveTlsLines)
{
    device.write("/app/MQTT/Broker/mosquitto.conf",
        "port 8883\n#certfile /old/commented.crt\ncertfile /old/server.crt\nkeyfile /old/server.key # note\n");
    scratch.write("b/broker.key", "K");
    scratch.write("b/broker.pem", "C");
    EXPECT_EQ(installWith("Mx3", "b"), "Mx30020");
    EXPECT_EQ(device.read("/app/MQTT/Broker/mosquitto.conf"),
        "port 8883\n#certfile /old/commented.crt\ncertfile /app/Certificates/MQTT/broker/certs/broker.pem\n"
        "keyfile /app/Certificates/MQTT/broker/private/broker.key\n");
    EXPECT_EQ(device.commandLog(), "systemctl stop zq-broker.service\nsystemctl start zq-broker.service\n");

    // Nothing to replace: the file stays as it is and the broker restarts.
    device.write("/app/MQTT/Broker/mosquitto.conf", "port 1883");
    EXPECT_EQ(installWith("Mx3", "b"), "Mx30020");
    EXPECT_EQ(device.read("/app/MQTT/Broker/mosquitto.conf"), "port 1883");
}

TEST_F(Certificates, OpcUaPrepareNamesTheServerAndInstallSplitsPemAndDer)
{
    device.write("/app/runtime/project/plugin/server/UAServerConfig.xml",
        "<OpcServerConfig><UaServerConfig><ServerName>@[NodeName]/Server\n</ServerName></UaServerConfig></OpcServerConfig>");
    EXPECT_EQ(client().request("Ux30001" + kPw), "Ux30010##" + agent::readHostName() + "/Server");
    // The whole text of the element, however a comment or CDATA splits it.
    device.write("/app/runtime/project/plugin/server/UAServerConfig.xml",
        "<OpcServerConfig><UaServerConfig><ServerName>@[Node<!-- c -->Name]<![CDATA[/Ser]]>ver</ServerName>"
        "</UaServerConfig></OpcServerConfig>");
    EXPECT_EQ(client().request("Ux30001" + kPw), "Ux30010##" + agent::readHostName() + "/Server");
    // A reference to NUL is not well-formed XML: the file gives no name, as
    // a malformed one does, rather than the name cut at the NUL.
    device.write("/app/runtime/project/plugin/server/UAServerConfig.xml",
        "<OpcServerConfig><UaServerConfig><ServerName>Plant&#0;Server</ServerName></UaServerConfig></OpcServerConfig>");
    EXPECT_EQ(client().request("Ux30001" + kPw), "Ux30010##");
    scratch.write("u/key.pem", "K");
    scratch.write("u/cert.der", "C");
    upload("u");
    EXPECT_EQ(client().request("Ux30003"), "Ux30020");
    EXPECT_EQ(device.read("/app/Certificates/OPCUA/pkiserver/own/private/key.pem"), "K");
    EXPECT_EQ(device.read("/app/Certificates/OPCUA/pkiserver/own/certs/cert.der"), "C");
}

}  // namespace

namespace {

// Writes a tar archive of `members` (name, content) with Python's tarfile,
// which takes any byte in a name.
bool packMembers(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& members)
{
    std::string script = "import tarfile,io\nt=tarfile.open('" + archive + "','w')\n";
    for (const auto& [name, content] : members) {
        script += "i=tarfile.TarInfo(" + std::string("bytes.fromhex('");
        for (unsigned char c : name) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", c);
            script += hex;
        }
        script += "').decode()); d=b'" + content + "'; i.size=len(d); i.mode=0o600; t.addfile(i,io.BytesIO(d))\n";
    }
    script += "t.close()\n";
    testsupport::TempDir dir;
    return shell("/usr/bin/python3 '" + dir.write("pack.py", script) + "'");
}

mode_t modeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

}  // namespace

// Keys uploaded with mode 0600 land readable by their owner only, whatever
// kind of installation; certificates stay readable by everyone.
TEST_F(Certificates, KeysAreInstalledReadableByTheirOwnerOnly)
{
    device.write("/app/Web/public/File/WebSecure.json", R"({"Connection": {"cert": "", "key": ""}})");
    device.write("/app/MQTT/Broker/mosquitto.conf", "certfile x\nkeyfile y\n");
    struct Case {
        std::string prefix;
        std::vector<std::pair<std::string, std::string>> members;
        std::string key, certificate;
    };
    const std::vector<Case> cases = {
        {"Hx3", {{"s.key", "K"}, {"s.crt", "C"}}, "HTTPS/key/s.key", "HTTPS/certs/s.crt"},
        {"Ux3", {{"k.pem", "K"}, {"c.der", "C"}}, "OPCUA/pkiserver/own/private/k.pem",
            "OPCUA/pkiserver/own/certs/c.der"},
        {"Mx3", {{"b.key", "K"}, {"b.crt", "C"}}, "MQTT/broker/private/b.key", "MQTT/broker/certs/b.crt"},
        {"Mx4", {{"c.key", "K"}, {"c.crt", "C"}, {"ca.crt", "A"}}, "MQTT/client/private/c.key",
            "MQTT/client/certs/c.crt"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(client().request(c.prefix + "0001" + kPw).substr(0, 7), c.prefix + "0010");
        ASSERT_TRUE(packMembers(device.path("/mnt/sftp/certs.tar"), c.members));
        EXPECT_EQ(client().request(c.prefix + "0003"), c.prefix + "0020");
        EXPECT_EQ(modeOf(device.path("/app/Certificates/" + c.key)), 0600u) << c.key;
        EXPECT_EQ(modeOf(device.path("/app/Certificates/" + c.certificate)), 0644u) << c.certificate;
    }
    EXPECT_EQ(modeOf(device.path("/app/Certificates/MQTT/trusted/VELDRAUtilityCA.crt")), 0644u);
}

// A member name with a control character would put lines of its own into
// the broker's configuration: every installer refuses the archive before
// installing anything of it.
TEST_F(Certificates, NamesWithControlCharactersAreRefusedBeforeAnythingIsInstalled)
{
    const std::string conf = "port 8883\ncertfile /old/b.crt\nkeyfile /old/b.key\n";
    device.write("/app/MQTT/Broker/mosquitto.conf", conf);
    device.write("/app/Certificates/MQTT/broker/certs/old.crt", "old");
    device.write("/app/Certificates/HTTPS/key/old.key", "old");
    const std::map<std::string, std::string> before = agenttest::snapshot(device.path("/app/Certificates"));
    const std::string injected = "b.crt\nallow_anonymous true\nlistener 1884";
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
        {"Mx3", {{"b.key", "K"}, {injected, "C"}}},
        {"Mx3", {{"b.key\r", "K"}, {"b.crt", "C"}}},
        {"Hx3", {{"s.key", "K"}, {std::string("s\x1b.crt"), "C"}}},
        {"Ux3", {{"k.pem", "K"}, {std::string("c\x7f.der"), "C"}}},
        {"Mx4", {{"c.key", "K"}, {"c.crt", "C"}, {"ca.crt\tx", "A"}}},
    };
    for (const auto& [prefix, members] : cases) {
        ASSERT_EQ(client().request(prefix + "0001" + kPw).substr(0, 7), prefix + "0010");
        ASSERT_TRUE(packMembers(device.path("/mnt/sftp/certs.tar"), members));
        EXPECT_EQ(client().request(prefix + "0003"), prefix + "0022") << members.back().first;
    }
    EXPECT_EQ(agenttest::snapshot(device.path("/app/Certificates")), before);
    EXPECT_EQ(device.read("/app/MQTT/Broker/mosquitto.conf"), conf);
    EXPECT_EQ(device.commandLog(), "");
}
