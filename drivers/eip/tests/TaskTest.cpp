// Items and tasks: decoding of input images, output bits, and the task's
// supervision against the test adapter (inputs with quality 1, output
// writes on the wire, lost data with quality 2 and reconnection).
#include "eip/EipConfig.h"
#include "eip/EIPTask.h"
#include "testsupport/EipAdapter.h"
#include "testsupport/SilentListener.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using Poco::Dynamic::Var;
using testsupport::EipAdapter;
using testsupport::waitFor;

namespace {

// The tests move from decoding plain byte images, through items on a task that never runs, to
// tasks exchanging data with an EipAdapter or facing a silent peer. An item has two links:
// bindItem ties it to a named variable, addItems to a task and so to the client's images. Input
// flows from image to item to variable, and writes flow from variable to item to output image.
// Tasks work in the background after run, so the tests poll with waitFor. A task gets a raw client
// pointer, so each test creates the client first and it outlives the task.
AbstractVariable* variable(const std::string& name, unsigned short type)
{
    AbstractVariable* v = CreateVariable(0, type, 2, "0");
    if (!addVariable(v, name.c_str()))
        throw std::runtime_error("variable " + name + " exists");
    return v;
}

// Quality 0 means no module data yet, 1 fresh data, and 2 lost data with the last value kept. The
// variable must have been created first.
std::pair<Var, unsigned short> reading(const std::string& name)
{
    Var value;
    unsigned short quality = 0;
    getVariablePoint(name.c_str())->getValue(value, quality);
    return {value, quality};
}

std::vector<unsigned char> image(std::initializer_list<std::pair<std::size_t, unsigned char>> bytes)
{
    // Valid indexes are 0 to 504. The tests use 504 and 505 to probe the edges, and bytes not
    // named stay zero.
    std::vector<unsigned char> result(505, 0);
    for (const auto& [at, value] : bytes)
        result[at] = value;
    return result;
}

}  // namespace

TEST(Decode, AnalogValuesScaleByRangeCode)
{
    // The two bytes form a signed 16-bit number, high byte first, divided according to the code.
    // 0x012C is 300: code 0 divides by 1000 for 0.3, code 3 by 10 for 30, code 10 by 10000 for
    // 0.03, while 16, 27 and 255 leave it as it is. 0xFF38 is -200, and code 1 divides by 100 for
    // -2.
    const struct {
        unsigned char high, low, code;
        float value;
    } cases[] = {
        {0x01, 0x2C, 0, 0.3f},    {0x01, 0x2C, 3, 30.0f},  {0x01, 0x2C, 16, 300.0f}, {0x01, 0x2C, 27, 300.0f},
        {0x01, 0x2C, 255, 300.0f}, {0xFF, 0x38, 1, -2.0f}, {0x80, 0x00, 3, -3276.8f}, {0x01, 0x2C, 26, 0.3f},
        {0x01, 0x2C, 10, 0.03f},
    };
    for (const auto& c : cases) {
        const auto value = eip::decodeAnalog(image({{4, c.high}, {5, c.low}, {40, c.code}}), 4, 40);
        ASSERT_TRUE(value.has_value());
        // The cast to int16_t restores the sign: 0xFF38 is 65336 as an int and -200 after it. As
        // this line uses rangeDivisor itself, a wrong divisor shows only in the next check,
        // against the table.
        EXPECT_EQ(*value, static_cast<float>(static_cast<int16_t>(c.high << 8 | c.low)) / eip::rangeDivisor(c.code));
        EXPECT_NEAR(*value, c.value, 1e-4) << int(c.code);
    }
    // A value at 504 would need its low byte at 505, past the end. The next line puts the range
    // code past the end instead. Both give no value rather than a partial one.
    EXPECT_FALSE(eip::decodeAnalog(image({}), 504, 0).has_value());
    EXPECT_FALSE(eip::decodeAnalog(image({}), 0, 505).has_value());
}

TEST(Decode, Bits)
{
    const auto bytes = image({{3, 0x80}});
    EXPECT_EQ(eip::decodeBit(bytes, 3, 7), true);
    EXPECT_EQ(eip::decodeBit(bytes, 3, 6), false);
    // Bit 8 does not exist in a byte and reads as false even from 0xFF, whereas a byte outside the
    // image gives no value at all.
    EXPECT_EQ(eip::decodeBit(image({{3, 0xFF}}), 3, 8), false);
    EXPECT_FALSE(eip::decodeBit(bytes, 505, 0).has_value());
}

TEST(TaskItems, InputUpdateFeedsEveryItemWithQualityOne)
{
    Ostra::Net::Nippa::NippaClient client;
    eip::EIPTask task(1, &client, "127.0.0.2");
    // The constructor argument becomes the item's type, which is also given to its variable below,
    // so both sides agree: 10 for the analog items, 1 for the bits.
    eip::EIPItem ai(10), ao(10), di(1), other(1);
    ai.property = eip::AI;
    ai.inputByte = 4;
    ai.rangeIndex = 10;
    ao.property = eip::AO;
    di.property = eip::DI;
    di.inputByte = 3;
    di.inputBit = 7;
    // A property outside the handled kinds: the update must pass this item over, leaving its
    // variable at quality 0.
    other.property = 9;
    const std::pair<eip::EIPItem*, const char*> bound[] = {
        {&ai, "t.ai"}, {&ao, "t.ao"}, {&di, "t.di"}, {&other, "t.other"}};
    for (const auto& [item, name] : bound) {
        variable(name, item->type);
        ASSERT_TRUE(driverframe::bindItem(item, name));
        task.addItems(item);
    }
    // Called directly, without a connection. For ai, bytes 4 and 5 hold 0xFF38, or -200, and byte
    // 10 holds code 1, giving -2.0; for di, bit 7 of byte 3 is set by 0x80.
    task.setItemValue(image({{0, 0x01}, {1, 0x2C}, {3, 0x80}, {4, 0xFF}, {5, 0x38}, {10, 1}}));
    EXPECT_FLOAT_EQ(reading("t.ai").first.convert<float>(), -2.0f);
    EXPECT_EQ(reading("t.ai").second, 1);
    // AO: input byte and range index 0, so bytes 0-1 scaled by code image[0] = 1.
    EXPECT_FLOAT_EQ(reading("t.ao").first.convert<float>(), 3.0f);
    EXPECT_EQ(reading("t.di").first.convert<bool>(), true);
    EXPECT_EQ(reading("t.other").second, 0);

    // The single-item read decodes an AO item as its bit.
    Var ignored;
    // read uses the client's own input image, which setItemValue did not change. In the image
    // passed above, bit 0 of byte 0 is set and would have read true, so the false below shows
    // which image was used.
    EXPECT_TRUE(ao.read(ignored));
    EXPECT_EQ(reading("t.ao").first.convert<bool>(), false);  // bit 0 of byte 0 in an all-zero image
}

TEST(TaskItems, OutputWritesChangeOnlyTheirBit)
{
    Ostra::Net::Nippa::NippaClient client;
    eip::EIPTask task(1, &client, "127.0.0.2");
    eip::EIPItem doItem(1), far(1), wide(1), di(1);
    doItem.property = eip::DO;
    doItem.outputByte = 1;
    doItem.outputBit = 5;
    far.property = eip::DO;
    far.outputByte = 505;
    wide.property = eip::DO;
    wide.outputBit = 8;
    for (eip::EIPItem* item : {&doItem, &far, &wide, &di})
        task.addItems(item);

    // Sets a neighbouring bit first: writing bit 5 must give 0x01 | 0x20 = 0x21, and clearing it
    // must leave 0x01.
    client.setOutputBit(1, 0, true);
    EXPECT_TRUE(doItem.write(Var(true)));
    EXPECT_EQ(client.outputImage()[1], 0x21);
    // The value is converted, so the string "0" counts as false. An empty Var has nothing to
    // convert and throws.
    EXPECT_TRUE(doItem.write(Var(std::string("0"))));
    EXPECT_EQ(client.outputImage()[1], 0x01);
    EXPECT_THROW(doItem.write(Var()), Poco::InvalidAccessException);

    // Three writes that must not touch the image but answer differently: bit 8 and an item that is
    // not an output are accepted without effect, while byte 505, one past the end, is refused.
    const auto before = client.outputImage();
    EXPECT_TRUE(wide.write(Var(true)));
    EXPECT_FALSE(far.write(Var(true)));
    EXPECT_TRUE(di.write(Var(true)));
    EXPECT_EQ(client.outputImage(), before);

    // Never given to addItems, so it has no task to pass a read or write to, and both report
    // failure.
    eip::EIPItem unattached(1);
    EXPECT_FALSE(unattached.write(Var(true)));
    Var value;
    EXPECT_FALSE(unattached.read(value));
}

TEST(Task, ExchangesWithTheModuleAndReconnectsAfterLostData)
{
    EipAdapter adapter(testsupport::freeLoopbackPort());
    // 0x05 sets bits 0 and 2: the input item reads bit 2, and the output item's variable follows
    // bit 0 before anything is written to it.
    adapter.setInput({0x05, 0x00});
    auto client = eip::makeClient(6458, adapter.tcpPort(), adapter.udpPort());
    eip::EIPTask task(7, client.get(), adapter.ip());
    eip::EIPItem in(1), out(1);
    in.property = eip::DI;
    in.inputBit = 2;
    out.property = eip::DO;
    out.inputBit = 0;
    out.outputByte = 1;
    out.outputBit = 3;
    variable("task.in", 1);
    AbstractVariable* outVariable = variable("task.out", 1);
    for (const auto& [item, name] : {std::pair{&in, "task.in"}, std::pair{&out, "task.out"}}) {
        ASSERT_TRUE(driverframe::bindItem(item, name));
        task.addItems(item);
    }
    EXPECT_EQ(reading("task.in").second, 0);

    task.run();
    // A second run on a running task must change nothing; one registration and one Forward_Open
    // below confirm it.
    task.run();
    ASSERT_TRUE(waitFor([&] { return reading("task.in").second == 1; }));
    EXPECT_EQ(reading("task.in").first.convert<bool>(), true);
    EXPECT_EQ(reading("task.out").first.convert<bool>(), true);
    EXPECT_EQ(adapter.registrations(), 1);
    EXPECT_EQ(adapter.forwardOpens(), 1);

    ASSERT_TRUE(outVariable->writeItem(Var(true)));
    EXPECT_TRUE(waitFor([&] {
        const auto datagrams = adapter.outputDatagrams();
        // Output byte 1 is at index 24 + 1 of the datagram, and bit 3 is 0x08.
        return !datagrams.empty() && datagrams.back()[25] == 0x08;
    }));

    adapter.setProducing(false);
    ASSERT_TRUE(waitFor([&] { return reading("task.in").second == 2; }));
    EXPECT_EQ(reading("task.in").first.convert<bool>(), true);  // value kept
    // The input changes while the module is silent, so the later false can come only from data
    // received after reconnecting.
    adapter.setInput({0x00, 0x00});
    adapter.setProducing(true);
    ASSERT_TRUE(waitFor([&] { return reading("task.in").second == 1; }));
    EXPECT_EQ(reading("task.in").first.convert<bool>(), false);
    // Recovery registers a new session instead of only opening a connection again in the old one.
    EXPECT_EQ(adapter.registrations(), 2);

    task.stop();
    // Two connections have been opened by now but only one Forward_Close is counted: it comes from
    // stop, not from the lost connection.
    EXPECT_EQ(adapter.forwardCloses(), 1);
    EXPECT_TRUE(waitFor([&] { return adapter.unregistrations() == 1; }));
    EXPECT_EQ(reading("task.in").second, 1);  // stop leaves the variables alone

    task.run();
    // The third open shows that a stopped task can be run again.
    ASSERT_TRUE(waitFor([&] { return adapter.forwardOpens() >= 3 && adapter.connectionOpen(); }));
    task.stop();
}

TEST(Task, StopsWhileTheModuleIsUnreachableOrRefuses)
{
    EipAdapter adapter(testsupport::freeLoopbackPort());
    // The adapter goes on refusing with this status until told otherwise. 0x0113 is 275 in
    // decimal, the form in which the driver prints it.
    adapter.refuseForwardOpen(1, {0x0113});
    auto client = eip::makeClient(6458, adapter.tcpPort(), adapter.udpPort());
    eip::EIPTask refused(1, client.get(), adapter.ip());
    testing::internal::CaptureStdout();
    refused.run();
    // Waiting for three attempts makes sure that stop meets a task already in its retry loop.
    ASSERT_TRUE(waitFor([&] { return adapter.forwardOpens() >= 3; }));
    refused.stop();
    EXPECT_TRUE(refused.reconnecting());

    auto nowhere = eip::makeClient(6458, testsupport::freeLoopbackPort(), adapter.udpPort());
    eip::EIPTask unreachable(2, nowhere.get(), "127.0.0.1");
    unreachable.run();
    // Stop follows run directly, so it may come before, during or after the first connection
    // attempt and must cope with each.
    unreachable.stop();
    EXPECT_TRUE(unreachable.reconnecting());
    testing::internal::GetCapturedStdout();
}

// Stop cuts short whatever the task waits for on a module that went quiet:
// a connect whose handshake never completes, a registration that a peer
// accepts and never answers, and the Forward_Close of an open connection
// (still sent, but not waited for long).
TEST(Task, StopsWithinASecondWhateverASilentModuleLeavesItWaitingFor)
{
    using namespace std::chrono_literals;
    // Runs a task on the module, lets `settle` bring it to its wait, and
    // times the stop (milliseconds).
    const auto timeToStop = [](int tcpPort, int udpPort, const std::string& ip, const std::function<void()>& settle) {
        auto client = eip::makeClient(6458, tcpPort, udpPort);
        eip::EIPTask task(1, client.get(), ip);
        task.run();
        settle();
        // Timing starts after settle, so the time taken to reach the wait is not counted.
        const auto asked = std::chrono::steady_clock::now();
        task.stop();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    };
    // Results are collected and checked only after the capture has ended, so a failure can show
    // what the driver printed.
    std::vector<std::pair<std::string, long>> stops;
    testing::internal::CaptureStdout();
    for (const bool dropSyns : {true, false}) {
        testsupport::SilentListener silent(dropSyns);
        stops.emplace_back(dropSyns ? "handshake never completes" : "accepted, never answered",
                           timeToStop(silent.port(), testsupport::freeLoopbackPort(), "127.0.0.1",
                                      [] { std::this_thread::sleep_for(300ms); }));
    }
    EipAdapter adapter(testsupport::freeLoopbackPort());
    bool opened = false;
    stops.emplace_back("silent during Forward_Close",
                       timeToStop(adapter.tcpPort(), adapter.udpPort(), adapter.ip(), [&] {
                           // The outcome is stored and checked at the end, because an ASSERT here
                           // would leave only this lambda and not the test.
                           opened = waitFor([&] { return adapter.connectionOpen(); });
                           // The module counts the connection open as it answers;
                           // the task takes the answer a moment later.
                           std::this_thread::sleep_for(500ms);
                           // Silenced only once the connection is open, so the Forward_Close is
                           // what goes unanswered. The adapter still counts it.
                           adapter.setReplyMode(EipAdapter::ReplyMode::Silent);
                       }));
    const std::string printed = testing::internal::GetCapturedStdout();
    for (const auto& [what, milliseconds] : stops)
        EXPECT_LT(milliseconds, 1000) << what << "\n" << printed;
    EXPECT_TRUE(opened);
    EXPECT_EQ(adapter.forwardCloses(), 1);
}

TEST(Task, PacesItsAttemptsWhileTheModuleIsAbsent)
{
    // Nothing listens there: every attempt fails at once and says so.
    auto client = eip::makeClient(6458, testsupport::freeLoopbackPort(), testsupport::freeLoopbackPort());
    eip::EIPTask task(3, client.get(), "127.0.0.1");
    testing::internal::CaptureStdout();
    task.run();
    // Six seconds cover the attempts at 0 s and 5 s but not one at 10 s. Stop then falls about 1 s
    // into a 5 s pause and has to break it off.
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    const auto stopping = std::chrono::steady_clock::now();
    task.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));
    const std::string printed = testing::internal::GetCapturedStdout();
    int attempts = 0;
    for (std::size_t at = printed.find("connection failed"); at != std::string::npos;
         at = printed.find("connection failed", at + 1))
        ++attempts;
    EXPECT_EQ(attempts, 2) << printed;  // at once, and 5 s later
}

TEST(Task, AForwardOpenRefusedAgainAndAgainIsRetriedEvery100MsAndPrintedOnceASecond)
{
    EipAdapter adapter(testsupport::freeLoopbackPort());
    adapter.refuseForwardOpen(1, {0x0113});
    auto client = eip::makeClient(6458, adapter.tcpPort(), adapter.udpPort());
    eip::EIPTask task(4, client.get(), adapter.ip());
    testing::internal::CaptureStdout();
    task.run();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Read before the refusals are lifted, so one more may slip in between these two statements.
    // The upper bound of refused + 1 below allows for it.
    const int refused = adapter.forwardOpens();
    adapter.refuseForwardOpen(0);
    const bool opened = waitFor([&] { return adapter.connectionOpen(); });
    task.stop();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened);
    // An attempt every 100 ms makes about 25 in 2.5 s; 15 leaves room for a slow machine.
    EXPECT_GE(refused, 15) << "Forward_Open attempts in 2.5 s";

    int printedRefusals = 0;
    for (std::size_t at = printed.find("Additional Status Code: 275"); at != std::string::npos;
         at = printed.find("Additional Status Code: 275", at + 1))
        ++printedRefusals;
    // Lines at about 0, 1 and 2 s make three; the limit of 4 leaves some slack.
    EXPECT_LE(printedRefusals, 4) << printed;

    // Line by line: the refusal at once and once a second after, then how
    // many were held back, told when the module accepted.
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = printed.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(printed.substr(at, end - at));
    ASSERT_FALSE(lines.empty()) << printed;
    int reported = 0;
    unsigned heldBack = 0;
    for (const std::string& line : lines) {
        if (line.find("Connection failure, General Status Code: 1 Additional Status Code: 275") !=
            std::string::npos) {
            EXPECT_NE(line.find("Target IP " + adapter.ip()), std::string::npos) << line;
            ++reported;
        } else {
            // A line that is not a refusal must be the summary of those held back; other output
            // fails the test here.
            ASSERT_EQ(std::sscanf(line.c_str(), "Ethernet/IP Driver error:Forward_Open refused %u more times",
                                  &heldBack),
                      1)
                << line;
        }
    }
    EXPECT_GE(reported, 2) << printed;
    EXPECT_LE(reported, 4) << printed;
    // Each refusal is either printed or held back, so the two must add up: with 25 refusals and 3
    // printed, the summary should say 22.
    EXPECT_GE(static_cast<int>(heldBack) + reported, refused) << printed;
    EXPECT_LE(static_cast<int>(heldBack) + reported, refused + 1) << printed;
    // The summary must come last, as nothing is left to report once the module has accepted.
    EXPECT_EQ(lines.back().find("Ethernet/IP Driver error:Forward_Open refused"), 0u) << printed;
}
