/*
 * Polls Modbus items in groups, each group fetching one span of bits or registers per request, and
 * sends single values the other way. Items are added first, then setCommand sorts them, computes
 * the span and arms poll(). A poll reads the span into answer_, and handOnChanged passes decoded
 * values to those items whose raw bits differ from what they hold. Reads and writes of one item
 * come in through functions placed in the MBItem. Polls, reads and writes hold the connection's
 * mutex while they use it, because the slave id and timeout are set on the shared connection
 * before a request.
 */
#include "modbuscommon/MBGroup.h"

#include "tagstore/ValueSlot.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using Poco::Dynamic::Var;

namespace {

constexpr long long kAddressSpace = 65536;

// Decides whether a failure leaves the link alone. Offset 16 is EMBMDATA, which readSpan sets
// itself for a span it refuses, so a span that was never sent does not reopen the connection.
// Plain system errors such as ETIMEDOUT lie far below MODBUS_ENOBASE and give false.
bool answeredByDevice(int errorNumber)
{
    const int n = errorNumber - MODBUS_ENOBASE;
    return (n >= 1 && n <= 8) || (n >= 10 && n <= 14) || n == 16;
}

// Works in long long so that the sum cannot overflow an int. Address 65535 with count 1 passes,
// with count 2 it does not.
bool inAddressSpace(long long address, long long count)
{
    return address >= 0 && count >= 1 && address + count <= kAddressSpace;
}

// The first word is the least significant: 0x5678, 0x1234 gives 0x12345678. At most four words
// fit; a narrower Int keeps the low bits.
template <class Int>
Int wordsToInteger(const uint16_t* words, int n)
{
    uint64_t bits = 0;
    for (int i = n - 1; i >= 0; --i)
        bits = bits << 16 | words[i];
    return static_cast<Int>(bits);
}

// Inverse of wordsToInteger: appends the low word first and drops whatever lies above n words, so
// -2 with n = 2 gives 0xFFFE, 0xFFFF.
void integerToWords(uint64_t bits, int n, std::vector<uint16_t>& words)
{
    for (int i = 0; i < n; ++i, bits >>= 16)
        words.push_back(static_cast<uint16_t>(bits & 0xFFFF));
}

}  // namespace

// Registers one value occupies, by type code. The span, the reading key and single reads depend on
// it, so it has to agree with the word counts in decode and encode.
int registerCount(_VAR_TYPE dataType)
{
    switch (dataType) {
    case 6:
    case 7:
    case 10:
        return 2;
    case 8:
    case 9:
    case 11:
        return 4;
    default:
        return 1;
    }
}

// ---------------------------------------------------------------- base group

MBBaseGroup::MBBaseGroup(std::shared_ptr<MBBaseConnecter> connection, unsigned char slaveId,
                         unsigned responseTimeoutMs)
    : connection_(std::move(connection)), slaveId_(slaveId), responseTimeout_(responseTimeoutMs)
{
}

MBBaseGroup::~MBBaseGroup()
{
    // Items outlive the group (their variables keep calling them).
    for (MBItem* item : items_) {
        item->setReadFunction(nullptr);
        item->setWriteFunction(nullptr);
        // The counter is a member of this group, so the item must not keep its address.
        item->setForgetCounter(nullptr);
    }
}

void MBBaseGroup::operator()() {}

// The group borrows the item and does not delete it. Through the shared counter a forget in one
// item is noticed by the next poll.
void MBBaseGroup::addItem(MBItem* item)
{
    items_.push_back(item);
    item->setForgetCounter(&forgets_);
}

// Has to run after the last addItem: handOnChanged indexes the answer by item address, and an item
// added later could lie outside the span. An empty group gets no poll function, so poll() does
// nothing.
void MBBaseGroup::setCommand()
{
    if (items_.empty())
        return;
    std::stable_sort(items_.begin(), items_.end(), [](const MBItem* a, const MBItem* b) {
        return static_cast<uint32_t>(a->address()) < static_cast<uint32_t>(b->address());
    });
    // Addresses count as unsigned, so a negative one lies beyond the 16-bit
    // address space and makes the span one that is never sent (readSpan).
    auto unsignedAddress = [](const MBItem* item) {
        return static_cast<long long>(static_cast<uint32_t>(item->address()));
    };
    start_ = items_.front()->address();
    long long end = 0;
    // The item with the highest address need not end last: four registers at 10 and one at 11 end
    // at 14 and 12, so the count is 4.
    for (const MBItem* item : items_)
        end = std::max(end, unsignedAddress(item) + registerCount(item->dataType()));
    count_ = static_cast<int>(std::min(end - unsignedAddress(items_.front()), kAddressSpace));
    pollFunction_ = [this] { (*this)(); };
}

void MBBaseGroup::poll()
{
    if (pollFunction_)
        pollFunction_();
}

// Sorts a failed poll three ways: a timeout restores the link and, on RTU, locks the slave out; an
// error counted as answered changes nothing; any other fault restores the link and pauses the
// group until the time the connection returns.
void MBBaseGroup::isError(int errorNumber)
{
    if (errorNumber == ETIMEDOUT) {
        connection_->restore();
        if (commType_ == MB_COMM_RTU && manager_ != nullptr)
            manager_->update_timeout(connection_->getConnecteName(), slaveId_);
        return;
    }
    if (!answeredByDevice(errorNumber))
        pausedUntil_ = connection_->restoreAfterFault(errorNumber);
}

// Needed before each request, since groups with other slave ids and timeouts use the same
// connection. The caller holds its mutex.
bool MBBaseGroup::selectSlave()
{
    if (connection_->setSlaveID(slaveId_) < 0)
        return false;
    connection_->setTimeout(responseTimeout_);
    return true;
}

// Asking has an effect: once the retry interval is over, isLockedOut clears the lock and this poll
// goes through as the trial.
bool MBBaseGroup::lockedOut()
{
    return commType_ == MB_COMM_RTU && slaveId_ != 0 && manager_ != nullptr &&
           manager_->isLockedOut(connection_->getConnecteName(), slaveId_, retryInterval_);
}

// Hands each item its last value back with bad quality, so the variable keeps showing it. setValue
// also forgets the reading, so the next good poll delivers even an unchanged value. As the quality
// is not good, the item does not swap the words of this value a second time.
void MBBaseGroup::reportFailure()
{
    for (MBItem* item : items_) {
        Var last;
        unsigned short status = QUALITY_UNCERTAIN;
        item->getValue(last, status);
        status = QUALITY_BAD;
        item->setValue(last, status);
    }
}

// Makes up to retries + 1 attempts, so 2 means three requests at most. The mutex is held
// throughout, which keeps polls from slipping in between. An error counted as answered is also
// tried again, but on the open link.
bool MBBaseGroup::sendWithRetries(const std::function<int(ModbusContext&)>& request, unsigned retries)
{
    Poco::FastMutex::ScopedLock lock(connection_->mutex());
    for (unsigned attempt = 0; attempt <= retries; ++attempt) {
        if (!connection_->isConnect() && connection_->hasTransport())
            connection_->connect();
        if (!selectSlave())
            return false;
        if (request(connection_->context()) >= 0)
            return true;
        // As after a poll, but without the lock-out: a link whose answer
        // did not come, or came garbled, may still carry it; open it anew.
        if (!answeredByDevice(errno))
            connection_->restore();
    }
    return false;
}

// ---------------------------------------------------------------- span groups

template <class Word>
void MBSpanGroup<Word>::operator()()
{
    Poco::FastMutex::ScopedLock lock(connection_->mutex());
    if (lockedOut()) {
        reportFailure();
        return;
    }
    // A count above maxCount() is refused by readSpan before anything is written, so the buffer
    // never needs more.
    answer_.resize(static_cast<size_t>(std::clamp(count(), 0, maxCount())));
    // Taken before the request goes out: setReading compares it with the end of the item's last
    // write to tell whether the answer may predate that write.
    const MBItem::Clock::time_point pollStart = MBItem::Clock::now();
    int rc = -1;
    if (selectSlave())
        rc = readSpan(startAddress(), count(), answer_.data());
    if (rc < 0) {
        const int error = errno;  // before reporting can change it
        // Makes the next good answer go through the items even if it equals the last one; after a
        // cancelled request nothing else would ensure that.
        answerHeld_ = false;
        // A request cut short by the task's stop says nothing of the device.
        if (error != ECANCELED)
            reportFailure();
        isError(error);
        return;
    }
    connection_->answered();
    handOnChanged(pollStart);
}

template <class Word>
void MBSpanGroup<Word>::handOnChanged(MBItem::Clock::time_point pollStart)
{
    // Taken before the items are looked at: a forget from now on is seen
    // by the next poll.
    const unsigned forgets = forgets_.load();
    // Shortcut for an unchanged span: with the same words and no forget since, no item needs a
    // look.
    if (answerHeld_ && forgets == forgetsSeen_ && answer_ == heldAnswer_)
        return;
    // Only a reading that differs from the one its variable holds with
    // status 1 is decoded and handed on.
    bool allHeld = true;
    for (MBItem* item : items_) {
        // With the span starting at 100, the item at address 104 begins at answer_[4].
        const Word* words = answer_.data() + (item->address() - startAddress());
        const uint64_t key = readingKey(*item, words);
        if (item->needsReading(key)) {
            // One Var per type code is kept between polls; codes beyond the table share entry 0.
            Var& reading = readings_[item->dataType() < readings_.size() ? item->dataType() : 0];
            decodePolled(*item, words, reading);
            item->setReading(reading, key, pollStart);
        }
        // An item that did not keep its reading, for instance right after a write, turns the
        // shortcut off, so the next poll offers it the value again.
        allHeld = allHeld && item->holdsReading();
    }
    heldAnswer_ = answer_;
    answerHeld_ = allHeld && keyedByAnswer();
    // Stores the count loaded at the start, not the present one, so a forget during the loop still
    // shows as a difference.
    forgetsSeen_ = forgets;
}

template <class Word>
void MBSpanGroup<Word>::addItem(MBItem* item)
{
    MBBaseGroup::addItem(item);
    item->setReadFunction([this, item](Var& value) { return readOne(*item, value); });
}

// Reads one item at once, outside the poll cycle. A failure only returns false: it neither locks
// the slave out nor marks the item bad.
template <class Word>
bool MBSpanGroup<Word>::readOne(const MBItem& item, Var& value)
{
    Poco::FastMutex::ScopedLock lock(connection_->mutex());
    if (!connection_->isConnect() && connection_->hasTransport())
        connection_->connect();
    // Four words hold the longest single value.
    Word words[4] = {};
    const int n = singleCount(item);
    if (!selectSlave() || readSpan(item.address(), n, words) < 0)
        return false;
    decode(item, words, value);
    return true;
}

template <class Word>
int MBSpanGroup<Word>::readSpan(int address, int count, Word* dest)
{
    // A span that is too long or out of range fails here without a request, and the poll then
    // reports its items bad.
    if (!inAddressSpace(address, count) || count > maxCount()) {
        errno = EMBMDATA;
        return -1;
    }
    return readRequest(connection_->context(), address, count, dest);
}

// The member bodies are in this source file, so both word types are instantiated here for use
// elsewhere.
template class MBSpanGroup<uint8_t>;
template class MBSpanGroup<uint16_t>;

void MBBitGroup::decode(const MBItem&, const uint8_t* bits, Var& value) const
{
    storeValue(value, bits[0] != 0);
}

uint64_t MBBitGroup::readingKey(const MBItem&, const uint8_t* bits) const
{
    return bits[0];
}

int MBBitGroup::singleCount(const MBItem&) const
{
    return 1;
}

int MBBitGroup::maxCount() const
{
    return MODBUS_MAX_READ_BITS;
}

// Expects the low word first. The 32-bit types go through a 32-bit integer before widening, so
// 0xFFFE, 0xFFFF is -2 as type 6 but 4294967294 as type 7.
void MBRegisterGroup::decode(const MBItem& item, const uint16_t* words, Var& value) const
{
    switch (item.dataType()) {
    case 4:
        storeValue(value, static_cast<int16_t>(words[0]));
        break;
    case 6:
        storeValue(value, static_cast<int64_t>(wordsToInteger<int32_t>(words, 2)));
        break;
    case 7:
        storeValue(value, static_cast<uint64_t>(wordsToInteger<uint32_t>(words, 2)));
        break;
    case 8:
        storeValue(value, wordsToInteger<int64_t>(words, 4));
        break;
    case 9:
        storeValue(value, wordsToInteger<uint64_t>(words, 4));
        break;
    case 10:
        storeValue(value, modbus_get_float(words));
        break;
    case 11: {
        const uint64_t bits = wordsToInteger<uint64_t>(words, 4);
        double real;
        std::memcpy(&real, &bits, sizeof real);
        storeValue(value, real);
        break;
    }
    default:  // 5 and any other type: the raw word
        storeValue(value, words[0]);
        break;
    }
}

// The key is the raw words of this item, before any swap, so comparing readings needs no decoding.
uint64_t MBRegisterGroup::readingKey(const MBItem& item, const uint16_t* words) const
{
    return wordsToInteger<uint64_t>(words, registerCount(item.dataType()));
}

int MBRegisterGroup::singleCount(const MBItem& item) const
{
    return registerCount(item.dataType());
}

int MBRegisterGroup::maxCount() const
{
    return MODBUS_MAX_READ_REGISTERS;
}

// ---------------------------------------------------------------- the four kinds

int MBDiscretes_Input::readRequest(ModbusContext& context, int address, int count, uint8_t* dest)
{
    return context.readInputBits(address, count, dest);
}

int MBCoils::readRequest(ModbusContext& context, int address, int count, uint8_t* dest)
{
    return context.readBits(address, count, dest);
}

void MBCoils::addItem(MBItem* item)
{
    MBBitGroup::addItem(item);
    item->setWriteFunction([this, item](Var& value) { return write(*item, value); });
}

bool MBCoils::write(const MBItem& item, const Var& value)
{
    // MBItem::write lets NaN through for types 10 and 11, so it is stopped here.
    if (notANumber(value))
        return false;
    const int on = value.convert<uint8_t>() != 0 ? 1 : 0;
    if (!inAddressSpace(item.address(), 1))
        return false;
    const int address = item.address();
    return sendWithRetries([&](ModbusContext& context) { return context.writeBit(address, on); }, retries_);
}

int MBInput_Registers::readRequest(ModbusContext& context, int address, int count, uint16_t* dest)
{
    return context.readInputRegisters(address, count, dest);
}

int MBHolding_Registers::readRequest(ModbusContext& context, int address, int count, uint16_t* dest)
{
    return context.readRegisters(address, count, dest);
}

void MBHolding_Registers::addItem(MBItem* item)
{
    MBRegisterGroup::addItem(item);
    item->setWriteFunction([this, item](Var& value) { return write(*item, value); });
}

// Counterpart of decode, low word first. A value that Poco cannot convert throws, which
// MBItem::write turns into false before anything is sent.
std::vector<uint16_t> MBHolding_Registers::encode(const MBItem& item, const Var& value) const
{
    std::vector<uint16_t> words;
    switch (item.dataType()) {
    case 6:
        integerToWords(static_cast<uint64_t>(value.convert<int64_t>()), 2, words);
        break;
    case 7:
        integerToWords(value.convert<uint64_t>(), 2, words);
        break;
    case 8:
        integerToWords(static_cast<uint64_t>(value.convert<int64_t>()), 4, words);
        break;
    case 9:
        integerToWords(value.convert<uint64_t>(), 4, words);
        break;
    case 10:
        words.resize(2);
        modbus_set_float(value.convert<float>(), words.data());
        break;
    case 11: {
        const double real = value.convert<double>();
        uint64_t bits;
        std::memcpy(&bits, &real, sizeof bits);
        integerToWords(bits, 4, words);
        break;
    }
    default:
        // The mask serves signed and unsigned words alike: 40000 and -25536 both send 0x9C40.
        words.push_back(static_cast<uint16_t>(value.convert<int32_t>() & 0xFFFF));
        break;
    }
    return words;
}

bool MBHolding_Registers::write(const MBItem& item, const Var& value)
{
    const std::vector<uint16_t> words = encode(item, value);
    const int count = static_cast<int>(words.size());
    if (!inAddressSpace(item.address(), count))
        return false;
    const int address = item.address();
    if (count == 1)
        return sendWithRetries([&](ModbusContext& context) { return context.writeRegister(address, words[0]); },
                               retries_);
    // All words of a wider value travel in one request. The lambda refers to words, which is sound
    // because sendWithRetries runs it before returning.
    return sendWithRetries(
        [&](ModbusContext& context) { return context.writeRegisters(address, count, words.data()); }, retries_);
}
