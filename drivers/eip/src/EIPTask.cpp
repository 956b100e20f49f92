/*
 * Keeps one remote module connected from a background activity and passes values between its I/O
 * images and the items. The activity registers a session, opens the connection, then watches the
 * timeout count; a lost module turns its items bad and starts the cycle again. Input images arrive
 * through the client's callback, while variables read and write through callables that addItems
 * installs. reconnect_ steers the loop: 0 means the connection is open, anything else that runTask
 * has to connect.
 */
#include "eip/EIPTask.h"

#include <Poco/ThreadPool.h>

#include <algorithm>
#include <iostream>

using Poco::Dynamic::Var;

namespace eip {

float rangeDivisor(uint8_t code)
{
    static const float divisors[27] = {1000, 100, 100, 10, 10000, 10000, 1000, 1000, 1000, 1000, 10000, 10, 100, 1000,
                                       10,   10,  1,   10, 1,     10,    10,   1,    10,   10,   10,    10, 1000};
    return code < 27 ? divisors[code] : 1.0f;
}

// An absent result means the byte lies outside the image; a bit number above 7 gives false
// instead.
std::optional<bool> decodeBit(const std::vector<unsigned char>& image, std::size_t byte, unsigned bit)
{
    if (byte >= image.size())
        return std::nullopt;
    return bit < 8 && (image[byte] >> bit) & 1;
}

// The value is a signed 16-bit number, high byte first, scaled by the range code found in the same
// image. Bytes 0xFF 0x38 are -200, and range code 3 divides by 10, giving -20.0.
std::optional<float> decodeAnalog(const std::vector<unsigned char>& image, std::size_t byte, std::size_t rangeIndex)
{
    if (byte + 1 >= image.size() || rangeIndex >= image.size())
        return std::nullopt;
    const auto raw = static_cast<int16_t>(image[byte] << 8 | image[byte + 1]);
    return static_cast<float>(raw) / rangeDivisor(image[rangeIndex]);
}

bool EIPItem::read(Var& value)
{
    return readCallable ? readCallable(value) : false;
}

bool EIPItem::write(const Var& value)
{
    if (!writeCallable)
        return false;
    Var copy = value;
    return writeCallable(copy);
}

EIPTask::EIPTask(unsigned taskId, Ostra::Net::Nippa::NippaClient* client, std::string ip)
    : FrameTask(taskId),
      activity_(this, &EIPTask::runTask),
      client_(client),
      ip_(std::move(ip)),
      refusal_([](const std::string& text) { std::cout << text << std::flush; },
               [this](unsigned count) {
                   return "Ethernet/IP Driver error:Forward_Open refused " + std::to_string(count) +
                          " more times, not reported Target IP " + ip_ + "\n";
               })
{
    client_->ImplicitDataCallback = [this](std::vector<unsigned char> image) { setItemValue(std::move(image)); };
}

EIPTask::~EIPTask()
{
    // The activity ends first, so the client is used by one thread only.
    endActivity();
    // After stop() reconnect_ is 1 and there is no connection left to close. An exception must not
    // leave a destructor, since that would end the process.
    if (reconnect_ == 0) {
        try {
            leaveModule();
        } catch (...) {
        }
    }
    // Items and client outlive the task (their variables keep calling the
    // items): nothing may lead back here any more.
    for (EIPItem* item : items_) {
        item->writeCallable = nullptr;
        item->readCallable = nullptr;
    }
    client_->ImplicitDataCallback = nullptr;
}

void EIPTask::addItems(EIPItem* item)
{
    items_.push_back(item);
    item->writeCallable = [this, item](Var& value) { return doIOWrite(value, item); };
    item->readCallable = [this, item](Var& value) { return doIORead(value, item); };
}

void EIPTask::run()
{
    if (activity_.isRunning())
        return;
    // endActivity can leave the event set, which would cut the first pause of the new run short.
    wake_.reset();
    activity_.start(Poco::ThreadPool::defaultPool());
}

void EIPTask::stop()
{
    endActivity();
    leaveModule();
    reconnect_ = 1;
}

void EIPTask::endActivity()
{
    // The order matters: the stop flag is up before the pause and the network waits are cut short,
    // so the activity sees it on waking. The interruption is lifted only after the activity has
    // ended, because leaveModule's own requests would otherwise fail at once.
    activity_.stop();
    wake_.set();
    client_->interruptWaits(true);
    activity_.wait();
    client_->interruptWaits(false);
}

void EIPTask::leaveModule()
{
    if (reconnect_ == 0) {
        try {
            client_->ForwardClose(kCloseLimit);
        } catch (const std::exception&) {
            // Refused or unanswered: the session goes all the same.
        }
    }
    client_->UnRegisterSession(kCloseLimit);
}

bool EIPTask::pause(long ms)
{
    wake_.tryWait(ms);
    return activity_.isStopped();
}

bool EIPTask::connect()
{
    const unsigned short port = client_->getTCPPort();
    for (;;) {
        const auto attempt = std::chrono::steady_clock::now();
        if (client_->RegisterSession(ip_, port) != 0 && open())
            return true;
        // The module did not answer: the next attempt no sooner than
        // kRetryPace after this one began.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            attempt + kRetryPace - std::chrono::steady_clock::now());
        if (pause(std::max<long>(wait.count(), 0)))
            return false;
    }
}

// Returns false both when the module gives no answer and when the activity is stopping; connect's
// pause tells the two apart. A refusal is retried here over the same session.
bool EIPTask::open()
{
    for (;;) {
        try {
            client_->ForwardOpen();
            reconnect_ = 0;
            refusal_.end();
            return true;
        } catch (const Ostra::Net::Nippa::NoReplyException&) {
            // The session is gone with the answer: register anew.
            client_->Stop();
            return false;
        } catch (const std::exception& e) {
            // Refused: the module answers, so try again soon.
            refusal_.report(std::string("Ethernet/IP Driver error:") + e.what() + " Target IP " + ip_ + "\n");
            if (pause(100))
                return false;
        }
    }
}

void EIPTask::markLost()
{
    client_->Stop();
    reconnect_ = 1;
    for (EIPItem* item : items_) {
        Var value;
        unsigned short status = 0;
        // Reads the last value first, so that the item keeps it and only its quality changes.
        item->getValue(value, status);
        status = QUALITY_BAD;
        item->setValue(value, status);
    }
}

void EIPTask::runTask()
{
    // An exception here (an address text the client cannot use) ends the
    // activity; run() starts it again.
    try {
        while (!activity_.isStopped()) {
            if (reconnect_ != 0) {
                if (!connect())
                    return;
            } else if (client_->getMessageTimeoutCount() > 1) {
                // One timeout is tolerated; a second without an accepted datagram in between
                // counts as loss.
                markLost();
            } else if (pause(200)) {
                return;
            }
        }
    } catch (const std::exception& e) {
        std::cout << "Ethernet/IP Driver error:" << e.what() << " Target IP " << ip_ << std::endl;
    }
}

bool EIPTask::deliver(EIPItem* item, const std::vector<unsigned char>& image, bool analog)
{
    Var value;
    if (analog) {
        const auto number = decodeAnalog(image, item->inputByte, item->rangeIndex);
        if (!number)
            return false;
        value = *number;
    } else {
        const auto bit = decodeBit(image, item->inputByte, item->inputBit);
        if (!bit)
            return false;
        value = *bit;
    }
    unsigned short status = QUALITY_GOOD;
    item->setValue(value, status);
    return true;
}

void EIPTask::setItemValue(std::vector<unsigned char> image)
{
    for (EIPItem* item : items_) {
        if (item->property >= AI && item->property <= DO)
            deliver(item, image, item->property == AI || item->property == AO);
    }
}

// Only DO items reach the output image; a write to another kind returns true and changes nothing.
// The sender thread carries the new bit to the module in a later cyclic datagram.
bool EIPTask::doIOWrite(Var value, EIPItem* item)
{
    if (item->property != DO)
        return true;
    const bool on = value.convert<bool>();
    return client_->setOutputBit(item->outputByte, item->outputBit, on);
}

// Answers from the client's current input image, so a read sends no request. The value reaches the
// item through setValue in deliver; the argument is not filled.
bool EIPTask::doIORead(Var, EIPItem* item)
{
    // Only an AI item reads as analog here; every other one as its bit.
    return deliver(item, client_->inputImage(), item->property == AI);
}

}  // namespace eip
