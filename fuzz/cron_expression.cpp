// The rule engine's cron expressions: parsed, and when valid the next
// matching time looked for from a fixed date.
#include "cron/cron.h"

#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        const cron::cronexpr expression = cron::make_cron(std::string(reinterpret_cast<const char*>(data), size));
        cron::cron_next(expression, 1700000000);
    } catch (const std::exception&) {
        // The rule engine turns every failure into a script error.
    }
    return 0;
}
