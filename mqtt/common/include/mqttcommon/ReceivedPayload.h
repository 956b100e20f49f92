// What a received message may bring into the process, for both MQTT
// plug-ins. The library has read the whole message before the callback;
// nothing more of it is copied or converted when it is larger than the
// task takes, and of what is taken only the text the variable needs is
// copied.
#pragma once

#include "plugin_abi/RepeatedReport.h"

#include <Poco/Dynamic/Var.h>

#include <chrono>
#include <cstddef>
#include <string>

struct mosquitto_message;

namespace mqttpayload {

// A plain payload carries one value: a number, a word or a text.
constexpr size_t kMaxPlainBytes = size_t(1) << 20;
// A JSON document may carry thousands of variables (some 60 bytes each);
// it is read in place, so its size costs about the library's copy alone.
constexpr size_t kMaxDocumentBytes = size_t(32) << 20;
// The characters a number or boolean is read from: its readings ignore
// what follows the number, and numbers as programs write them are shorter
// (the largest double in "%f" takes 316).
constexpr size_t kNumberTextBytes = 512;

// The text a variable of data type `type` is converted from, of the `size`
// bytes at `text`: all of them for a text variable (12), else at most the
// first kNumberTextBytes.
std::string neededText(unsigned short type, const char* text, size_t size);
// As neededText, of a plain payload up to its first zero byte.
std::string plainText(unsigned short type, const void* payload, int length);
// As neededText, of a value read from a JSON document (a text, or a
// number or boolean given in its text form).
std::string entryText(unsigned short type, const Poco::Dynamic::Var& value);

// The size check of one task's received messages: a message larger than
// the task takes is refused with a line naming the task, the topic and the
// size. Refusals on the topic of the last line are told at most once per
// kReportInterval; the ones held back are counted in a line of their own
// when another topic's refusal is told. Used on the task's network thread
// only.
class PayloadLimit {
public:
    enum class Kind { PlainValue, Document };
    static constexpr std::chrono::seconds kReportInterval{60};

    // `task` heads every line ("MQTT Driver Error: task 3"); `print` puts
    // out one line (ending in '\n').
    PayloadLimit(Kind kind, std::string task, driverframe::RepeatedReport::Print print);
    PayloadLimit(const PayloadLimit&) = delete;
    PayloadLimit& operator=(const PayloadLimit&) = delete;

    // True when `message`'s payload is within the limit; else reports the
    // refusal and returns false.
    bool admits(const mosquitto_message& message);

private:
    size_t maxBytes_;
    const char* what_;
    std::string task_;
    driverframe::RepeatedReport report_;
};

}  // namespace mqttpayload
