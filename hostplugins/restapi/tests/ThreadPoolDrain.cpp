#include "ThreadPoolDrain.h"

#include <pplx/pplxtasks.h>
#include <pplx/threadpool.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace resttest {

namespace {

// The size the pool is given here, the library's own default: every one of
// its threads must be met to know that none is still busy.
constexpr size_t kPoolThreads = 40;

using Clock = std::chrono::steady_clock;

// Runs every continuation on the library's pool, as its own scheduler
// would, and counts it from scheduling to its end.
class CountingScheduler : public pplx::scheduler_interface {
public:
    void schedule(pplx::TaskProc_t proc, void* param) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++pending_;
            ++scheduled_;
        }
        auto chore = std::make_shared<Chore>(proc, param, *this);
        boost::asio::post(crossplat::threadpool::shared_instance().service(), [chore] { chore->proc(chore->param); });
    }

    // Waits until nothing is pending; the number scheduled so far.
    bool waitIdle(Clock::time_point deadline, uint64_t& scheduled)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!idle_.wait_until(lock, deadline, [this] { return pending_ == 0; }))
            return false;
        scheduled = scheduled_;
        return true;
    }

    // True when nothing is pending and nothing was scheduled since
    // `scheduled` was taken.
    bool stillIdle(uint64_t scheduled)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_ == 0 && scheduled_ == scheduled;
    }

private:
    struct Chore {
        Chore(pplx::TaskProc_t proc, void* param, CountingScheduler& owner) : proc(proc), param(param), owner(owner) {}

        const pplx::TaskProc_t proc;
        void* const param;
        CountingScheduler& owner;

        ~Chore()
        {
            std::lock_guard<std::mutex> lock(owner.mutex_);
            if (--owner.pending_ == 0)
                owner.idle_.notify_all();
        }
    };

    std::mutex mutex_;
    std::condition_variable idle_;
    uint64_t pending_ = 0;
    uint64_t scheduled_ = 0;
};

std::shared_ptr<CountingScheduler>& counter()
{
    static std::shared_ptr<CountingScheduler> scheduler;
    return scheduler;
}

// Occupies every pool thread at once: returns when each has finished the
// handler it was running and taken one posted here; false at `deadline`.
bool passEveryPoolThread(Clock::time_point deadline)
{
    struct Meeting {
        std::mutex mutex;
        std::condition_variable changed;
        size_t arrived = 0;
        bool over = false;
    };
    const auto meeting = std::make_shared<Meeting>();
    auto& service = crossplat::threadpool::shared_instance().service();
    for (size_t i = 0; i < kPoolThreads; ++i) {
        boost::asio::post(service, [meeting] {
            std::unique_lock<std::mutex> lock(meeting->mutex);
            ++meeting->arrived;
            meeting->changed.notify_all();
            meeting->changed.wait(lock, [&] { return meeting->over || meeting->arrived == kPoolThreads; });
        });
    }
    std::unique_lock<std::mutex> lock(meeting->mutex);
    const bool met =
        meeting->changed.wait_until(lock, deadline, [&] { return meeting->arrived == kPoolThreads; });
    meeting->over = true;
    meeting->changed.notify_all();
    return met;
}

}  // namespace

void watchThreadPool()
{
    // Throws when the pool already runs: with an unknown number of threads.
    crossplat::threadpool::initialize_with_threads(kPoolThreads);
    counter() = std::make_shared<CountingScheduler>();
    pplx::set_ambient_scheduler(counter());
}

bool drainThreadPool(std::chrono::milliseconds limit)
{
    if (!counter())
        return true;
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        uint64_t scheduled = 0;
        if (!counter()->waitIdle(deadline, scheduled))
            return false;
        // A handler running during the first pass may queue another (a
        // socket it closes ends its waiting reads); the second pass runs
        // that one too.
        if (!passEveryPoolThread(deadline) || !passEveryPoolThread(deadline))
            return false;
        if (counter()->stillIdle(scheduled))
            return true;
    }
}

}  // namespace resttest
