// The client list of the new-generation exporter plug-ins.
#include "exporter_frame/ClientListPlugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> stops{0};

// A client whose Stop takes a while, as one giving up a request in flight
// does.
struct SlowClient {
    static constexpr std::chrono::milliseconds kStop{500};
    void Stop()
    {
        std::this_thread::sleep_for(kStop);
        ++stops;
    }
};

class Plugin : public exporter_frame::ClientListPlugin<SlowClient> {
public:
    ~Plugin() { shutdown(); }
    std::thread RunThread() override { return std::thread(); }
    void add(int count)
    {
        for (int i = 0; i < count; ++i)
            addClient([](SlowClient&) { return true; });
    }
};

}  // namespace

// The host waits for StopThread: its clients stop side by side, so four
// slow ones take about the time of one (one after another they added up),
// and none is added once stopped.
TEST(ClientListPlugin, StopsItsClientsSideBySide)
{
    Plugin plugin;
    plugin.add(4);
    stops = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(plugin.StopThread().joinable());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(stops.load(), 4);
    EXPECT_LT(took, 2 * SlowClient::kStop);
    plugin.add(1);
    EXPECT_EQ(plugin.clientCount(), 4u);
}
