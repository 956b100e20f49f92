// Device identity and service list read from a device root.
#include "AgentHarness.h"
#include "DeviceIdentity.h"

#include <gtest/gtest.h>

namespace {

using namespace agent;

TEST(ModelName, SettingWithPrefixIsTakenAsItIsAndHardwareDecidesOtherwise)
{
    EXPECT_EQ(modelNameFor("ZQ-3900M"), "ZQ-3900M");
    // A line end after the setting, here CR and LF, is not part of the name.
    EXPECT_EQ(modelNameFor("ZQ-3900M\r\n"), "ZQ-3900M");
    // Without the prefix the setting is ignored, so the result has to equal whatever detection
    // gives on the machine running the test.
    EXPECT_EQ(modelNameFor("XY-1"), detectModelName());
    EXPECT_EQ(readModelName(), "ZQ-3900M");

    EXPECT_EQ(modelFromHardware(true, true), "ZQ-3100MX-4GE/4GC");
    EXPECT_EQ(modelFromHardware(true, false), "ZQ-3100M");
    EXPECT_EQ(modelFromHardware(false, true), "ZQ-7400M-4GE/4GC");
    EXPECT_EQ(modelFromHardware(false, false), "ZQ-7400(M)");
}

TEST(Interfaces, LoopbackHasAZeroMacAndUnknownNamesNone)
{
    EXPECT_TRUE(hasNetworkInterface("lo"));
    EXPECT_FALSE(hasNetworkInterface("no-such-if0"));
    // An existing interface gives a full address even if it is all zeros; the empty string is kept
    // for names that match none.
    EXPECT_EQ(readMacAddress("lo"), "00:00:00:00:00:00");
    EXPECT_EQ(readMacAddress("no-such-if0"), "");
    EXPECT_EQ(readMacAddress(""), "");
    EXPECT_FALSE(hasUsbDevice("ffff", "ffff"));
}

class DeviceFiles : public ::testing::Test {
protected:
    // The readers are called directly here, not through a running agent, so this process itself
    // must use the device's root before a test body runs.
    void SetUp() override { device.useRootInThisProcess(); }
    agenttest::AgentDevice device;
};

TEST_F(DeviceFiles, VersionsComeFromTheThreeVersionFiles)
{
    // No file exists yet: three empty versions still keep their two slashes.
    EXPECT_EQ(readVersions(), "//");
    // The first line with a version counts: "Build x" is passed over, the CR dropped and "Version
    // 9" ignored.
    device.write("/app/Version.txt", "Build x\nVersion 1.2.3\r\nVersion 9\n");
    // With a colon, the blank after it stays in the value, hence " 2.0" in the joined text.
    device.write("/app/Web/public/File/Version.txt", "Version : 2.0\n");
    device.write("/app/runtime/runtimever.txt", "Version 3.1");
    EXPECT_EQ(readVersions(), "1.2.3/ 2.0/3.1");
}

TEST_F(DeviceFiles, ServiceListFillsPortsIpv6AndAlias)
{
    // Only a Url inside a UaEndpoint counts, so 1234 is left out; 48010 and 4841 are joined with
    // no separator into 480104841.
    device.write("/app/runtime/project/plugin/server/UAServerConfig.xml",
        "<OpcServerConfig>\n <UaEndpoint>\n  <Url>opc.tcp://[NodeName]:48010</Url>\n </UaEndpoint>\n"
        " <Url>opc.tcp://outside:1234</Url>\n <UaEndpoint>\n  <Url>opc.tcp://[NodeName]:4841</Url>\n"
        " </UaEndpoint>\n</OpcServerConfig>\n");
    // The commented port and the listener line add nothing; a blank or a tab may follow "port",
    // giving 1883 and 9001 run together.
    device.write("/app/MQTT/Broker/mosquitto.conf", "# port 1\nport 1883\nlistener 8883\nport\t9001\n");
    device.write("/app/Web/public/File/Alias", "Line 3\nsecond line\n");
    EXPECT_EQ(readOpcUaPort(), "480104841");
    EXPECT_EQ(readBrokerPort(), "18839001");
    EXPECT_EQ(readAlias(), "Line 3");
    EXPECT_EQ(buildServiceList(),
        "HTTP/HTTPS/OPC UA/MQTT$80/8843/480104841/18839001$" + ipv6AddressList() + "$Line 3");
    EXPECT_EQ(ipv6AddressList().find("%lo"), std::string::npos);

    // The files are read anew at each call, so the rewritten ones show at once.
    device.write("/app/MQTT/Broker/mosquitto.conf", "listener 8883\n");
    device.write("/app/Web/public/File/Alias", "no line end");
    EXPECT_EQ(readBrokerPort(), "");
    EXPECT_EQ(readAlias(), "no line end");
}

TEST_F(DeviceFiles, MissingFilesGiveEmptyFields)
{
    // Empty fields keep their separators, so a client splitting at $ and / still finds each at its
    // place.
    EXPECT_EQ(buildServiceList(), "HTTP/HTTPS/OPC UA/MQTT$80/8843//$" + ipv6AddressList() + "$");
}

}  // namespace
