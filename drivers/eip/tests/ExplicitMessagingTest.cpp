// Explicit messaging against the test adapter: request paths and sizes,
// attribute services with their errors, length detection, the object
// library, and the stateless helpers.
#include "eip/NippaClient.h"
#include "testsupport/EipAdapter.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

using namespace Ostra::Net::Nippa;
using testsupport::EipAdapter;

namespace {

// The client here is a plain one that is told the adapter's address and port but is not
// registered; the first service it sends has to open the session itself.
class ExplicitTest : public testing::Test {
protected:
    ExplicitTest() : adapter(testsupport::freeLoopbackPort())
    {
        client.setIPAddress(adapter.ip());
        client.setTCPPort(static_cast<uint16_t>(adapter.tcpPort()));
    }

    // The whole message with its encapsulation header, so the CIP request starts at offset 40.
    Bytes sent() { return adapter.lastExplicitRequest(); }

    EipAdapter adapter;
    NippaClient client;
};

}  // namespace

TEST(ExplicitHelpers, PathsConversionsAndMulticastAddresses)
{
    // Class, instance and attribute segments start with 0x20, 0x24 and 0x30, each followed by one
    // byte. Larger values take the 16-bit form, with the low bit of the type set, a pad byte and
    // the value little-endian: 300 is 21 00 2C 01. For an instance the change comes between 254
    // and 255. Attribute 0 leaves its segment out.
    EXPECT_EQ(NippaClient::GetEPath(4, 100, 3), (Bytes{0x20, 0x04, 0x24, 0x64, 0x30, 0x03}));
    EXPECT_EQ(NippaClient::GetEPath(300, 1, 0), (Bytes{0x21, 0x00, 0x2C, 0x01, 0x24, 0x01}));
    EXPECT_EQ(NippaClient::GetEPath(1, 255, 1), (Bytes{0x20, 0x01, 0x25, 0x00, 0xFF, 0x00, 0x30, 0x01}));
    EXPECT_EQ(NippaClient::GetEPath(1, 254, 256), (Bytes{0x20, 0x01, 0x24, 0xFE, 0x31, 0x00, 0x00, 0x01}));

    const std::pair<uint32_t, uint32_t> multicast[] = {
        {0xC0A8010A, 0xEFC00220}, {0xC0A80100, 0xEFC080E0}, {0x0A000001, 0xEFC00100}, {0xAC100203, 0xEFC04140}};
    for (const auto& [device, group] : multicast)
        EXPECT_EQ(NippaClient::GetMulticastAddress(device), group) << std::hex << device;

    EXPECT_TRUE(NippaClient::ToBool(0x10, 4));
    // The bit number wraps: 36 reads the same bit as 4.
    EXPECT_TRUE(NippaClient::ToBool(0x10, 36));
    EXPECT_FALSE(NippaClient::ToBool(0x10, 3));
    // Values are little-endian. Surplus bytes are ignored and absent ones count as 0, down to an
    // empty buffer.
    Bytes four{0x78, 0x56, 0x34, 0x12}, one{0x7F}, none;
    EXPECT_EQ(NippaClient::ToUint(four), 0x12345678u);
    EXPECT_EQ(NippaClient::ToUshort(four), 0x5678);
    EXPECT_EQ(NippaClient::ToUint(one), 0x7Fu);
    EXPECT_EQ(NippaClient::ToUshort(none), 0);
}

TEST_F(ExplicitTest, AttributeServicesRegisterFirstAndSendTheirRequests)
{
    adapter.setAttribute(1, 1, 1, {0x34, 0x12});
    EXPECT_EQ(client.GetAttributeSingle(1, 1, 1), (Bytes{0x34, 0x12}));
    EXPECT_EQ(adapter.registrations(), 1);
    Bytes request = sent();
    // 40 bytes before the request and 8 of request: service, path size in words and three 2-byte
    // segments. The header's length is 48 - 24 = 24.
    ASSERT_EQ(request.size(), 48u);
    EXPECT_EQ(getLE(request, 2, 2), 24u);
    EXPECT_EQ(getLE(request, 4, 4), 0x11223344u);
    EXPECT_EQ(getLE(request, 38, 2), 8u);
    EXPECT_EQ(Bytes(request.begin() + 40, request.end()), (Bytes{0x0E, 3, 0x20, 1, 0x24, 1, 0x30, 1}));

    adapter.setAttribute(300, 1, 1, {9});
    EXPECT_EQ(client.GetAttributeSingle(300, 1, 1), Bytes{9});
    // Class 300 needs a 4-byte segment instead of a 2-byte one, so both sizes grow by 2.
    EXPECT_EQ(sent().size(), 50u);
    EXPECT_EQ(getLE(sent(), 2, 2), 26u);

    adapter.setAttribute(1, 0, 0, {1, 0, 2, 0});
    EXPECT_EQ(client.GetAttributeAll(1), (Bytes{1, 0, 2, 0}));
    request = sent();
    // Called with a class alone it addresses instance 0. The zero instance keeps its segment,
    // while the attribute has none.
    EXPECT_EQ(Bytes(request.begin() + 40, request.end()), (Bytes{0x01, 2, 0x20, 1, 0x24, 0}));

    Bytes value{1, 2, 3, 4};
    EXPECT_EQ(client.SetAttributeSingle(4, 100, 3, value), Bytes{});
    // The value follows the path: 8 + 4 bytes in the data item and 16 + 12 = 28 in the header.
    EXPECT_EQ(getLE(sent(), 38, 2), 12u);
    EXPECT_EQ(getLE(sent(), 2, 2), 28u);
    EXPECT_EQ(adapter.attribute(4, 100, 3), value);
    // One session has carried all the services so far.
    EXPECT_EQ(adapter.registrations(), 1);
    EXPECT_TRUE(client.ListIdentity().empty());
}

TEST_F(ExplicitTest, ErrorAndMissingRepliesRaise)
{
    try {
        client.GetAttributeSingle(1, 1, 99);
        FAIL() << "no exception";
    } catch (const CIPException& e) {
        EXPECT_STREQ(e.what(), "Attribute not supported");
    }
    // The CIP reply head takes 4 bytes from offset 40, so 43 bytes end one short of it.
    adapter.setReplyMode(EipAdapter::ReplyMode::Scripted, Bytes(43, 0));
    EXPECT_THROW(client.GetAttributeSingle(1, 1, 1), CIPException);
}

TEST_F(ExplicitTest, DetectsAssemblySizesOnce)
{
    // The length of a direction is the size of attribute 3 of its assembly. A plain client uses
    // instance 101 for O->T and 102 for T->O.
    adapter.setAttribute(4, 101, 3, Bytes(22, 0));
    adapter.setAttribute(4, 102, 3, Bytes(53, 0));
    EXPECT_EQ(client.Detect_O_T_Length(), 22);
    EXPECT_EQ(client.Detect_T_O_Length(), 53);
    const int requests = adapter.explicitRequests();
    EXPECT_EQ(client.Detect_T_O_Length(), 53);
    EXPECT_EQ(client.Detect_O_T_Length(), 22);
    // The second pair of calls returns remembered lengths and sends nothing.
    EXPECT_EQ(adapter.explicitRequests(), requests);
    // Detection reports a size but leaves the configured length as it was.
    EXPECT_EQ(client.getO_T_Length(), 505);
}

TEST_F(ExplicitTest, ObjectLibraryDecodesAndEncodes)
{
    adapter.setAttribute(1, 1, 1, {0x34, 0x12});
    adapter.setAttribute(1, 1, 4, {2, 7});
    adapter.setAttribute(1, 1, 6, {4, 3, 2, 1});
    // The name is a length byte and that many characters, so the sixth one, x, is not part of it.
    adapter.setAttribute(1, 1, 7, {5, 'I', 'O', '-', '1', '6', 'x'});
    adapter.setAttribute(1, 1, 8, {3});
    // Languages are read three letters at a time, and the incomplete group at the end is dropped.
    adapter.setAttribute(1, 1, 12, {'e', 'n', 'g', 'd', 'e', 'u', 'x'});
    adapter.setAttribute(1, 1, 2, {0x0C});  // shorter than its value
    ObjectLibrary::IdentityObject* identity = client.getIdentityObject();
    // Repeated calls return the same object, so the pointer is not the caller's to delete.
    EXPECT_EQ(identity, client.getIdentityObject());
    EXPECT_EQ(identity->getVendorID(), 0x1234);
    EXPECT_EQ(identity->getDeviceType(), 0x0C);
    EXPECT_EQ(identity->getRevision(), (Bytes{2, 7}));
    EXPECT_EQ(identity->getSerialNumber(), 0x01020304u);
    EXPECT_EQ(identity->getProductName(), "IO-16");
    EXPECT_EQ(identity->getState(), 3);
    EXPECT_EQ(identity->getSupportedLanguageList(), (std::vector<std::string>{"eng", "deu"}));
    // The adapter holds no such attribute, and its error reaches the caller as an exception.
    EXPECT_THROW(identity->getHeartbeatInterval(), CIPException);

    adapter.setAttribute(2, 1, 1, {3, 0, 1, 0, 2, 0});  // announces 3, carries 2
    const ObjectLibrary::ObjectList list = client.getMessageRouterObject()->getObjectList();
    // The number is passed on as announced, but the class list ends where the data end.
    EXPECT_EQ(list.number, 3);
    EXPECT_EQ(list.classes, (std::vector<uint16_t>{1, 2}));

    // The low four bits hold the configuration state, here 1, and bit 4 is the pending multicast
    // change.
    adapter.setAttribute(0xF5, 1, 1, {0x11});
    adapter.setAttribute(0xF5, 1, 2, {0x19});
    adapter.setAttribute(0xF5, 1, 4, {2, 0, 0x20, 0xF6, 0x24, 1});
    ObjectLibrary::TcpIpInterfaceObject* tcpip = client.getTcpIpInterfaceObject();
    const ObjectLibrary::InterfaceStatus status = tcpip->getStatus();
    EXPECT_TRUE(status.configured);
    EXPECT_FALSE(status.notConfigured);
    EXPECT_TRUE(status.multicastPending);
    const ObjectLibrary::InterfaceCapability capability = tcpip->getConfigurationCapability();
    EXPECT_TRUE(capability.bootpClient);
    EXPECT_FALSE(capability.dnsClient);
    EXPECT_TRUE(capability.dhcpClient);
    EXPECT_TRUE(capability.configurationSettable);
    const ObjectLibrary::PhysicalLinkPath link = tcpip->getPhysicalLinkObject();
    // The size counts words, so 2 stands for the 4 bytes of the path.
    EXPECT_EQ(link.pathSize, 2);
    EXPECT_EQ(link.path, (Bytes{0x20, 0xF6, 0x24, 1}));

    ObjectLibrary::InterfaceControlFlags flags;
    flags.bootp = flags.dhcp = flags.dnsEnable = true;
    tcpip->setConfigurationControl(flags);
    // The low bits hold one choice of address source, where 2 is DHCP, so DHCP wins when BOOTP is
    // set as well. DNS adds 0x10, and the value goes out as 4 bytes.
    EXPECT_EQ(adapter.attribute(0xF5, 1, 3), (Bytes{0x12, 0, 0, 0}));
    ObjectLibrary::NetworkInterfaceConfiguration configuration;
    configuration.ipAddress = 0x0100A8C0;  // 192.168.0.1 in memory order
    tcpip->setInterfaceConfiguration(configuration);
    const Bytes sentConfiguration = adapter.attribute(0xF5, 1, 5);
    ASSERT_EQ(sentConfiguration.size(), 68u);
    // The address keeps its memory order on the way out, so the first number of the dotted form is
    // sent first.
    EXPECT_EQ(Bytes(sentConfiguration.begin(), sentConfiguration.begin() + 4), (Bytes{0xC0, 0xA8, 0, 1}));

    Bytes data{9, 8, 7};
    client.getAssemblyObject()->setInstance(150, data);
    // Reading back what was just written shows that both calls address the same attribute of
    // instance 150.
    EXPECT_EQ(client.getAssemblyObject()->getInstance(150), data);
}
