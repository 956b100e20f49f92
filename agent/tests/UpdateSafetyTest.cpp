// Import and merge land whole or not at all: small file systems that run
// out of blocks or inodes, a folder where a file goes, a mount point that
// cannot be moved, and links swapped into an unpacked upload, all through
// the running agent.
#include "AgentHarness.h"
#include "Password.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using agenttest::AgentClient;
using agenttest::AgentDevice;
using agenttest::kPassword;
using agenttest::shell;
using agenttest::snapshot;

namespace fs = std::filesystem;

const std::string kPw = std::string("$") + kPassword;

// Also through /proc/<pid>/root, where std::filesystem cannot make folders.
void writeFile(const std::string& path, const std::string& content)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << content;
}

// Packs the folder `tree` of `scratch` into `archive`.
void pack(const testsupport::TempDir& scratch, const std::string& tree, const std::string& archive)
{
    ASSERT_TRUE(shell("cd '" + scratch.file(tree) + "' && tar -cf '" + archive + "' *"));
}

// A device whose folder `small` is a tmpfs of `size` (mount options after
// "size=": "1m,nr_inodes=64"); its files are written through the agent's
// view once it runs.
struct SmallDevice {
    SmallDevice(const std::string& small, const std::string& size)
    {
        fs::create_directories(device.path(small));
        device.startWithSmallFileSystem(small, size);
        client = std::make_unique<AgentClient>(device.tcpPort());
        write("/app/Web/public/File/VELDRAUtility", agent::passwordDigestHex(kPassword));
    }
    std::string view(const std::string& fixedPath) const { return device.agentView(fixedPath); }
    void write(const std::string& fixedPath, const std::string& content) const { writeFile(view(fixedPath), content); }

    AgentDevice device;
    std::unique_ptr<AgentClient> client;
};

bool canMount()
{
    return AgentDevice::canMakeSmallFileSystems();
}

#define SKIP_WITHOUT_MOUNTS()                                                                      \
    do {                                                                                           \
        if (!canMount()) {                                                                         \
            GTEST_SKIP() << "no private mount namespace can be made here (not root, or inside a chroot)"; \
        }                                                                                          \
    } while (false)

// Uploads whose files take more blocks (one at least each), or more
// inodes, than the destination has are refused, however few bytes they
// list; the device keeps its files.
TEST(UpdateSafety, UploadsAreCountedInBlocksAndInodes)
{
    SKIP_WITHOUT_MOUNTS();
    struct Case {
        const char* small;
        const char* size;
        const char* prefix;    // "0x4" import, "0x9" merge
        const char* staging;
        const char* memberFolder;
        int files;
    } cases[] = {
        {"/app/runtime", "1m", "0x4", "/dev/shm/proj_tmp", "project", 400},
        {"/app/Web/public/File", "1m", "0x9", "/dev/shm/merge", "app/Web/public/File", 420},
        {"/app/Web/public/File", "4m,nr_inodes=64", "0x9", "/dev/shm/merge", "app/Web/public/File", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.small) + " " + c.size);
        SmallDevice small(c.small, c.size);
        for (int i = 0; i < 20; ++i) {
            small.write("/app/runtime/project/old" + std::to_string(i) + ".xml", std::string(1000, 'a' + i));
            small.write("/app/Web/public/File/config" + std::to_string(i) + ".json", std::string(6000, 'a' + i));
        }
        const auto project = snapshot(small.view("/app/runtime/project"));
        const auto web = snapshot(small.view("/app/Web/public/File"));
        testsupport::TempDir scratch;
        for (int i = 0; i < c.files; ++i)
            scratch.write(std::string("up/") + c.memberFolder + "/new" + std::to_string(i), "x");
        scratch.write("up/app/Web/public/File/config0.json", "replaced");
        ASSERT_EQ(small.client->request(std::string(c.prefix) + "0001" + kPw), std::string(c.prefix) + "0010");
        pack(scratch, "up", small.view(std::string(c.staging) + "/upload.tar"));
        EXPECT_EQ(small.client->request(std::string(c.prefix) + "0003"), std::string(c.prefix) + "0021");
        EXPECT_EQ(snapshot(small.view("/app/runtime/project")), project);
        EXPECT_EQ(snapshot(small.view("/app/Web/public/File")), web);
        EXPECT_EQ(small.device.commandLog(), "");
    }
}

// The device's factory files laid over its web folder do not fit there:
// the import fails and nothing of the device changed, the runtime project
// on another file system included.
TEST(UpdateSafety, ImportThatRunsOutOfSpaceLeavesTheDeviceAsItWas)
{
    SKIP_WITHOUT_MOUNTS();
    SmallDevice small("/app/Web/public/File", "1m");
    small.device.write("/app/runtime/project/old.xml", "old");
    small.device.write("/app/MQTT/Broker/acl", "device acl");
    small.write("/app/Web/public/File/settings.json", std::string(9000, 's'));
    small.write("/app/Web/public/File/AccountSetting.json", "device accounts");
    small.write("/app/Web/public/File/Factory/factory.bin", std::string(600 * 1024, 'f'));
    const auto web = snapshot(small.view("/app/Web/public/File"));
    const auto project = snapshot(small.device.path("/app/runtime/project"));

    testsupport::TempDir scratch;
    scratch.write("up/File/settings.json", "project settings");
    scratch.write("up/File/IoT_Platform/acl", "project acl");
    scratch.write("up/project/new.xml", "new");
    ASSERT_EQ(small.client->request("0x40001" + kPw), "0x40010");
    pack(scratch, "up", small.device.path("/mnt/sftp/p.tar"));
    EXPECT_EQ(small.client->request("0x40003"), "0x40021");
    EXPECT_EQ(snapshot(small.view("/app/Web/public/File")), web);
    EXPECT_EQ(snapshot(small.device.path("/app/runtime/project")), project);
    EXPECT_EQ(small.device.read("/app/MQTT/Broker/acl"), "device acl");
    EXPECT_EQ(small.device.commandLog(), "");
}

// The upload is unpacked on the same file system as the web folder: the
// listed size fits, but not twice. The merge fails and the device's
// configuration files stay whole; a merge that fits then goes through.
TEST(UpdateSafety, MergeThatRunsOutOfSpaceLeavesTheDeviceAsItWas)
{
    SKIP_WITHOUT_MOUNTS();
    AgentDevice device;
    fs::remove_all(device.path("/app/Web/public/File"));
    fs::create_symlink(device.path("/dev/shm/web"), device.path("/app/Web/public/File"));
    device.startWithSmallFileSystem("/dev/shm", "2m");
    AgentClient client(device.tcpPort());
    const std::string webView = device.agentView("/dev/shm/web");
    writeFile(webView + "/VELDRAUtility", agent::passwordDigestHex(kPassword));
    for (int i = 0; i < 20; ++i)
        writeFile(webView + "/config" + std::to_string(i) + ".json", std::string(8192, 'a' + i));
    const auto web = snapshot(webView);

    testsupport::TempDir scratch;
    for (int i = 0; i < 20; ++i)
        scratch.write("m/app/Web/public/File/config" + std::to_string(i) + ".json", std::string(8192, 'A' + i));
    for (int i = 0; i < 300; ++i)
        scratch.write("m/app/Web/public/File/extra/new" + std::to_string(i), "x");
    ASSERT_EQ(client.request("0x90001" + kPw), "0x90010");
    pack(scratch, "m", device.agentView("/dev/shm/merge/m.tar"));
    EXPECT_EQ(client.request("0x90003"), "0x90021");
    EXPECT_EQ(snapshot(webView), web);
    EXPECT_EQ(device.commandLog(), "");

    ASSERT_EQ(client.request("0x20003"), "0x20020");
    scratch.write("fits/app/Web/public/File/config3.json", "merged");
    ASSERT_EQ(client.request("0x90001" + kPw), "0x90010");
    pack(scratch, "fits", device.agentView("/dev/shm/merge/m.tar"));
    EXPECT_EQ(client.request("0x90003"), "0x90020");
    EXPECT_EQ(testsupport::readFile(webView + "/config3.json"), "merged");
    EXPECT_EQ(snapshot(webView).size(), web.size());
}

class Update : public ::testing::Test {
protected:
    void SetUp() override
    {
        device.write("/app/Web/public/File/settings.json", "device settings");
        device.write("/app/Web/public/File/AccountSetting.json", "device accounts");
        device.write("/app/runtime/project/old.xml", "old");
        device.write("/app/runtime/project/plugin/server.xml", "server");
        device.write("/app/MQTT/Broker/acl", "device acl");
        for (const char* secret : {"/outside/secret.key", "/outside/project/secret.key",
                 "/outside/Web/public/File/secret.key"})
            device.write(secret, "secret");
    }
    // Prepares the operation, uploads the scratch folder `tree` packed and
    // applies it; the reply to the apply step.
    std::string apply(AgentClient& client, const std::string& prefix, const std::string& tree)
    {
        if (client.request(prefix + "0001" + kPw) != prefix + "0010")
            return "not prepared";
        pack(scratch, tree, device.path("/mnt/sftp/upload.tar"));
        return client.request(prefix + "0003");
    }
    void expectDeviceAsBefore()
    {
        EXPECT_EQ(snapshot(device.path("/app")), before);
        EXPECT_EQ(device.commandLog(), "");
    }

    AgentDevice device;
    testsupport::TempDir scratch;
    std::map<std::string, std::string> before;
};

// A folder of the device where the merge brings a file: the files staged
// before it are dropped, none reaches the device.
TEST_F(Update, MergeWithAFolderWhereAFileGoesChangesNothing)
{
    device.start();
    AgentClient client(device.tcpPort());
    before = snapshot(device.path("/app"));
    scratch.write("m/app/Web/public/File/added.json", "added");
    scratch.write("m/app/Web/public/File/settings.json", "merged settings");
    scratch.write("m/app/runtime/project/old.xml", "merged");
    scratch.write("m/app/runtime/project/plugin", "a file where the device has a folder");
    EXPECT_EQ(apply(client, "0x9", "m"), "0x90021");
    expectDeviceAsBefore();
}

// A folder of the project that is a mount point cannot be moved aside when
// the import replaces the project: the changes already renamed in (the
// broker's acl, a replaced and a new web file) are put back.
TEST_F(Update, ImportThatCannotRenameEverythingInPutsBackWhatItDid)
{
    SKIP_WITHOUT_MOUNTS();
    device.startWithSmallFileSystem("/app/runtime/project/plugin", "1m");
    AgentClient client(device.tcpPort());
    writeFile(device.agentView("/app/runtime/project/plugin/server.xml"), "server");
    before = snapshot(device.path("/app"));
    scratch.write("up/File/settings.json", "project settings");
    scratch.write("up/File/added.json", "added");
    scratch.write("up/File/IoT_Platform/acl", "project acl");
    scratch.write("up/project/new.xml", "new");
    EXPECT_EQ(apply(client, "0x4", "up"), "0x40021");
    expectDeviceAsBefore();
    EXPECT_EQ(testsupport::readFile(device.agentView("/app/runtime/project/plugin/server.xml")), "server");
}

// A tar first on PATH that unpacks with the real one and then swaps the
// entries listed in $GATEWAY_ROOT/swap ("relative-path target" lines) for
// links, as an SFTP client still connected could once the upload has been
// screened.
void installSwappingTar(const AgentDevice& device)
{
    std::string real;
    for (const char* candidate : {"/usr/bin/tar", "/bin/tar"}) {
        if (::access(candidate, X_OK) == 0) {
            real = candidate;
            break;
        }
    }
    ASSERT_FALSE(real.empty());
    device.write("/bin/tar", "#!/bin/sh\n" + real + " \"$@\" || exit $?\n"
        "unpacking=; dir=\n"
        "for a in \"$@\"; do [ \"$previous\" = -C ] && dir=$a; [ \"$a\" = -x ] && unpacking=1; previous=$a; done\n"
        "[ -n \"$unpacking\" ] || exit 0\n"
        "while read -r entry target; do rm -rf \"$dir/$entry\"; ln -s \"$target\" \"$dir/$entry\"; done "
        "< \"$GATEWAY_ROOT/swap\"\n");
    ASSERT_EQ(::chmod(device.path("/bin/tar").c_str(), 0755), 0);
}

// Whatever the swapped link stands for (a file, a folder, a folder above
// the applied tree), nothing is copied through it and no link reaches the
// device: the whole update is refused.
TEST_F(Update, LinksSwappedIntoTheUploadAfterScreeningAreNeverCopied)
{
    installSwappingTar(device);
    device.start();
    AgentClient client(device.tcpPort());
    before = snapshot(device.path("/app"));
    const std::string outside = device.path("/outside");
    struct Case {
        std::string prefix, tree, swap;
    } cases[] = {
        {"0x9", "app/Web/public/File", "app/Web/public/File/race " + outside + "/secret.key"},
        {"0x9", "app/Web/public/File", "app/Web/public/File/folder " + outside},
        {"0x9", "app/runtime/project", "app/runtime " + outside},
        {"0x9", "app/Web/public/File", "app " + outside},
        {"0x4", "File", "File/race " + outside + "/secret.key"},
        {"0x4", "project", "project " + outside + "/project"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.swap);
        const std::string up = "up-" + c.prefix + c.tree;
        scratch.write(up + "/" + c.tree + "/race", "uploaded");
        scratch.write(up + "/" + c.tree + "/folder/inner", "uploaded");
        scratch.write(up + "/" + c.tree + "/first.json", "uploaded");
        device.write("/swap", c.swap + "\n");
        EXPECT_EQ(apply(client, c.prefix, up), c.prefix + "0021");
        ASSERT_EQ(client.request("0x20003"), "0x20020");
        expectDeviceAsBefore();
    }
}

// ---- certificate installation ----

const char* const kStoreFolders[] = {"HTTPS/key", "HTTPS/certs", "OPCUA/pkiserver/own/private",
    "OPCUA/pkiserver/own/certs", "MQTT/broker/private", "MQTT/broker/certs", "MQTT/client/private",
    "MQTT/client/certs", "MQTT/trusted"};

// A certificate store holding one old file in each folder, WebSecure.json
// and mosquitto.conf naming the old files; `write` puts a device file in
// place (through the agent's view once it runs).
void fillStore(const std::function<void(const std::string&, const std::string&)>& write)
{
    for (const char* folder : kStoreFolders)
        write(std::string("/app/Certificates/") + folder + "/old", std::string("old ") + folder);
    write("/app/Web/public/File/WebSecure.json", R"({"Connection": {"Https": true, "cert": "old", "key": "old"}})");
    write("/app/MQTT/Broker/mosquitto.conf", "port 8883\ncertfile /old/cert\nkeyfile /old/key\n");
}

struct CertificateCase {
    std::string prefix;
    std::vector<std::pair<std::string, std::string>> members;  // name, content
};

// The uploads of every kind of installation; `large` stands in the content
// of the member that comes last in directory order.
std::vector<CertificateCase> certificateUploads(const std::string& large)
{
    return {
        {"Hx3", {{"a.key", "K"}, {"b.crt", large}}},
        {"Ux3", {{"a.pem", "K"}, {"b.der", large}}},
        {"Mx3", {{"a.key", "K"}, {"b.crt", large}}},
        {"Mx4", {{"a.key", "K"}, {"b.crt", "C"}, {"ca.crt", large}}},
    };
}

// Stages and applies one upload; the reply to the apply step.
std::string installCertificates(AgentClient& client, const std::string& stagingView, const CertificateCase& c)
{
    if (client.request(c.prefix + "0001" + kPw).rfind(c.prefix + "0010", 0) != 0)
        return "not prepared";
    testsupport::TempDir scratch;
    for (const auto& [name, content] : c.members)
        scratch.write("up/" + name, content);
    pack(scratch, "up", stagingView + "/certs.tar");
    return client.request(c.prefix + "0003");
}

// The certificate store on a file system too small for the uploaded
// certificate: every installation fails with its copy failure, and the old
// certificates, keys and configuration are all still there.
TEST(UpdateSafety, CertificatesThatDoNotFitLeaveTheOldOnesInPlace)
{
    SKIP_WITHOUT_MOUNTS();
    for (const CertificateCase& c : certificateUploads(std::string(256 * 1024, 'C'))) {
        SCOPED_TRACE(c.prefix);
        SmallDevice small("/app/Certificates", "128k");
        fillStore([&](const std::string& path, const std::string& content) { small.write(path, content); });
        const auto store = snapshot(small.view("/app/Certificates"));
        const std::string webSecure = small.device.read("/app/Web/public/File/WebSecure.json");
        const std::string conf = small.device.read("/app/MQTT/Broker/mosquitto.conf");
        EXPECT_EQ(installCertificates(*small.client, small.view("/dev/shm/cert_tmp"), c), c.prefix + "0021");
        EXPECT_EQ(snapshot(small.view("/app/Certificates")), store);
        EXPECT_EQ(small.device.read("/app/Web/public/File/WebSecure.json"), webSecure);
        EXPECT_EQ(small.device.read("/app/MQTT/Broker/mosquitto.conf"), conf);
        EXPECT_EQ(small.device.commandLog(), "");
    }
}

// The broker's folder is full: its configuration cannot be rewritten, so
// the new certificate and key it would name are not installed either.
TEST(UpdateSafety, BrokerConfigurationThatCannotBeRewrittenKeepsTheOldCertificates)
{
    SKIP_WITHOUT_MOUNTS();
    SmallDevice small("/app/MQTT/Broker", "16k");
    fillStore([&](const std::string& path, const std::string& content) {
        if (path.rfind("/app/MQTT/Broker/", 0) == 0)
            small.write(path, content);
        else
            small.device.write(path, content);
    });
    small.write("/app/MQTT/Broker/filler", std::string(64 * 1024, 'f'));  // cut where the space ends
    const auto store = snapshot(small.device.path("/app/Certificates"));
    const std::string conf = testsupport::readFile(small.view("/app/MQTT/Broker/mosquitto.conf"));
    EXPECT_EQ(installCertificates(*small.client, small.view("/dev/shm/cert_tmp"), {"Mx3", {{"a.key", "K"}, {"b.crt", "C"}}}),
        "Mx30021");
    EXPECT_EQ(snapshot(small.device.path("/app/Certificates")), store);
    EXPECT_EQ(testsupport::readFile(small.view("/app/MQTT/Broker/mosquitto.conf")), conf);
    EXPECT_EQ(small.device.commandLog(), "");
}

// A file of the upload that cannot be written where it goes (its folder is
// missing, or a folder stands at its place) fails the installation after
// others were staged: none of them lands.
TEST(UpdateSafety, CertificateThatCannotBeWrittenLeavesTheStoreAsItWas)
{
    AgentDevice device;
    fillStore([&](const std::string& path, const std::string& content) { device.write(path, content); });
    device.start();
    AgentClient client(device.tcpPort());
    struct Case {
        CertificateCase upload;
        std::string blocked;  // a folder of the store removed, or a file made a folder
        bool removed;
    } cases[] = {
        {{"Hx3", {{"a.key", "K"}, {"b.crt", "C"}}}, "HTTPS/certs", true},
        {{"Ux3", {{"a.pem", "K"}, {"b.der", "C"}}}, "OPCUA/pkiserver/own/certs", true},
        {{"Mx3", {{"a.key", "K"}, {"b.crt", "C"}}}, "MQTT/broker/certs", true},
        {{"Mx4", {{"a.key", "K"}, {"b.crt", "C"}, {"ca.crt", "A"}}}, "MQTT/client/certs/b.crt/inner", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.upload.prefix);
        const std::string blocked = device.path("/app/Certificates/" + c.blocked);
        if (c.removed)
            fs::remove_all(blocked);
        else
            device.write("/app/Certificates/" + c.blocked, "in the way");
        const auto store = snapshot(device.path("/app/Certificates"));
        const std::string webSecure = device.read("/app/Web/public/File/WebSecure.json");
        const std::string conf = device.read("/app/MQTT/Broker/mosquitto.conf");
        EXPECT_EQ(installCertificates(client, device.path("/dev/shm/cert_tmp"), c.upload), c.upload.prefix + "0021");
        EXPECT_EQ(snapshot(device.path("/app/Certificates")), store);
        EXPECT_EQ(device.read("/app/Web/public/File/WebSecure.json"), webSecure);
        EXPECT_EQ(device.read("/app/MQTT/Broker/mosquitto.conf"), conf);
        EXPECT_EQ(device.commandLog(), "");
        if (c.removed)
            fs::create_directories(blocked);
    }
}

// A certificate swapped for a link once the upload was unpacked is never
// read through the link: the device's secret is not installed as a
// certificate, and nothing of the upload lands.
TEST_F(Update, LinkSwappedIntoACertificateUploadIsNeverRead)
{
    installSwappingTar(device);
    fillStore([&](const std::string& path, const std::string& content) { device.write(path, content); });
    const std::string secret = device.path("/outside/secret.key");
    device.write("/swap", "b.crt " + secret + "\nb.der " + secret + "\n");
    device.start();
    AgentClient client(device.tcpPort());
    before = snapshot(device.path("/app"));
    for (const CertificateCase& c : certificateUploads("C")) {
        SCOPED_TRACE(c.prefix);
        const std::string reply = installCertificates(client, device.path("/dev/shm/cert_tmp"), c);
        EXPECT_TRUE(reply == c.prefix + "0021" || reply == c.prefix + "0022") << reply;
        expectDeviceAsBefore();
    }
}

}  // namespace
