// An agent killed in the middle of an operation (kill -9, a power cut):
// the device holds the old project or the new one, and what the cut-short
// operation left behind (hidden replacement files, a half-used staging
// folder) never reaches the device, a download or the next operation.
#include "AgentHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <thread>

namespace {

using agenttest::AgentClient;
using agenttest::AgentDevice;
using agenttest::kPassword;
using agenttest::shell;
using agenttest::snapshot;

const std::string kPw = std::string("$") + kPassword;

// Paths below `folder` holding an update's hidden name.
std::vector<std::string> updateLeftovers(const std::map<std::string, std::string>& tree)
{
    std::vector<std::string> found;
    for (const auto& [path, content] : tree) {
        if (path.find(".agent-") != std::string::npos)
            found.push_back(path);
    }
    return found;
}

// The hidden files and folders of updates that never ended are removed when
// the agent starts, at any depth of the folders updates write to; other
// hidden files stay.
TEST(InterruptedUpdate, LeftoversAreRemovedWhenTheAgentStarts)
{
    AgentDevice device;
    const std::vector<std::string> leftovers = {
        "/app/runtime/project/.agent-4242-0.part/new.xml",
        "/app/runtime/project/plugin/.agent-4242-7.part",
        "/app/Web/public/File/.agent-77-1.part",
        "/app/Web/Temporary/File/.agent-77-2.part",
        "/app/MQTT/Broker/.agent-1-2.part",
        "/app/Certificates/HTTPS/private/.agent-5-5.part",
    };
    const std::vector<std::string> kept = {
        "/app/runtime/project/plugin/server.xml",
        "/app/Web/public/File/.agent-notes",
        "/app/Web/public/File/.agent-1-x.part",
        "/app/Web/public/File/.htaccess",
    };
    for (const std::string& path : leftovers)
        device.write(path, "left");
    for (const std::string& path : kept)
        device.write(path, "kept");
    device.start();
    AgentClient client(device.tcpPort());
    EXPECT_EQ(client.request("0x60002"), "0x60020");
    for (const std::string& path : leftovers)
        EXPECT_FALSE(device.exists(path)) << path;
    EXPECT_FALSE(device.exists("/app/runtime/project/.agent-4242-0.part"));
    for (const std::string& path : kept)
        EXPECT_EQ(device.read(path), "kept") << path;
}

// A file named like an update's journal that arrives with a merge is not
// taken as one when the agent starts: nothing outside what an update makes
// (a destination below the updated folders, hidden places beside it) is
// renamed or removed.
TEST(InterruptedUpdate, JournalsFromAnUploadAreNotActedOn)
{
    AgentDevice device;
    device.write("/victim/keep", "victim");
    device.write("/app/Web/public/File/page.html", "page");
    const auto step = [&](const std::string& destination, const std::string& replacement,
                          const std::string& aside) {
        return device.path(destination) + '\0' + device.path(replacement) + '\0' + device.path(aside) + '\0';
    };
    testsupport::TempDir scratch;
    scratch.write("up/app/Web/public/File/a/.agent-3-3.journal",
        step("/victim/keep", "/victim/.agent-3-4.part", "/victim/.agent-3-5.part"));
    scratch.write("up/app/Web/public/File/b/.agent-3-6.journal",
        step("/app/Web/public/File/page.html", "/victim/.agent-3-7.part", "/app/Web/public/File/.agent-3-8.part"));
    scratch.write("up/app/Web/public/File/c/.agent-3-9.journal",
        step("/app/Web/public/File/../../../../victim/keep", "/app/Web/public/File/.agent-3-10.part",
            "/app/Web/public/File/.agent-3-11.part"));
    device.start();
    {
        AgentClient client(device.tcpPort());
        ASSERT_EQ(client.request("0x90001" + kPw), "0x90010");
        ASSERT_TRUE(shell("cd '" + scratch.file("up") + "' && tar -cf '" + device.path("/mnt/sftp/m.tar") + "' *"));
        EXPECT_EQ(client.request("0x90003"), "0x90020");
    }
    device.stop();
    device.start();
    AgentClient client(device.tcpPort());
    EXPECT_EQ(client.request("0x60002"), "0x60020");
    EXPECT_EQ(snapshot(device.path("/victim")), (std::map<std::string, std::string>{{"/keep", "victim"}}));
    EXPECT_EQ(device.read("/app/Web/public/File/page.html"), "page");
}

// What an operation cut short left in its staging folder does not ride
// along with the next one: not into the device's project, not into a
// download of the web files.
TEST(InterruptedUpdate, StagingFoldersStartEmpty)
{
    AgentDevice device;
    device.write("/app/runtime/project/old.xml", "old");
    device.write("/app/Web/public/File/page.html", "page");
    // Left by an import and a download whose agent was killed.
    device.write("/dev/shm/proj_tmp/project/stale.xml", "stale");
    device.write("/dev/shm/merge/app/runtime/project/stale-merge.xml", "stale");
    device.write("/dev/shm/temp/File/stale.html", "stale");
    for (const char* folder : {"/dev/shm/proj_tmp", "/dev/shm/merge", "/dev/shm/temp"})
        ::chmod(device.path(folder).c_str(), 0700);
    device.start();
    AgentClient client(device.tcpPort());
    testsupport::TempDir scratch;
    scratch.write("up/project/new.xml", "new");
    scratch.write("merge/app/runtime/project/merged.xml", "merged");

    ASSERT_EQ(client.request("0x40001" + kPw), "0x40010");
    ASSERT_TRUE(shell("cd '" + scratch.file("up") + "' && tar -cf '" + device.path("/mnt/sftp/p.tar") + "' *"));
    EXPECT_EQ(client.request("0x40003"), "0x40020");
    EXPECT_EQ(snapshot(device.path("/app/runtime/project")),
        (std::map<std::string, std::string>{{"/new.xml", "new"}}));
    EXPECT_EQ(client.request("0x20003"), "0x20020");

    ASSERT_EQ(client.request("0x90001" + kPw), "0x90010");
    ASSERT_TRUE(shell("cd '" + scratch.file("merge") + "' && tar -cf '" + device.path("/mnt/sftp/m.tar") + "' *"));
    EXPECT_EQ(client.request("0x90003"), "0x90020");
    EXPECT_EQ(snapshot(device.path("/app/runtime/project")),
        (std::map<std::string, std::string>{{"/merged.xml", "merged"}, {"/new.xml", "new"}}));
    EXPECT_EQ(client.request("0x20003"), "0x20020");

    ASSERT_EQ(client.request("0x80001"), "0x80010");
    EXPECT_FALSE(device.exists("/mnt/sftp/stale.html"));
    EXPECT_EQ(device.read("/mnt/sftp/page.html"), "page");
    EXPECT_EQ(client.request("0x80003"), "0x80020");
}

// The agent killed at several moments of an import or a merge (right after
// the first new file shows in the device's project, in the middle of its
// renames): once it runs again the device holds the whole old project or
// the whole new one, no hidden files, and the next import gives exactly its
// own project.
TEST(InterruptedUpdate, KilledImportOrMergeLeavesTheOldOrTheNewProject)
{
    constexpr int kFiles = 3000;
    constexpr int kFolders = 15;
    testsupport::TempDir scratch;
    std::map<std::string, std::string> oldProject, newProject;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i);
        oldProject[name] = "old" + std::to_string(i);
        newProject[name] = "new" + std::to_string(i);
        scratch.write("import/project" + name, newProject[name]);
        scratch.write("merge/app/runtime/project" + name, newProject[name]);
    }
    for (int i = 0; i < kFolders; ++i) {
        oldProject["/d" + std::to_string(i)] = "folder";
        newProject["/d" + std::to_string(i)] = "folder";
    }
    for (const char* tree : {"import", "merge"})
        ASSERT_TRUE(shell(std::string("cd '") + scratch.file(tree) + "' && tar -cf ../" + tree + ".tar *"));
    scratch.write("next/project/only.xml", "only");
    ASSERT_TRUE(shell("cd '" + scratch.file("next") + "' && tar -cf ../next.tar *"));

    struct Case {
        std::string prefix, staging;
        int killAfterMs;  // -1: as soon as the first new file shows
    };
    const std::vector<Case> cases = {
        {"0x4", "import", -1}, {"0x4", "import", 100}, {"0x4", "import", 400},
        {"0x9", "merge", -1}, {"0x9", "merge", 100}, {"0x9", "merge", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.staging + " killed after " + std::to_string(c.killAfterMs) + " ms");
        AgentDevice device;
        for (const auto& [name, content] : oldProject) {
            if (content != "folder")
                device.write("/app/runtime/project" + name, content);
        }
        device.start();
        {
            AgentClient client(device.tcpPort());
            ASSERT_EQ(client.request(c.prefix + "0001" + kPw), c.prefix + "0010");
            ASSERT_TRUE(shell("cp '" + scratch.file(c.staging + ".tar") + "' '" + device.path("/mnt/sftp/") + "'"));
            client.send(c.prefix + "0003");
            if (c.killAfterMs >= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.killAfterMs));
            } else {
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                while (device.read("/app/runtime/project/d0/f0") == "old0" && std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::yield();
            }
            device.stop();
        }
        device.start();
        AgentClient client(device.tcpPort());
        EXPECT_EQ(client.request("0x60002"), "0x60020");
        EXPECT_EQ(updateLeftovers(snapshot(device.path("/app"))), std::vector<std::string>());
        const auto project = snapshot(device.path("/app/runtime/project"));
        if (project != newProject) {
            EXPECT_EQ(project, oldProject);
        }
        ASSERT_EQ(client.request("0x40001" + kPw), "0x40010");
        ASSERT_TRUE(shell("cp '" + scratch.file("next.tar") + "' '" + device.path("/mnt/sftp/") + "'"));
        EXPECT_EQ(client.request("0x40003"), "0x40020");
        EXPECT_EQ(snapshot(device.path("/app/runtime/project")),
            (std::map<std::string, std::string>{{"/only.xml", "only"}}));
    }
}

}  // namespace
