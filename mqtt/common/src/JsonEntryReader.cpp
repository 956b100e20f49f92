#include "mqttcommon/JsonEntryReader.h"

#include <nlohmann/json.hpp>

namespace mqttjson {
namespace {

using Poco::Dynamic::Var;
using Json = nlohmann::json;

// Follows the parser's events with a depth count: 1 is inside the
// top-level object, 2 inside one of its members' arrays, 3 inside an
// entry object of the "Variable" array.
class EntryHandler : public nlohmann::json_sax<Json> {
public:
    EntryHandler(Layout layout, const EntryFunction& entry) : layout_(layout), entry_(entry) {}

    bool rootWasObject() const { return rootIsObject_; }

    bool start_object(std::size_t) override
    {
        if (depth_ == 0)
            rootIsObject_ = true;
        else if (inEntries_ && depth_ == 2)
            entryName_ = entryValue_ = Var();
        else
            nested();
        ++depth_;
        return true;
    }
    bool end_object() override
    {
        --depth_;
        if (inEntries_ && depth_ == 2 && !entryName_.isEmpty() && !entryValue_.isEmpty())
            entry_(entryName_.convert<std::string>(), entryValue_);
        return true;
    }
    bool start_array(std::size_t) override
    {
        if (layout_ == Layout::VariableArray && depth_ == 1 && key_ == "Variable")
            inEntries_ = true;
        else
            nested();
        ++depth_;
        return true;
    }
    bool end_array() override
    {
        --depth_;
        if (depth_ == 1)
            inEntries_ = false;
        return true;
    }
    bool key(string_t& k) override
    {
        if (depth_ == 1 || (inEntries_ && depth_ == 3))
            key_ = k;
        return true;
    }

    bool null() override { return scalar(Var()); }
    bool boolean(bool v) override { return scalar(v); }
    bool number_integer(number_integer_t v) override { return scalar(Poco::Int64(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Poco::UInt64(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(double(v)); }
    bool string(string_t& v) override { return scalar(v); }
    bool binary(binary_t&) override { return scalar(Var()); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A value at the place of `key_` (empty: null, object or array).
    bool scalar(const Var& v)
    {
        if (layout_ == Layout::Members && depth_ == 1) {
            if (!v.isEmpty())
                entry_(key_, v);
        } else if (inEntries_ && depth_ == 3) {
            if (key_ == "Name")
                entryName_ = v;
            else if (key_ == "Value")
                entryValue_ = v;
        }
        return true;
    }
    // An object or array opens at the current depth: as a value it counts
    // as none.
    void nested()
    {
        if (depth_ == 1 || (inEntries_ && depth_ == 3))
            scalar(Var());
    }

    Layout layout_;
    const EntryFunction& entry_;
    size_t depth_ = 0;
    bool rootIsObject_ = false;
    bool inEntries_ = false;
    std::string key_;
    Var entryName_;
    Var entryValue_;
};

}  // namespace

bool readEntries(const char* text, size_t size, Layout layout, const EntryFunction& entry)
{
    EntryHandler handler(layout, entry);
    try {
        return Json::sax_parse(text, text + size, &handler) && handler.rootWasObject();
    } catch (const std::exception&) {
        return false;  // also what `entry` threw
    }
}

}  // namespace mqttjson
