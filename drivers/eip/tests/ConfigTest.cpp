// TALVIK_EIP.dri records, offsets, module profiles and the items built
// from the file's elements.
#include "eip/EipConfig.h"
#include "eip/ModuleProfile.h"

#include <gtest/gtest.h>

using namespace Ostra::Net::Nippa;

TEST(Offsets, NumbersAndSplitting)
{
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 7x" is 7 and "4@1" is 4. Text without a number gives 0, and so does one too large for an
    // int.
    const std::pair<std::string, int> numbers[] = {
        {"12", 12}, {"  7x", 7}, {"-3", -3}, {"", 0}, {"abc", 0}, {"99999999999", 0}, {"4@1", 4}};
    for (const auto& [text, number] : numbers)
        EXPECT_EQ(eip::offsetNumber(text), number) << text;

    // The first part is the byte and the last one the bit, so "1@2@6" is byte 1, bit 6. Without an
    // @ the single part serves as both: "5" is byte 5, bit 5. Parts that are no number count as 0.
    const struct {
        std::string text;
        int byte, bit;
    } splits[] = {{"3@7", 3, 7}, {"5", 5, 5}, {"1@2@6", 1, 6}, {"@", 0, 0}, {"x@3", 0, 3}};
    for (const auto& c : splits) {
        const eip::BitOffset offset = eip::splitOffset(c.text);
        EXPECT_EQ(offset.byte, c.byte) << c.text;
        EXPECT_EQ(offset.bit, c.bit) << c.text;
    }
}

TEST(Profiles, SizesKeyAndCommonSettings)
{
    // Input is what the module sends (T->O) and output what it receives (O->T), in bytes. A model
    // without a profile, here 1234, gets 505 both ways.
    const struct {
        int model;
        uint16_t input, output;
    } models[] = {{6431, 53, 22}, {6436, 41, 23}, {6458, 2, 2}, {6463, 66, 2}, {6469, 34, 2}, {6474, 26, 2},
                  {1234, 505, 505}};
    for (const auto& m : models) {
        auto client = eip::makeClient(m.model, 44818, 2222);
        EXPECT_EQ(client->getT_O_Length(), m.input) << m.model;
        EXPECT_EQ(client->getO_T_Length(), m.output) << m.model;
        // From here on the settings do not depend on the model, the unknown one included.
        EXPECT_EQ(client->getConfigurationInstanceID(), 100);
        EXPECT_EQ(client->getT_O_InstanceID(), 101);
        EXPECT_EQ(client->getO_T_InstanceID(), 102);
        EXPECT_EQ(client->getRequestedPacketRate_O_T(), 100000u);
        EXPECT_EQ(client->getRequestedPacketRate_T_O(), 100000u);
        EXPECT_EQ(client->getT_O_ConnectionType(), ConnectionType::PointToPoint);
        // The two directions differ: outputs carry a 32-bit header before the data, inputs come
        // without one.
        EXPECT_EQ(client->getO_T_RealTimeFormat(), RealTimeFormat::Header32Bit);
        EXPECT_EQ(client->getT_O_RealTimeFormat(), RealTimeFormat::Modeless);
        EXPECT_FALSE(client->getO_T_OwnerRedundant());
        const Bytes request = client->forwardOpenRequest();
        // The connection path opens with an electronic key segment, 0x34, in key format 4.
        EXPECT_EQ(Bytes(request.begin() + 82, request.begin() + 84), (Bytes{0x34, 4}));
    }
    // A client made without the driver's settings already has the standard ports, 44818 for TCP
    // and 2222 for UDP.
    NippaClient defaults;
    EXPECT_EQ(defaults.getTCPPort(), 44818);
    EXPECT_EQ(defaults.getOriginatorUDPPort(), 2222);
    EXPECT_EQ(defaults.getTargetUDPPort(), 2222);
    EXPECT_EQ(defaults.getIPAddress(), "172.0.0.1");
}

TEST(Items, BuiltByProperty)
{
    // Property 1 is an analog input and 3 a digital one, which use the input offset alone; 4, a
    // digital output, uses both offsets. Property 2 ignores its offsets, and 0 gives a digital
    // input at 0. For model 6431 the range index is 32 plus half the byte offset, rounded down:
    // byte 12 gives 38, bytes 6 and 7 both give 35. An offset of "none" counts as byte 0 and gives
    // 32.
    const struct {
        int property;
        std::string input, output;
        int model;
        _VAR_TYPE type;
        uint8_t kind;
        uint16_t inputByte;
        uint8_t inputBit;
        uint16_t outputByte;
        uint8_t outputBit;
        uint32_t range;
    } cases[] = {
        {1, "12", "", 6431, 10, eip::AI, 12, 0, 0, 0, 38},
        {1, "6", "", 6431, 10, eip::AI, 6, 0, 0, 0, 35},
        {1, "7", "", 6431, 10, eip::AI, 7, 0, 0, 0, 35},
        {1, "0", "", 6436, 10, eip::AI, 0, 0, 0, 0, 20},
        {1, "4@1", "", 6463, 10, eip::AI, 4, 0, 0, 0, 0},
        {1, "none", "", 6431, 10, eip::AI, 0, 0, 0, 0, 32},
        {2, "9", "3@3", 6431, 10, eip::AO, 0, 0, 0, 0, 0},
        {3, "3@7", "1@1", 6458, 1, eip::DI, 3, 7, 0, 0, 0},
        {3, "3", "", 6458, 1, eip::DI, 3, 3, 0, 0, 0},
        {4, "2@0", "0@5", 6458, 1, eip::DO, 2, 0, 0, 5, 0},
        {0, "2@1", "3@4", 6458, 1, eip::DI, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        eip::EIPItemImpl config;
        config.Property = c.property;
        config.InputByteOffset = c.input;
        config.OutputByteOffset = c.output;
        // The offsets go in as text and come out split into byte and bit, as in the splitting
        // test: "3" alone becomes byte 3, bit 3.
        const auto item = eip::makeItem(config, c.model);
        SCOPED_TRACE(std::to_string(c.property) + " " + c.input);
        EXPECT_EQ(item->type, c.type);
        EXPECT_EQ(item->property, c.kind);
        EXPECT_EQ(item->inputByte, c.inputByte);
        EXPECT_EQ(item->inputBit, c.inputBit);
        EXPECT_EQ(item->outputByte, c.outputByte);
        EXPECT_EQ(item->outputBit, c.outputBit);
        EXPECT_EQ(item->rangeIndex, c.range);
    }
}

TEST(ConfigFile, ReadsTasksItemsAndDefaults)
{
    eip::EtherNetIPDriverImpl config;
    // The second item is written in lower case to show that element names match in either case.
    // The empty second task must still count as a task.
    config.FromXMLString(R"(<EtherNetIPDriver>
      <EIPTask><TaskName>a</TaskName><TaskID>3</TaskID><ModuleName>6458</ModuleName><IP>10.0.0.5</IP>
        <AssemblyData><InputAssembly>1</InputAssembly></AssemblyData><PollingRate>50</PollingRate>
        <EIPItem><Name>x</Name><InputByteOffset>0@1</InputByteOffset><Property>3</Property></EIPItem>
        <eipitem><name>y</name><Property>4</Property><OutputByteOffset>1@2</OutputByteOffset></eipitem>
      </EIPTask>
      <EIPTask/>
    </EtherNetIPDriver>)");
    ASSERT_EQ(config.Tasks.size(), 2u);
    const eip::EIPTaskImpl& task = *config.Tasks[0];
    EXPECT_EQ(task.TaskID, 3);
    EXPECT_EQ(task.ModuleName, 6458);
    EXPECT_EQ(task.IP, "10.0.0.5");
    EXPECT_EQ(task.Assembly.InputAssembly, 1);
    // The file names no ports, so the task falls back to the standard ones.
    EXPECT_EQ(task.TCPPort, 44818);
    EXPECT_EQ(task.UDPPort, 2222);
    ASSERT_EQ(task.Items.size(), 2u);
    EXPECT_EQ(task.Items[1]->Name, "y");
    EXPECT_EQ(task.Items[1]->OutputByteOffset, "1@2");
    // An empty element yields a task with empty fields and no items, not an error.
    EXPECT_EQ(config.Tasks[1]->IP, "");
    EXPECT_EQ(config.Tasks[1]->Items.size(), 0u);

    eip::EtherNetIPDriverImpl wrongRoot;
    // Well-formed text with another root and text that breaks off are refused with the same
    // exception type.
    EXPECT_THROW(wrongRoot.FromXMLString("<ModbusDriver/>"), platform::GException);
    EXPECT_THROW(wrongRoot.FromXMLString("<EtherNetIPDriver><EIPTask>"), platform::GException);
}
