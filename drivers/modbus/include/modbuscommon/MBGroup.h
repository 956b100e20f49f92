// Register groups: one Modbus request span of one task (one slave, one data
// model, the addresses from the lowest item to the end of the highest). A
// poll reads the whole span with one request and hands every item its value
// with status 1 (nothing for an item whose variable already holds that
// reading with status 1), or on failure its variable's last value with
// status 2 and the error to the error policy. Items of coil and
// holding-register groups are also written, one request per write.
#pragma once

#include "modbuscommon/MBConnecter.h"
#include "modbuscommon/MBItem.h"
#include "modbuscommon/ModbusDeviceManager.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Communication types (a task's ProtocolType).
enum MBCommType : int { MB_COMM_RTU = 0, MB_COMM_TCP = 1, MB_COMM_ASCII = 2, MB_COMM_NONE = -1 };

// Registers an item of `dataType` spans: 2 for 6, 7 and 10, 4 for 8, 9 and
// 11, 1 otherwise.
int registerCount(_VAR_TYPE dataType);

// A group of an unknown data model: finished and held like the others, but
// never polled, read or written. Base of the four kinds.
class MBBaseGroup {
public:
    MBBaseGroup(std::shared_ptr<MBBaseConnecter> connection, unsigned char slaveId, unsigned responseTimeoutMs);
    // Releases the items (they stay bound to their variables) after
    // unbinding their reads and writes from this group.
    virtual ~MBBaseGroup();
    MBBaseGroup(const MBBaseGroup&) = delete;
    MBBaseGroup& operator=(const MBBaseGroup&) = delete;

    // The poll; nothing for an unknown data model.
    virtual void operator()();
    virtual void addItem(MBItem* item);
    // Orders the items by address (as unsigned numbers, stable), fixes the
    // span and binds the poll function. The span reaches to the furthest
    // item end, so an item is never decoded from outside the answer.
    virtual void setCommand();

    // Calls the poll function; nothing when setCommand never bound one.
    void poll();
    size_t itemSize() const { return items_.size(); }
    int startAddress() const { return start_; }
    int count() const { return count_; }

    // Lock-out settings (Modbus driver only; a group without them is never
    // locked out).
    void setTimeoutRetryInterval(int seconds) { retryInterval_ = seconds; }
    void setMBCommType(int type) { commType_ = type; }
    void setDeviceManager(ModbusDeviceManager* manager) { manager_ = manager; }

    // The error policy after a failed poll request, with the connection's
    // mutex held: a device's answer (exception 1-8, 10, 11, bad CRC, bad
    // data, bad exception code, too many data) keeps the link; a response
    // timeout restores it and locks an RTU slave out; anything else
    // restores it and paces its reopening and this group's next poll
    // (MBBaseConnecter::restoreAfterFault, pausedUntil).
    void isError(int errorNumber);
    // The task polls the group no sooner than this.
    std::chrono::steady_clock::time_point pausedUntil() const { return pausedUntil_; }

protected:
    // With the mutex held: selects the slave and sets the timeout. False
    // with errno set when the link refuses the slave address.
    bool selectSlave();
    // With the mutex held: whether the slave is locked out on the
    // connection's device (RTU groups with a lock-out table only).
    bool lockedOut();
    // Every item: its variable's last value, status 2.
    void reportFailure();
    // A write of one request: under the mutex, tries `request` up to
    // retries + 1 times, each time opening the link when it is closed and
    // selecting the slave first. An attempt that failed otherwise than by
    // the device's answer restores the link (no lock-out).
    bool sendWithRetries(const std::function<int(ModbusContext&)>& request, unsigned retries);

    std::shared_ptr<MBBaseConnecter> connection_;
    std::vector<MBItem*> items_;
    // Counted up by the items whenever one forgets its reading outside a
    // poll.
    std::atomic<unsigned> forgets_{0};

private:
    std::chrono::steady_clock::time_point pausedUntil_{};
    unsigned char slaveId_;
    unsigned responseTimeout_;
    int start_ = 0;
    int count_ = 0;
    std::function<void()> pollFunction_;
    int commType_ = MB_COMM_NONE;
    int retryInterval_ = 0;
    ModbusDeviceManager* manager_ = nullptr;
};

// The poll and the single read shared by the four kinds; `Word` is uint8_t
// (one byte per bit) for bit groups and uint16_t for register groups.
template <class Word>
class MBSpanGroup : public MBBaseGroup {
public:
    void operator()() override;
    // Binds the item's read function to the single read of that item.
    void addItem(MBItem* item) override;

protected:
    using MBBaseGroup::MBBaseGroup;

    // The kind's read request for `count` bits or registers.
    virtual int readRequest(ModbusContext& context, int address, int count, Word* dest) = 0;
    // Stores the item's value from the answer in `value`, `words` pointing
    // at its first one (in place, as storeValue does: a poll decodes every
    // reading of an item into the same value).
    virtual void decode(const MBItem& item, const Word* words, Poco::Dynamic::Var& value) const = 0;
    // What a poll hands the item: the decoded value; a kind that scales
    // polled readings (the board driver's) overrides it, while the single
    // read of an item stays decode().
    virtual void decodePolled(const MBItem& item, const Word* words, Poco::Dynamic::Var& value) const
    {
        decode(item, words, value);
    }
    // What decodePolled's value depends on, as one number: equal keys give
    // equal values, so a poll whose key did not change has nothing to hand
    // on. The item's bit or registers; a kind whose polled value also
    // depends on other settings adds them.
    virtual uint64_t readingKey(const MBItem& item, const Word* words) const = 0;
    // Whether readingKey depends on the answer alone: then an answer equal
    // to the last one, while every item still holds its reading, has
    // nothing to hand on and no item is looked at.
    virtual bool keyedByAnswer() const { return true; }
    // Bits or registers the single read of `item` asks for.
    virtual int singleCount(const MBItem& item) const = 0;
    // The most one request may ask for.
    virtual int maxCount() const = 0;

private:
    bool readOne(const MBItem& item, Poco::Dynamic::Var& value);
    // The request for a span; one that lies outside the 16-bit address
    // space or asks for more than one request carries fails with EMBMDATA
    // without being sent.
    int readSpan(int address, int count, Word* dest);
    // Hands every item whose reading changed its new one.
    void handOnChanged(MBItem::Clock::time_point pollStart);

    std::vector<Word> answer_;
    // What a poll decodes readings into, one per data type 1 to 11 (0 for
    // the others), kept from poll to poll: readings of one type take no
    // allocation.
    std::array<Poco::Dynamic::Var, 12> readings_;
    // The last answer, when every item still holds its reading from it.
    std::vector<Word> heldAnswer_;
    bool answerHeld_ = false;
    // The items' forget count when heldAnswer_ was taken.
    unsigned forgetsSeen_ = 0;
};

class MBBitGroup : public MBSpanGroup<uint8_t> {
protected:
    using MBSpanGroup::MBSpanGroup;
    void decode(const MBItem& item, const uint8_t* bits, Poco::Dynamic::Var& value) const override;
    uint64_t readingKey(const MBItem& item, const uint8_t* bits) const override;
    int singleCount(const MBItem& item) const override;
    int maxCount() const override;
};

class MBRegisterGroup : public MBSpanGroup<uint16_t> {
protected:
    using MBSpanGroup::MBSpanGroup;
    // By data type: 4 int16, 5 uint16, 6 int32 (held as int64), 7 uint32
    // (held as uint64), 8 int64, 9 uint64, 10 float, 11 double, least
    // significant word first; any other type the raw word as uint16.
    void decode(const MBItem& item, const uint16_t* words, Poco::Dynamic::Var& value) const override;
    uint64_t readingKey(const MBItem& item, const uint16_t* words) const override;
    int singleCount(const MBItem& item) const override;
    int maxCount() const override;
};

class MBDiscretes_Input : public MBBitGroup {
public:
    using MBBitGroup::MBBitGroup;

protected:
    int readRequest(ModbusContext& context, int address, int count, uint8_t* dest) override;
};

class MBCoils : public MBBitGroup {
public:
    using MBBitGroup::MBBitGroup;
    // Also binds the item's write function to the coil write.
    void addItem(MBItem* item) override;
    // Extra attempts of a failed write.
    void setRetries(uint8_t retries) { retries_ = retries; }

protected:
    int readRequest(ModbusContext& context, int address, int count, uint8_t* dest) override;

private:
    // Function 5: ON when the value as an unsigned 8-bit number is not 0.
    bool write(const MBItem& item, const Poco::Dynamic::Var& value);

    uint8_t retries_ = 0;
};

class MBInput_Registers : public MBRegisterGroup {
public:
    using MBRegisterGroup::MBRegisterGroup;

protected:
    int readRequest(ModbusContext& context, int address, int count, uint16_t* dest) override;
};

class MBHolding_Registers : public MBRegisterGroup {
public:
    using MBRegisterGroup::MBRegisterGroup;
    // Also binds the item's write function to the register write.
    void addItem(MBItem* item) override;
    // Extra attempts of a failed write.
    void setRetries(uint16_t retries) { retries_ = retries; }

protected:
    int readRequest(ModbusContext& context, int address, int count, uint16_t* dest) override;
    // The registers a write of `value` sends, least significant word first:
    // 6 and 7 the low 32 bits of the value as a 64-bit integer (signed,
    // unsigned), 8 signed and 9 unsigned 64-bit, 10 float, 11 double; any
    // other type the low 16 bits of the value as a signed 32-bit integer.
    virtual std::vector<uint16_t> encode(const MBItem& item, const Poco::Dynamic::Var& value) const;

private:
    // One register with function 6, more with function 16.
    bool write(const MBItem& item, const Poco::Dynamic::Var& value);

    uint16_t retries_ = 0;
};
