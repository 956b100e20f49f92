// Reads the JSON documents both MQTT plug-ins receive in one pass, without
// building them: only the scalar entries they map are handed on, so memory
// stays near the size of the largest single text in a document, however
// many entries it holds.
#pragma once

#include <Poco/Dynamic/Var.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mqttjson {

// One entry: its name as text and its value as Int64, UInt64, double,
// bool or std::string.
using EntryFunction = std::function<void(const std::string& name, const Poco::Dynamic::Var& value)>;

// {"Variable":[{"Name":n,"Value":v,...},...]}: `entry` gets every object of
// the top-level "Variable" array whose "Name" and "Value" are both given
// and neither null, an object nor an array (a later member of the same
// name overrides an earlier one), in document order.
// {name:v,...} with `members`: `entry` gets every member of the top-level
// object whose value is neither null, an object nor an array.
// Returns false when the `size` bytes at `text` are not one whole JSON
// object (not JSON, not UTF-8, excess text); `entry` may have been called
// before that was found, so callers stage what they get and apply it only
// after true. The reading needs no stack per nesting level.
enum class Layout { VariableArray, Members };
bool readEntries(const char* text, size_t size, Layout layout, const EntryFunction& entry);

// Values for targets gathered while a document is read: one per target,
// the last one set winning, kept in the order targets first appeared, so
// that memory is bounded by the targets, not by the document's entries.
template <class Target>
class StagedValues {
public:
    void set(Target* target, Poco::Dynamic::Var value)
    {
        const auto slot = slots_.emplace(target, values_.size());
        if (slot.second)
            values_.emplace_back(target, std::move(value));
        else
            values_[slot.first->second].second = std::move(value);
    }
    std::vector<std::pair<Target*, Poco::Dynamic::Var>>& values() { return values_; }

private:
    std::unordered_map<Target*, size_t> slots_;
    std::vector<std::pair<Target*, Poco::Dynamic::Var>> values_;
};

}  // namespace mqttjson
