// The MQTT service of the real runtime publishing at ScanRate 0, against a
// bare libmosquitto publisher: resident memory and messages per second.
//
//   mqtt_service_bench [seconds]
//
// MQTT_BENCH_RUNTIME, when set, names another build folder whose runtime
// (bin/runtime) and MQTT service plug-in (plugin/server/mqtt-service.so)
// are measured instead of this build's, e.g. one of an older commit.
//
// One mosquitto broker runs in its own process; one counting subscriber (a
// libmosquitto client in this process) counts the messages of each
// publisher by their topics. The two publishers, each a process of its own:
//   runtime: the `runtime` program in a working folder laid out like the
//            installation, on a private session bus, with a project of
//            10,000 memory variables and an MQTT service task (ScanRate 0,
//            PublishAll, QoS 0) publishing each on a topic of its own;
//   bare:    this program again, as a bare libmosquitto publisher sending
//            10,000 topics round after round, each round once the library
//            wrote the previous one.
// Once both publish, they take turns (three each, `seconds` in all for
// each, default 15): the one whose turn it is runs, the other is held
// stopped (SIGSTOP), so both meet the same load on the machine. Both send
// the same payloads (the index as text) at QoS 0 on topics of one length.
// The resident size of each process (VmRSS) is sampled every second, and
// the CPU time and context switches of each in its turns are taken from
// /proc. Printed: each turn, then each publisher's messages per second,
// CPU time and context switches per message, and resident size (first,
// largest and last sample, and the peak since the process started,
// start-up included), and runtime / bare. The run fails when a publisher
// did not send every one of its topics.
// Nothing here sets a CPU affinity: run it under taskset to place it (the
// broker and both publishers inherit it).

#include "testsupport/MosquittoBroker.h"
#include "testsupport/RuntimeFolder.h"
#include "testsupport/Support.h"

#include <mosquitto.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kVariables = 10000;
constexpr int kTurns = 3;  // of each publisher
constexpr const char* kBareMode = "--bare-publisher";
// Time after the first messages before measuring: connections settle.
constexpr std::chrono::seconds kWarmUp{2};

enum Side { kRuntime, kBare };
const char* const kSideNames[] = {"runtime", "bare"};
// The topics of each side's messages: "<prefix><index>"; the prefixes
// have one length, so both sides send messages of the same sizes.
const char* const kTopicPrefixes[] = {"runtime/v", "bare---/v"};

std::string topicOf(Side side, int i)
{
    return kTopicPrefixes[side] + std::to_string(i);
}

// A field of /proc/<pid>/status given in kB ("VmRSS:", "VmHWM:"), in MB;
// 0 when it cannot be read.
double statusMegabytes(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0)
            return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
    }
    return 0;
}

double residentMegabytes(pid_t pid)
{
    return statusMegabytes(pid, "VmRSS:");
}

// The CPU time a process used so far (user and system, all its threads),
// in seconds; 0 when it cannot be read.
double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces: state is
    // the 3rd field, utime and stime the 14th and 15th.
    size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long ticks[2] = {0, 0};
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14)
            ticks[i - 14] = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The context switches (voluntary and not) of all threads of a process so far.
long contextSwitches(pid_t pid)
{
    long count = 0;
    std::error_code error;
    for (const auto& thread : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(thread.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // voluntary_ctxt_switches: and nonvoluntary_ctxt_switches:
            const std::string field = "ctxt_switches:";
            size_t at = line.find(field);
            if (at != std::string::npos)
                count += std::strtol(line.c_str() + at + field.size(), nullptr, 10);
        }
    }
    return count;
}

// A libmosquitto client on its own network thread: connects, then either
// counts the messages on a filter or publishes rounds of messages.
class BenchClient {
public:
    BenchClient(const std::string& host, int port)
    {
        handle_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(handle_, [](mosquitto*, void* self, int rc) {
            static_cast<BenchClient*>(self)->connected(rc);
        });
        mosquitto_message_callback_set(handle_, [](mosquitto*, void* self, const mosquitto_message* message) {
            static_cast<BenchClient*>(self)->count(message->topic);
        });
        mosquitto_publish_callback_set(handle_, [](mosquitto*, void* self, int) {
            static_cast<BenchClient*>(self)->written();
        });
        if (mosquitto_connect(handle_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(handle_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot connect to the broker");
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return connected_; }))
            throw std::runtime_error("no CONNACK");
    }
    ~BenchClient()
    {
        mosquitto_disconnect(handle_);
        mosquitto_loop_stop(handle_, false);
        mosquitto_destroy(handle_);
    }
    BenchClient(const BenchClient&) = delete;
    BenchClient& operator=(const BenchClient&) = delete;

    void subscribe(const std::string& filter) { mosquitto_subscribe(handle_, nullptr, filter.c_str(), 0); }
    // Messages received on the topics of `side`.
    long received(Side side) const { return received_[side]; }
    // How many of the kVariables topics of `side` had a message.
    long topicsSeen(Side side) const { return topicsSeen_[side]; }

    // Publishes one round and waits until the library wrote all of it.
    void publishRound(const std::vector<std::string>& topics, const std::vector<std::string>& payloads)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ += static_cast<long>(topics.size());
        }
        for (size_t i = 0; i < topics.size(); ++i)
            mosquitto_publish(handle_, nullptr, topics[i].c_str(), static_cast<int>(payloads[i].size()),
                              payloads[i].data(), 0, false);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    void count(const std::string& topic)
    {
        for (Side side : {kRuntime, kBare}) {
            const std::string prefix = kTopicPrefixes[side];
            if (topic.rfind(prefix, 0) != 0)
                continue;
            ++received_[side];
            long index = std::strtol(topic.c_str() + prefix.size(), nullptr, 10);
            if (index >= 0 && index < kVariables && !seen_[side][index]) {
                seen_[side][index] = true;
                ++topicsSeen_[side];
            }
        }
    }
    void connected(int rc)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = rc == 0;
        changed_.notify_all();
    }
    void written()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--pending_ == 0)
            changed_.notify_all();
    }

    mosquitto* handle_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    long pending_ = 0;
    std::atomic<long> received_[2] = {0, 0};
    // Only the network thread uses these.
    std::vector<bool> seen_[2] = {std::vector<bool>(kVariables), std::vector<bool>(kVariables)};
    std::atomic<long> topicsSeen_[2] = {0, 0};
};

// The bare publisher process: publishes rounds until it is killed.
int runBarePublisher(const std::string& host, int port)
{
    mosquitto_lib_init();
    BenchClient publisher(host, port);
    std::vector<std::string> topics, payloads;
    for (int i = 0; i < kVariables; ++i) {
        topics.push_back(topicOf(kBare, i));
        payloads.push_back(std::to_string(i));
    }
    for (;;)
        publisher.publishRound(topics, payloads);
}

struct Figures {
    double rssFirst = 0;
    double rssMax = 0;
    double rssLast = 0;
    double rssPeak = 0;  // the largest resident size since the process started
    long messages = 0;   // in its turns
    double seconds = 0;  // its turns together
    double cpu = 0;      // CPU seconds the process used in its turns
    long switches = 0;   // context switches of its threads in its turns
    double messagesPerSecond() const { return seconds > 0 ? static_cast<double>(messages) / seconds : 0; }
    // CPU microseconds the process spent per message it sent.
    double cpuPerMessage() const { return messages > 0 ? cpu * 1e6 / static_cast<double>(messages) : 0; }
    double switchesPerMessage() const
    {
        return messages > 0 ? static_cast<double>(switches) / static_cast<double>(messages) : 0;
    }
};

// Both publishers and what is measured of them.
class Contest {
public:
    Contest(testsupport::Process& runtime, testsupport::Process& bare, const BenchClient& subscriber)
        : processes_{&runtime, &bare}, subscriber_(subscriber)
    {
    }

    // Waits until both publish, then gives each its turns.
    void run(int seconds)
    {
        for (Side side : {kRuntime, kBare}) {
            if (!testsupport::waitFor([&] { return subscriber_.received(side) > 0 || !processes_[side]->running(); },
                                      std::chrono::seconds(60)) ||
                !processes_[side]->running())
                throw std::runtime_error(std::string(kSideNames[side]) + ": nothing was published");
        }
        std::this_thread::sleep_for(kWarmUp);
        for (Side side : {kRuntime, kBare})
            figures_[side].rssFirst = residentMegabytes(processes_[side]->pid());
        int turnSeconds = std::max(1, seconds / kTurns);
        for (int turn = 0; turn < 2 * kTurns; ++turn)
            runTurn(turn % 2 == 0 ? kRuntime : kBare, turnSeconds);
        for (Side side : {kRuntime, kBare}) {
            processes_[side]->signal(SIGCONT);
            figures_[side].rssPeak = statusMegabytes(processes_[side]->pid(), "VmHWM:");
        }
    }

    const Figures& figures(Side side) const { return figures_[side]; }

private:
    void runTurn(Side side, int seconds)
    {
        Side other = side == kRuntime ? kBare : kRuntime;
        processes_[other]->signal(SIGSTOP);
        processes_[side]->signal(SIGCONT);
        long first = subscriber_.received(side);
        double cpuFirst = cpuSeconds(processes_[side]->pid());
        long switchesFirst = contextSwitches(processes_[side]->pid());
        Clock::time_point begin = Clock::now();
        std::printf("%-8s turn, RSS MB (runtime/bare):", kSideNames[side]);
        for (int s = 1; s <= seconds; ++s) {
            std::this_thread::sleep_until(begin + std::chrono::seconds(s));
            for (Side sampled : {kRuntime, kBare}) {
                Figures& f = figures_[sampled];
                f.rssLast = residentMegabytes(processes_[sampled]->pid());
                f.rssMax = std::max(f.rssMax, f.rssLast);
            }
            std::printf(" %.1f/%.1f", figures_[kRuntime].rssLast, figures_[kBare].rssLast);
        }
        double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        long messages = subscriber_.received(side) - first;
        figures_[side].messages += messages;
        figures_[side].seconds += elapsed;
        figures_[side].cpu += cpuSeconds(processes_[side]->pid()) - cpuFirst;
        figures_[side].switches += contextSwitches(processes_[side]->pid()) - switchesFirst;
        std::printf("; %.0f msgs/s\n", static_cast<double>(messages) / elapsed);
        std::fflush(stdout);
    }

    testsupport::Process* processes_[2];
    const BenchClient& subscriber_;
    Figures figures_[2];
};

std::string tagStoreFile()
{
    std::string xml = "<DataTable>";
    for (int i = 0; i < kVariables; ++i) {
        // Identifier 1: a memory variable.
        xml += "<Data><Identifier>1</Identifier><NameId>v" + std::to_string(i) +
               "</NameId><Type>6</Type><Access>2</Access><Size>1</Size><DefaultValue>" + std::to_string(i) +
               "</DefaultValue></Data>";
    }
    return xml + "</DataTable>";
}

std::string serviceFile(int port)
{
    std::string xml = "<MQTTService><MQTTServiceTask><TaskID>1</TaskID><ScanRate>0</ScanRate><PublishAll>1</PublishAll>"
                      "<Broker><IP>127.0.0.1</IP><Port>" + std::to_string(port) + "</Port></Broker>";
    for (int i = 0; i < kVariables; ++i) {
        xml += "<MQTTMapping><Name>v" + std::to_string(i) + "</Name><PubTopic>" + topicOf(kRuntime, i) +
               "</PubTopic><DataType>6</DataType><Property>1</Property></MQTTMapping>";
    }
    return xml + "</MQTTServiceTask></MQTTService>";
}

void print(Side side, const Figures& f)
{
    std::printf("%-8s RSS first %.1f MB, max %.1f MB, last %.1f MB, peak since start %.1f MB; %.0f msgs/s, "
                "%.2f CPU us/msg, %.3f context switches/msg\n",
                kSideNames[side], f.rssFirst, f.rssMax, f.rssLast, f.rssPeak, f.messagesPerSecond(), f.cpuPerMessage(),
                f.switchesPerMessage());
}

void runBench(int seconds)
{
    testsupport::BrokerOptions options;
    options.logPackets = false;
    testsupport::MosquittoBroker broker(options);
    BenchClient subscriber(broker.host(), broker.port());
    subscriber.subscribe("#");

    testsupport::SessionBus bus;
    testsupport::RuntimeFolder work;
    std::string runtimeProgram = RUNTIME_PROGRAM;
    std::string servicePlugin = MQTT_SERVICE_PATH;
    if (const char* build = std::getenv("MQTT_BENCH_RUNTIME")) {
        runtimeProgram = std::string(build) + "/bin/runtime";
        servicePlugin = std::string(build) + "/plugin/server/mqtt-service.so";
    }
    std::printf("runtime: %s\n", runtimeProgram.c_str());
    work.addPlugin(servicePlugin, "plugin/server/mqtt-service.so");
    work.write("project/TagStore.xml", tagStoreFile());
    work.write("project/plugin/server/MQTTService.xml", serviceFile(broker.port()));
    testsupport::Process runtime({runtimeProgram}, work.runtimeOptions());
    testsupport::Process bare({std::filesystem::read_symlink("/proc/self/exe").string(), kBareMode, broker.host(),
                               std::to_string(broker.port())});

    Contest contest(runtime, bare, subscriber);
    contest.run(seconds);
    const Figures& r = contest.figures(kRuntime);
    const Figures& b = contest.figures(kBare);
    print(kRuntime, r);
    print(kBare, b);
    std::printf("runtime / bare: RSS (last) %.2f, msgs/s %.2f, CPU per message %.2f\n", r.rssLast / b.rssLast,
                r.messagesPerSecond() / b.messagesPerSecond(), r.cpuPerMessage() / b.cpuPerMessage());

    // Both must have sent every topic, or they did not do the same work.
    for (Side side : {kRuntime, kBare}) {
        if (subscriber.topicsSeen(side) != kVariables)
            throw std::runtime_error(std::string(kSideNames[side]) + " published " +
                                     std::to_string(subscriber.topicsSeen(side)) + " of " +
                                     std::to_string(kVariables) + " topics");
    }

    runtime.signal(SIGTERM);
    if (runtime.wait(std::chrono::seconds(30)) != 0)
        std::fprintf(stderr, "runtime did not exit with 0:\n%s\n", testsupport::readFile(work.file("stderr.log")).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == kBareMode)
        return runBarePublisher(argv[2], std::atoi(argv[3]));
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    mosquitto_lib_init();
    int status = 0;
    try {
        runBench(seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    mosquitto_lib_cleanup();
    return status;
}
