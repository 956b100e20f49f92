// The originator client against the test adapter: session, Forward_Open and
// Forward_Close with their refusals and broken replies, and the cyclic
// exchange of both images.
#include "eip/EipConfig.h"
#include "eip/NippaClient.h"
#include "testsupport/EipAdapter.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace Ostra::Net::Nippa;
using testsupport::EipAdapter;
using testsupport::waitFor;

namespace {

// Offsets count from the start of the whole message: in a SendRRData message the CIP part begins
// at 40, after the 24-byte header and 16 bytes of packet items.
uint32_t le(const Bytes& bytes, std::size_t at, int size)
{
    return getLE(bytes, at, size);
}

// A whole SendRRData reply of `session` carrying `cip`; `items` is the
// item count it announces.
Bytes rrReply(uint32_t session, const Bytes& cip, uint16_t items = 2)
{
    // Bytes left at zero are valid content: success status, interface handle 0, timeout 0 and the
    // empty null address item at 32 to 35.
    Bytes reply(40, 0);
    putLE(reply, 0, 0x6F, 2);
    // The header's length leaves out the header's own 24 bytes: 6 bytes of CIP give 22.
    putLE(reply, 2, 16 + cip.size(), 2);
    putLE(reply, 4, session, 4);
    // Two items are laid out whatever is announced here, so a caller can build a reply whose count
    // exceeds its content.
    putLE(reply, 30, items, 2);
    putLE(reply, 36, 0xB2, 2);
    putLE(reply, 38, cip.size(), 2);
    reply.insert(reply.end(), cip.begin(), cip.end());
    return reply;
}

// Every test gets its own adapter and a client aimed at it. Received images arrive through the
// callback while the test body runs, so `images` is touched only under `mutex`; tests go through
// imageCount and lastImage and poll with waitFor instead of reading the vector.
class ClientTest : public testing::Test {
protected:
    ClientTest() : adapter(testsupport::freeLoopbackPort())
    {
        // Model 6458: 2 bytes each way, the driver's settings.
        client = eip::makeClient(6458, adapter.tcpPort(), adapter.udpPort());
        // Every delivered image is kept, so a test can tell a new arrival from an old one by the
        // count alone.
        client->ImplicitDataCallback = [this](std::vector<unsigned char> image) {
            std::lock_guard<std::mutex> lock(mutex);
            images.push_back(std::move(image));
        };
    }

    // Gives the session handle, or 0 when no session came about.
    unsigned registerSession() { return client->RegisterSession(adapter.ip()); }

    void open()
    {
        // An ASSERT in a helper returns from the helper alone: after a failed registration
        // ForwardOpen is skipped, but the calling test goes on. A refused ForwardOpen throws out
        // of here and fails the test.
        ASSERT_NE(registerSession(), 0u);
        client->ForwardOpen();
    }

    std::size_t imageCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return images.size();
    }

    // Needs at least one image, since back() on an empty vector is undefined; callers first wait
    // for imageCount() > 0. The copy is made before the lock is released.
    std::vector<unsigned char> lastImage()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return images.back();
    }

    // The text of the CIPException that ForwardOpen raises.
    std::string forwardOpenFailure()
    {
        try {
            client->ForwardOpen();
        } catch (const CIPException& e) {
            return e.what();
        }
        // Comes back as text, so an unexpected success shows up as a mismatch in the caller's
        // comparison. Exceptions of other types pass through.
        return "no exception";
    }

    EipAdapter adapter;
    std::unique_ptr<NippaClient> client;
    std::mutex mutex;
    std::vector<std::vector<unsigned char>> images;
};

}  // namespace

TEST_F(ClientTest, RegistersOnceAndUnregisters)
{
    EXPECT_EQ(registerSession(), 0x11223344u);
    // With a session open the call returns its handle and sends nothing: the four calls of this
    // test make three registrations.
    EXPECT_EQ(registerSession(), 0x11223344u);
    EXPECT_EQ(client->getIPAddress(), adapter.ip());
    client->UnRegisterSession();
    // UnRegisterSession has no reply in the protocol, so the adapter's count can lag behind the
    // call and has to be polled.
    EXPECT_TRUE(waitFor([&] { return adapter.unregistrations() == 1; }));
    // The adapter numbers its sessions upwards, so a higher handle proves a new registration.
    EXPECT_EQ(registerSession(), 0x11223345u);
    client->Stop();
    EXPECT_EQ(registerSession(), 0x11223346u);
    EXPECT_EQ(adapter.registrations(), 3);
}

TEST_F(ClientTest, RegistrationFailuresGiveNoSession)
{
    // Too few parts and a part that is no number are both rejected with an exception before the
    // adapter sees a registration.
    EXPECT_THROW(client->RegisterSession("127.0.0"), std::invalid_argument);
    EXPECT_THROW(client->RegisterSession("127.x.0.2"), std::invalid_argument);
    EXPECT_EQ(adapter.registrations(), 0);

    testing::internal::CaptureStdout();
    // Nobody listens on this port, so the TCP connection fails. Unlike a malformed address this is
    // reported by handle 0 and a printed line.
    EXPECT_EQ(client->RegisterSession("127.0.0.1", static_cast<unsigned short>(testsupport::freeLoopbackPort())), 0u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("connection failed Target IP 127.0.0.1"), std::string::npos);

    // Three bytes of a 24-byte header: the reply ends before the session handle at offset 4.
    adapter.setReplyMode(EipAdapter::ReplyMode::Scripted, {0x65, 0x00, 0x04});
    EXPECT_EQ(registerSession(), 0u);
}

TEST(ClientRequest, ForwardOpenAndCloseLayout)
{
    NippaClient client;
    // Each direction gets its own length and real-time format, so a mix-up of the two would show
    // in the sizes below.
    client.setO_T_Length(2);
    client.setT_O_Length(300);
    client.setT_O_RealTimeFormat(RealTimeFormat::Modeless);
    client.setConfigurationInstanceID(100);
    Bytes open = client.forwardOpenRequest();
    // 40 bytes up to the CIP part and 60 of Forward_Open; the header's length field then holds 100
    // - 24 = 76.
    ASSERT_EQ(open.size(), 100u);
    EXPECT_EQ(le(open, 0, 2), 0x6Fu);
    EXPECT_EQ(le(open, 2, 2), 76u);
    EXPECT_EQ(le(open, 38, 2), 60u);
    // Service 0x54, a path of 2 words to class 6 instance 1 (the Connection Manager), then the
    // tick and timeout bytes.
    EXPECT_EQ(Bytes(open.begin() + 40, open.begin() + 48), (Bytes{0x54, 2, 0x20, 6, 0x24, 1, 0x0A, 0xF0}));
    // The size covers 2 data bytes, 4 of 32-bit header and 2 of sequence count. Above it lie bit 9
    // for variable length, bits 10-11 for priority, bits 13-14 for the connection type (2 is
    // point-to-point) and bit 15 for the redundant owner.
    EXPECT_EQ(le(open, 72, 2), 8u | 1 << 9 | 2 << 10 | 2 << 13 | 1 << 15);  // defaults, 2 + 6
    // The size takes the low 9 bits. Modeless adds the sequence count but no 32-bit header: 300 +
    // 2.
    EXPECT_EQ(le(open, 78, 2) & 0x1FF, 302u);
    EXPECT_EQ(le(open, 78, 2) >> 13 & 3, 1u);  // multicast
    // The path size counts 16-bit words: 9 words are the 18 bytes from offset 82 to the end.
    EXPECT_EQ(open[81], 9);
    // The path ends with the configuration instance, then the O->T connection point, then the T->O
    // one.
    EXPECT_EQ(Bytes(open.begin() + 92, open.end()), (Bytes{0x20, 4, 0x24, 100, 0x2C, 101, 0x2C, 102}));

    Bytes close = client.forwardCloseRequest();
    // 40 + 26 bytes, so the length field holds 66 - 24 = 42. The path size at 56 is 4 words, the 8
    // bytes from 58 on.
    ASSERT_EQ(close.size(), 66u);
    EXPECT_EQ(le(close, 2, 2), 42u);
    EXPECT_EQ(close[40], 0x4E);
    EXPECT_EQ(close[56], 4);
    EXPECT_EQ(Bytes(close.begin() + 58, close.end()), (Bytes{0x20, 4, 0x24, 0x40, 0x2C, 101, 0x2C, 102}));

    // A Null direction has no connection point in the path. Dropping both saves 4 bytes: the open
    // shrinks from 100 to 96 and its path from 9 to 7 words, the close from 66 to 62.
    client.setO_T_ConnectionType(ConnectionType::Null);
    client.setT_O_ConnectionType(ConnectionType::Null);
    open = client.forwardOpenRequest();
    ASSERT_EQ(open.size(), 96u);
    EXPECT_EQ(le(open, 2, 2), 72u);
    EXPECT_EQ(open[81], 7);
    EXPECT_EQ(client.forwardCloseRequest().size(), 62u);
}

TEST(ClientRequest, OutputDatagramLayout)
{
    NippaClient client;
    client.setO_T_Length(2);
    client.setOutputBit(0, 0, true);
    client.setOutputBit(0, 1, true);
    client.setOutputBit(0, 2, true);
    client.setOutputBit(0, 3, true);
    // Bit 8 is accepted but changes nothing: the datagram below still carries 0x0F and 0. A byte
    // index of 505 is refused.
    EXPECT_TRUE(client.setOutputBit(0, 8, true));
    EXPECT_FALSE(client.setOutputBit(505, 0, true));
    const Bytes datagram = client.outputDatagram(1, 1);
    // Two items. The sequenced address item 0x8002 has 8 bytes: connection ID 0 and encapsulation
    // sequence 1. The connected data item 0xB1 has 8 as well: sequence count 1, the 32-bit header
    // with its run bit set, and the two image bytes.
    EXPECT_EQ(datagram, (Bytes{2, 0, 2, 0x80, 8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xB1, 0, 8, 0, 1, 0, 1, 0, 0, 0, 0x0F, 0}));

    client.setO_T_RealTimeFormat(RealTimeFormat::Heartbeat);
    // A heartbeat carries no image: its data item has 4 bytes instead of 8. The word at 18 is 0,
    // neither the 2 nor the low word 5 of 0x10005.
    const Bytes heartbeat = client.outputDatagram(2, 0x10005);
    EXPECT_EQ(heartbeat.size(), 22u);
    EXPECT_EQ(le(heartbeat, 16, 2), 4u);
    EXPECT_EQ(le(heartbeat, 18, 2), 0u);
}

TEST_F(ClientTest, ForwardOpenCarriesTheDriverSettings)
{
    open();
    const Bytes request = adapter.lastForwardOpen();
    ASSERT_EQ(request.size(), 100u);
    EXPECT_EQ(le(request, 4, 4), 0x11223344u);
    // The packet interval is in microseconds: 100 ms.
    EXPECT_EQ(le(request, 68, 4), 100000u);
    // Compared with a plain client, the driver's connection has a fixed size (bit 9 clear) and no
    // redundant owner (bit 15 clear). The sizes are 2 + 6 and 2 + 2.
    EXPECT_EQ(le(request, 72, 2), 8u | 2 << 10 | 2 << 13);
    EXPECT_EQ(le(request, 78, 2), 4u | 2 << 10 | 2 << 13);
    EXPECT_EQ(Bytes(request.begin() + 82, request.begin() + 84), (Bytes{0x34, 4}));
    // The driver's O->T point is 102 and its T->O point 101, so 102 comes first.
    EXPECT_EQ(Bytes(request.begin() + 92, request.end()), (Bytes{0x20, 4, 0x24, 100, 0x2C, 102, 0x2C, 101}));
    // These are the two connection IDs the client proposes, O->T at 48 and T->O at 52; the latter
    // must not be 0.
    EXPECT_LT(le(request, 48, 4), 0x0FFFFFFFu);
    EXPECT_GE(le(request, 52, 4), 1u);
}

TEST_F(ClientTest, ForwardOpenRefusalsRaiseTheirTexts)
{
    ASSERT_NE(registerSession(), 0u);
    // General code 1 is reported with its number, followed by the additional status in decimal
    // (0x0100 is 256) and its text if one was sent. The other codes give their bare text,
    // "unknown" for one without an entry.
    const struct {
        uint8_t general;
        std::vector<uint16_t> additional;
        std::string text;
    } cases[] = {
        {1, {0x0100},
         "Connection failure, General Status Code: 1 Additional Status Code: 256 "
         "Connection in use or duplicate forward open"},
        {1, {}, "Connection failure, General Status Code: 1"},
        {8, {}, "Service not supported"},
        {0x2C, {}, "unknown"},
    };
    for (const auto& c : cases) {
        adapter.refuseForwardOpen(c.general, c.additional);
        testing::internal::CaptureStdout();
        EXPECT_EQ(forwardOpenFailure(), c.text);
        // The task that asked says so (at most once a second); the client
        // prints nothing itself.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // One session serves all four requests: a refusal neither ends it nor keeps the next request
    // from being sent.
    EXPECT_EQ(adapter.forwardOpens(), 4);
    EXPECT_FALSE(adapter.connectionOpen());
}

TEST_F(ClientTest, BrokenForwardOpenRepliesRaiseAndNeverCrash)
{
    const uint32_t session = registerSession();
    ASSERT_NE(session, 0u);
    Bytes shortData = rrReply(session, {0xD4, 0, 0, 0, 1, 2});
    // The item announces 40 bytes where 6 follow, while the header's length still fits the real
    // message.
    putLE(shortData, 38, 40, 2);  // a data item running past the message
    const Bytes replies[] = {
        {0x6F, 0x00},                                   // a header cut short
        shortData,
        rrReply(session, {0xD2, 0, 0, 0, 1, 2, 3, 4}),  // another service's reply
        rrReply(session, {0xD4, 0, 0, 0, 1, 2, 3, 4}),  // a success without the T->O ID
        rrReply(session, {0xD4, 0, 1, 1}),              // additional status announced, not sent
    };
    for (const Bytes& reply : replies) {
        // A fresh session for each reply keeps leftovers of one case in the stream from spoiling
        // the next.
        client->Stop();
        ASSERT_NE(registerSession(), 0u);
        // Set after registering, because a scripted reply answers the registration too; for the
        // same reason the mode returns to Normal before the next round.
        adapter.setReplyMode(EipAdapter::ReplyMode::Scripted, reply);
        testing::internal::CaptureStdout();
        EXPECT_EQ(forwardOpenFailure(), "Invalid Reply Received");
        testing::internal::GetCapturedStdout();
        adapter.setReplyMode(EipAdapter::ReplyMode::Normal);
    }
    // A success that announces more items than it carries opens all the same.
    client->Stop();
    // The reply must carry the handle of the session now open, so it is built from this one.
    const uint32_t again = registerSession();
    // Four bytes of CIP reply head and 26 zero bytes, which is a Forward_Open success without
    // application reply.
    Bytes success{0xD4, 0, 0, 0};
    success.resize(30, 0);
    adapter.setReplyMode(EipAdapter::ReplyMode::Scripted, rrReply(again, success, 0xFFFF));
    EXPECT_NO_THROW(client->ForwardOpen());
    // The reply holds no socket address item, so the configured port stays in force.
    EXPECT_EQ(client->getTargetUDPPort(), adapter.udpPort());
    client->Stop();
}

TEST_F(ClientTest, SilentModuleFailsForwardOpen)
{
    ASSERT_NE(registerSession(), 0u);
    adapter.setReplyMode(EipAdapter::ReplyMode::Silent);
    testing::internal::CaptureStdout();
    // A reply that never comes raises the same text as a broken one; the printed "Receive failure"
    // tells them apart.
    EXPECT_EQ(forwardOpenFailure(), "Invalid Reply Received");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Receive failure"), std::string::npos);
}

TEST_F(ClientTest, ExchangesImagesCyclically)
{
    // Inputs and output bit are set before opening, so that the first datagram of each direction
    // already carries them.
    adapter.setInput({0x0F, 0xAA});
    client->setOutputBit(1, 5, true);
    open();
    ASSERT_TRUE(waitFor([&] { return imageCount() > 0; }));
    const auto image = lastImage();
    // The callback gets the full 505-byte image although the module sends 2 bytes.
    ASSERT_EQ(image.size(), 505u);
    EXPECT_EQ(image[0], 0x0F);
    EXPECT_EQ(image[1], 0xAA);
    EXPECT_EQ(client->getMessageTimeoutCount(), 0u);
    EXPECT_GT(client->getLastReceivedImplicitMessage(), 0);

    ASSERT_TRUE(waitFor([&] { return adapter.outputCount() > 0; }));
    const Bytes first = adapter.outputDatagrams().front();
    ASSERT_EQ(first.size(), 26u);
    // The encapsulation sequence starts at 1 on a new connection.
    EXPECT_EQ(le(first, 10, 4), 1u);
    // From offset 20: the 32-bit header with the run bit, then the image, where bit 5 of byte 1 is
    // 0x20.
    EXPECT_EQ(Bytes(first.begin() + 20, first.end()), (Bytes{1, 0, 0, 0, 0x00, 0x20}));

    client->setOutputBit(0, 3, true);
    // Offset 24 is image byte 0, and bit 3 alone makes 0x08. back() is valid because a datagram
    // was already waited for.
    EXPECT_TRUE(waitFor([&] { return adapter.outputDatagrams().back()[24] == 0x08; }));

    // One byte is given, so byte 1 of the image must keep its 0xAA.
    adapter.setInput({0x01});
    EXPECT_TRUE(waitFor([&] { return lastImage()[0] == 0x01; }));
    EXPECT_EQ(lastImage()[1], 0xAA);
}

TEST_F(ClientTest, ReopeningRestartsTheEncapsulationSequenceOnly)
{
    open();
    ASSERT_TRUE(waitFor([&] { return adapter.outputCount() >= 2; }));
    // Stop sends no Forward_Close, which is what leaves the adapter's connection open for the
    // refusal below.
    client->Stop();
    // Offset 18 is the CIP sequence count. It is read after Stop, so that it stands for the end of
    // the first connection.
    const uint32_t lastCip = le(adapter.outputDatagrams().back(), 18, 2);
    // The module was not told: it owns the connection until its timeout.
    ASSERT_NE(registerSession(), 0u);
    testing::internal::CaptureStdout();
    EXPECT_NE(forwardOpenFailure().find("Ownership conflict"), std::string::npos);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(waitFor([&] { return !adapter.connectionOpen(); }));
    EXPECT_EQ(adapter.connectionTimeouts(), 1);
    open();
    // The adapter names every connection anew; find the new one's first datagram.
    const auto current = [&] {
        // Datagrams of the old connection stay in the list, so the ID at offset 6 decides which
        // ones count.
        for (const Bytes& d : adapter.outputDatagrams())
            if (le(d, 6, 4) == adapter.outputConnectionId())
                return d;
        // Empty means that nothing has arrived yet; the wait below polls on it.
        return Bytes{};
    };
    ASSERT_TRUE(waitFor([&] { return !current().empty(); }));
    const Bytes first = current();
    EXPECT_EQ(le(first, 10, 4), 1u);
    // Only the encapsulation sequence at offset 10 went back to 1; the CIP count runs on across
    // connections.
    EXPECT_GT(le(first, 18, 2), lastCip);
    // One registration at the start and one after Stop: the last open() found the session still
    // there.
    EXPECT_EQ(adapter.registrations(), 2);
    client->ForwardClose();
}

TEST_F(ClientTest, CountsWindowsWithoutDataAndFiltersForeignDatagrams)
{
    adapter.setInput({1, 2});
    open();
    ASSERT_TRUE(waitFor([&] { return imageCount() > 0; }));
    // With the module silent, each window that passes without data adds one to the timeout count.
    adapter.setProducing(false);
    ASSERT_TRUE(waitFor([&] { return client->getMessageTimeoutCount() >= 2; }));

    // Another connection's data reach nobody and leave the count alone; a
    // bare header of the connection resets it.
    const std::size_t seen = imageCount();
    // 20 bytes of headers and 4 of data, so offset 23 would land in image byte 3, which is checked
    // below.
    Bytes foreign(24, 0);
    putLE(foreign, 6, adapter.inputConnectionId() + 1, 4);
    foreign[23] = 0x77;
    adapter.sendRaw(foreign);
    Bytes bare(20, 0);
    putLE(bare, 6, adapter.inputConnectionId(), 4);
    adapter.sendRaw(bare);
    // The foreign datagram was sent first. Once the bare one has reset the count the foreign one
    // has had its turn, so the image count and image byte 3 can be checked without a delay.
    EXPECT_TRUE(waitFor([&] { return client->getMessageTimeoutCount() == 0; }));
    EXPECT_EQ(imageCount(), seen);
    EXPECT_NE(client->inputImage()[3], 0x77);

    // A short datagram overwrites the image's start and keeps the rest.
    Bytes one(21, 0x11);
    putLE(one, 6, adapter.inputConnectionId(), 4);
    adapter.sendRaw(one);
    ASSERT_TRUE(waitFor([&] { return imageCount() > seen; }));
    EXPECT_EQ(lastImage()[0], 0x11);
    EXPECT_EQ(lastImage()[1], 2);

    // An oversized datagram fills the image and drops the rest.
    Bytes big(20 + 600, 0x5A);
    putLE(big, 6, adapter.inputConnectionId(), 4);
    adapter.sendRaw(big);
    ASSERT_TRUE(waitFor([&] { return lastImage()[0] == 0x5A; }));
    EXPECT_EQ(lastImage(), std::vector<unsigned char>(505, 0x5A));
}

TEST_F(ClientTest, DatagramsOfAnotherConnectionKeepNoConnectionAlive)
{
    open();
    ASSERT_TRUE(waitFor([&] { return imageCount() > 0; }));
    adapter.setProducing(false);
    // From the module's address and port, every 100 ms, while the count is
    // watched: it must still grow window by window.
    std::atomic<bool> done{false};
    std::thread sender([&] {
        Bytes foreign(22, 0);
        // Flipping bits 16 to 23 gives an ID that differs from the connection's own, whatever that
        // is.
        putLE(foreign, 6, adapter.inputConnectionId() ^ 0x00FF0000, 4);
        while (!done) {
            adapter.sendRaw(foreign);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // An EXPECT, not an ASSERT: returning here would destroy a joinable std::thread, which
    // terminates the program.
    EXPECT_TRUE(waitFor([&] { return client->getMessageTimeoutCount() >= 2; }, std::chrono::seconds(3)));
    // Must come before join(), or the sender would loop forever.
    done = true;
    sender.join();
}

TEST_F(ClientTest, ForwardCloseEndsTheConnection)
{
    open();
    ASSERT_TRUE(waitFor([&] { return adapter.outputCount() > 0; }));
    client->ForwardClose();
    EXPECT_EQ(adapter.forwardCloses(), 1);
    EXPECT_FALSE(adapter.connectionOpen());
    const Bytes request = adapter.lastForwardClose();
    // The close names its connection by the serial number, at 48 here and at 56 in the open.
    EXPECT_EQ(le(request, 48, 2), le(adapter.lastForwardOpen(), 56, 2));
    EXPECT_EQ(request[61], 0x40);

    open();
    // A refused close raises the text of its general status, and the adapter's connection stays
    // open until it times out.
    adapter.refuseForwardClose(0x0C);
    try {
        client->ForwardClose();
        FAIL() << "no exception";
    } catch (const CIPException& e) {
        EXPECT_STREQ(e.what(), "Object state conflict");
    }
    adapter.refuseForwardClose(0);
    client->UnRegisterSession();
    EXPECT_TRUE(waitFor([&] { return adapter.unregistrations() == 1; }));
    ASSERT_TRUE(waitFor([&] { return !adapter.connectionOpen(); }));  // its own timeout

    // A reply cut short leaves the stream out of step: the session is given up.
    open();
    // Two bytes of a header answer the close, so the client can no longer tell where the next
    // reply begins.
    adapter.setReplyMode(EipAdapter::ReplyMode::Scripted, {0x6F, 0x00});
    testing::internal::CaptureStdout();
    EXPECT_THROW(client->ForwardClose(), CIPException);
    testing::internal::GetCapturedStdout();
    // The connection went with it: the unregistration sends nothing and
    // reports no failed send.
    testing::internal::CaptureStdout();
    client->UnRegisterSession();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Failed to send"), std::string::npos);
}

TEST(ClientPorts, OutputDataGoToThePortTheModuleAnnounces)
{
    // (item type, announced port) pairs, and whether the module consumes on
    // the first announced port instead of the configured one.
    const int elsewhere = testsupport::freeLoopbackPort();
    const struct {
        const char* what;
        std::vector<std::pair<uint16_t, bool>> items;  // type, names `elsewhere` (else the configured port)
    } cases[] = {
        {"O->T item first, T->O item naming the configured port", {{0x8000, true}, {0x8001, false}}},
        {"T->O item after the O->T one", {{0x8001, false}, {0x8000, true}}},
        {"T->O item only, as modules relying on it send", {{0x8001, true}}},
        {"no item: the configured port", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new adapter and client for each case keep one case's announcements out of the next.
        EipAdapter adapter(testsupport::freeLoopbackPort());
        bool moved = false;
        for (const auto& [type, named] : c.items) {
            // The item type gives the direction, 0x8000 for O->T and 0x8001 for T->O, and the port
            // is either the new one or the configured one.
            adapter.announceSocketItem(type, named ? elsewhere : adapter.udpPort());
            moved = moved || named;
        }
        if (moved)
            adapter.consumeOn(elsewhere);
        auto client = eip::makeClient(6458, adapter.tcpPort(), adapter.udpPort());
        ASSERT_NE(client->RegisterSession(adapter.ip()), 0u);
        client->ForwardOpen();
        EXPECT_TRUE(waitFor([&] { return adapter.outputCount() >= 2; }, std::chrono::seconds(3)));
        // Not even the first datagram may go to the other port.
        EXPECT_EQ(adapter.dropped(EipAdapter::Drop::WrongPort), 0);
        // The announced port steers the sending but does not overwrite the configured setting.
        EXPECT_EQ(client->getTargetUDPPort(), adapter.udpPort());
        client->ForwardClose();
    }
}

TEST_F(ClientTest, TheLargestForwardOpenReplyInTwoSegmentsIsReadWhole)
{
    // 255 words of application reply make the longest legal reply (580 bytes).
    adapter.setApplicationReply(Bytes(510, 0x5A));
    // TCP keeps no message borders: the client has to go on reading until the length in the header
    // is satisfied.
    adapter.splitReplies(true);
    adapter.setAttribute(1, 0, 0, {1, 0});
    open();
    EXPECT_EQ(le(adapter.lastForwardOpen(), 0, 2), 0x6Fu);
    EXPECT_NO_THROW(client->ForwardClose());
    EXPECT_FALSE(adapter.connectionOpen());
    EXPECT_NO_THROW(client->GetAttributeAll(1));  // nothing left over in the stream
}

TEST_F(ClientTest, ALateReplyIsNotTakenForTheNextRequestsOwn)
{
    ASSERT_NE(registerSession(), 0u);
    adapter.setAttribute(1, 1, 0, {1, 2});
    // Longer than the client waits for a reply, so the first request fails while its answer is
    // still to come.
    adapter.delayNextForwardOpen(std::chrono::milliseconds(6000));
    testing::internal::CaptureStdout();
    EXPECT_EQ(forwardOpenFailure(), "Invalid Reply Received");
    // The module answers late and opens that connection; until it times out
    // a second owner is refused. The driver retries as its task does.
    EXPECT_TRUE(waitFor([&] {
        // A refusal counts as not yet, so waitFor calls again with a new request until one is
        // accepted.
        try {
            client->ForwardOpen();
            return true;
        } catch (const CIPException&) {
            return false;
        }
    }, std::chrono::seconds(15)));
    testing::internal::GetCapturedStdout();
    // The accepted request's T->O ID at offset 52 is the one the adapter produces with. Had the
    // client taken the late reply for this request's, the two would differ.
    EXPECT_EQ(le(adapter.lastForwardOpen(), 52, 4), adapter.inputConnectionId());
    EXPECT_NO_THROW(client->ForwardClose());
    EXPECT_FALSE(adapter.connectionOpen());
    // An explicit request after it gets its own data, so no stale reply is left in the stream.
    EXPECT_EQ(client->GetAttributeAll(1, 1), (Bytes{1, 2}));
}
