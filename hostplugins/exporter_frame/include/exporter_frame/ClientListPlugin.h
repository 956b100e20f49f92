// The client list the new-generation exporter plug-ins (PostgreSQL,
// InfluxDB) keep: Run appends clients on its own thread while StopThread
// walks the list on the host's thread, so both go through one mutex. Once
// stopped, no further client is added.
#pragma once

#include "common/DbConnDiag.h"
#include "plugin_abi/IPlugin.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace exporter_frame {

template <typename Client>
class ClientListPlugin : public IPlugin {
public:
    // Starts Run on a new thread (through RunThread) and hands it to the caller.
    std::thread StartThread() override { return RunThread(); }

    // Stops every client, all side by side (each may take a moment to give
    // up what it has in flight, and the host waits for this call); returns
    // an empty thread object.
    std::thread StopThread() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        std::vector<std::thread> stopping;
        for (auto& client : clients_) {
            try {
                stopping.emplace_back([&client] { client->Stop(); });
            } catch (const std::system_error&) {
                client->Stop();  // no thread to spare: this one in turn
            }
        }
        for (std::thread& thread : stopping)
            thread.join();
        return std::thread();
    }

    // The number of clients in the list.
    size_t clientCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return clients_.size();
    }

protected:
    ClientListPlugin() = default;
    ~ClientListPlugin() = default;

    // Stops and destroys every client and drops the diagnostics. The derived
    // destructor calls it so that the clients go before the configuration
    // they refer to.
    void shutdown()
    {
        StopThread();
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.clear();
        diagnostics_.reset();
    }

    // Unless stopped, creates a client and hands it to `initialize`, which
    // returns whether the client goes into the list; all under the lock.
    template <typename Initialize>
    void addClient(Initialize&& initialize)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        auto client = std::make_unique<Client>();
        if (initialize(*client))
            clients_.push_back(std::move(client));
    }

    void setDiagnostics(std::shared_ptr<DbConnDiag> diagnostics)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        diagnostics_ = std::move(diagnostics);
    }

private:
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::unique_ptr<Client>> clients_;
    std::shared_ptr<DbConnDiag> diagnostics_;
};

}  // namespace exporter_frame
