// The producer and sender threads of a new-generation exporter client
// (PostgreSQL, InfluxDB), with the flag, mutex and condition variable they
// share with the client's queue code.
#pragma once

#include "common/HybridQueue.h"
#include "zq_api/CallCanceller.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace exporter_frame {

class ClientThreads {
protected:
    ClientThreads() = default;
    ~ClientThreads() = default;
    ClientThreads(const ClientThreads&) = delete;
    ClientThreads& operator=(const ClientThreads&) = delete;

    // Sets running_, clears pending_ and starts both thread bodies, each with
    // its own copy of the connection and the configuration by reference. The
    // producer's runtime reads are cut short by stopThreads.
    template <typename Client, typename Connection, typename Config>
    void startThreads(Client* client, void (Client::*producer)(Connection, const Config&, std::atomic<bool>&),
                      void (Client::*sender)(Connection, const Config&, std::atomic<bool>&),
                      const Connection& connection, const Config& config)
    {
        running_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = false;
        }
        runtimeCalls_.rearm();
        producer_ = std::thread([this, client, producer, connection, &config] {
            zq_api::CallCanceller::Scope scope(runtimeCalls_);
            (client->*producer)(connection, config, running_);
        });
        sender_ = std::thread(sender, client, connection, std::cref(config), std::ref(running_));
    }

    // Clears running_, wakes every waiter, cuts the producer's runtime read
    // in flight short (no sample is taken from it) and joins both threads.
    void stopThreads()
    {
        running_ = false;
        runtimeCalls_.cancel();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = true;
        }
        wake_.notify_all();
        if (producer_.joinable())
            producer_.join();
        if (sender_.joinable())
            sender_.join();
    }

    // Pushes `text` onto `queue` and wakes the sender; false without a queue
    // or when the push fails.
    bool pushAndWake(HybridQueue* queue, const std::string& text)
    {
        if (!queue)
            return false;
        Record record;
        if (!queue->push(text, record))
            return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = true;
        }
        wake_.notify_one();
        return true;
    }

    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;

private:
    zq_api::CallCanceller runtimeCalls_;
    std::thread producer_;
    std::thread sender_;
};

}  // namespace exporter_frame
