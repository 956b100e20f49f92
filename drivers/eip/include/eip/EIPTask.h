// One EIPTask per remote I/O module: supervises the module's class-1
// connection (connect, notice lost data, mark variables bad, reconnect),
// decodes every received input image into its items' variables and turns
// writes to digital outputs into bits of the output image. One EIPItem per
// channel of the module, bound to one variable.
#pragma once

#include "eip/NippaClient.h"
#include "plugin_abi/DriverFrame.h"
#include "plugin_abi/RepeatedReport.h"

#include <Poco/Activity.h>
#include <Poco/Event.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace eip {

enum Property : uint8_t { AI = 1, AO = 2, DI = 3, DO = 4 };

// Divisor of an analog range code (the raw value is divided by it).
float rangeDivisor(uint8_t code);
// The bit of image[byte]; false for bit 8 or more. Empty outside the image.
std::optional<bool> decodeBit(const std::vector<unsigned char>& image, std::size_t byte, unsigned bit);
// The signed 16-bit value at image[byte] (high byte first) scaled by the
// divisor of the range code at image[rangeIndex]. Empty when a byte lies
// outside the image.
std::optional<float> decodeAnalog(const std::vector<unsigned char>& image, std::size_t byte, std::size_t rangeIndex);

class EIPItem : public driverframe::FrameItem {
public:
    explicit EIPItem(_VAR_TYPE type) : type(type) {}

    bool read(Poco::Dynamic::Var& value) override;
    bool write(const Poco::Dynamic::Var& value) override;

    _VAR_TYPE type;
    uint8_t property = DI;
    uint16_t inputByte = 0;
    uint8_t inputBit = 0;
    uint16_t outputByte = 0;
    uint8_t outputBit = 0;
    uint32_t rangeIndex = 0;
    std::function<bool(Poco::Dynamic::Var&)> writeCallable;
    std::function<bool(Poco::Dynamic::Var&)> readCallable;
};

class EIPTask : public driverframe::FrameTask {
public:
    // Attempts to reach a module that does not answer start at most this
    // often; one that answers is reached at once.
    static constexpr std::chrono::milliseconds kRetryPace{5000};
    // How long the stop waits for the module to take and answer the
    // Forward_Close, and again to take the UnRegisterSession: a module gone
    // silent must not hold the runtime's shutdown.
    static constexpr std::chrono::milliseconds kCloseLimit{250};

    // Installs setItemValue as the client's receive callback.
    EIPTask(unsigned taskId, Ostra::Net::Nippa::NippaClient* client, std::string ip);
    // Ends the activity and closes an open connection, then unbinds the
    // items' callables and the client's receive callback from this task.
    ~EIPTask() override;

    void addItems(EIPItem* item);
    void init() override {}
    void run() override;
    // Cuts every wait of the activity short and ends it, then closes the
    // connection when it is open and the session, each bounded by
    // kCloseLimit.
    void stop() override;

    // The input update: every item's value from one input image, status 1.
    void setItemValue(std::vector<unsigned char> image);
    // The output write: a DO item sets or clears its output bit.
    bool doIOWrite(Poco::Dynamic::Var value, EIPItem* item);
    // Decodes one item from the current input image (status 1); false when
    // its bytes lie outside the image.
    bool doIORead(Poco::Dynamic::Var value, EIPItem* item);

    bool reconnecting() const { return reconnect_ != 0; }

private:
    void runTask();
    // Ends the activity, cutting short whatever it waits for.
    void endActivity();
    // Forward_Close when the connection is open, then UnRegisterSession.
    void leaveModule();
    // Waits `ms` or until stopped; whether the task was told to stop.
    bool pause(long ms);
    // Registers and opens until connected (true) or told to stop (false).
    bool connect();
    // Forward_Open until the module accepts (true); false when it gives no
    // answer (the session is then dropped) or the task is told to stop. A
    // refusal is printed on standard output, the same one at most once a
    // second (RepeatedReport).
    bool open();
    void markLost();
    // Decodes one item (as analog or as its bit) and hands it to its
    // variable with status 1; false when its bytes lie outside the image.
    bool deliver(EIPItem* item, const std::vector<unsigned char>& image, bool analog);

    Poco::Activity<EIPTask> activity_;
    Ostra::Net::Nippa::NippaClient* client_;
    std::string ip_;
    std::vector<EIPItem*> items_;
    std::atomic<uint32_t> reconnect_{1};
    Poco::Event wake_{Poco::Event::EVENT_MANUALRESET};
    driverframe::RepeatedReport refusal_;
};

}  // namespace eip
