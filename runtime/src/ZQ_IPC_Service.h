// The D-Bus variable service: lists, reads and writes the runtime's
// variables by name on the session bus, every value passed as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _GVariant GVariant;

// The service thread's body: owns "ZQ_runtime.RW.Variable" on the session
// bus and runs a GLib main loop until quitVariableService.
void runVariableService();
// Quits the service loop if the service thread has started it; otherwise
// does nothing.
void quitVariableService();

// The conversions behind the read and write methods. A read that cannot
// be rendered gives text "0" and result 0; a write of an unknown or
// read-only (access 0) variable, of a scaled or bit variable over a
// read-only one (at any depth), or of a text that does not parse for the
// variable's data type, gives 0 and writes nothing.
struct VariableText {
    std::string value = "0";
    unsigned access = 0;
    unsigned type = 0;
    unsigned quality = 0;
    unsigned char result = 0;  // 1 success, 0 failure
};
VariableText readVariableText(const std::string& name);
unsigned char writeVariableText(const std::string& name, const std::string& text);
std::vector<std::string> getVariableNames();

// The ReadVariantArray reply, "(asauauauay)": per name its value text,
// access, data type, quality and result, in the order of the names. Laid
// out in GVariant's serialised form as the rows come, so that a reply of
// many names is one buffer rather than a value per name.
class ReadArrayReply {
public:
    explicit ReadArrayReply(size_t rows);
    // `value` must be valid UTF-8 without NUL bytes.
    void add(const std::string& value, unsigned access, unsigned type, unsigned quality, unsigned char result);
    // The reply of the rows added (a floating reference).
    GVariant* finish() const;

private:
    std::string texts_;  // each value followed by its NUL
    std::vector<size_t> textEnds_;
    std::vector<uint32_t> accesses_, types_, qualities_;
    std::vector<unsigned char> results_;
};
