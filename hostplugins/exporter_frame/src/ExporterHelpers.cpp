#include "exporter_frame/ExporterHelpers.h"

#include <thread>

namespace exporter_frame {

std::string getCronCommand(unsigned seconds)
{
    switch (seconds) {
    case 5:
        return "*/5 * * * * ?";
    case 10:
        return "*/10 * * * * ?";
    case 30:
        return "*/30 * * * * ?";
    case 60:
        return "0 */1 * * * ?";
    case 120:
        return "0 */2 * * * ?";
    case 180:
        return "0 */3 * * * ?";
    case 300:
        return "0 */5 * * * ?";
    case 600:
        return "0 */10 * * * ?";
    case 1200:
        return "0 */20 * * * ?";
    case 1800:
        return "0 */30 * * * ?";
    case 3600:
        return "0 0 */1 * * ?";
    default:
        return "0 */1 * * * *";
    }
}

namespace {

template <typename Clock>
bool waitUntilOrStop(typename Clock::time_point deadline, const std::atomic<bool>& running)
{
    using std::chrono::microseconds;
    while (running.load()) {
        const auto now = Clock::now();
        if (now >= deadline)
            return true;
        const auto left = std::chrono::duration_cast<microseconds>(deadline - now);
        if (left > microseconds(200000))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        else if (left > microseconds(1000))
            std::this_thread::sleep_for(left);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

bool WaitUntilOrStop(std::chrono::system_clock::time_point deadline, const std::atomic<bool>& running)
{
    return waitUntilOrStop<std::chrono::system_clock>(deadline, running);
}

bool JitteredSleep(int baseMs, int jitterMs, std::minstd_rand& engine, const std::atomic<bool>& running)
{
    std::uniform_int_distribution<int> draw(0, jitterMs < 0 ? 0 : jitterMs);
    return waitUntilOrStop<std::chrono::steady_clock>(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(baseMs + draw(engine)), running);
}

std::time_t CurrentSecond()
{
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

int64_t IntervalSecondsSetting(const nlohmann::json& connection)
{
    auto it = connection.find("IntervalSeconds");
    if (it == connection.end() || !it->is_number())
        return 5;
    const double value = it->get<double>();
    return value < 1 || value > 1e9 ? 5 : static_cast<int64_t>(value);
}

}  // namespace exporter_frame
