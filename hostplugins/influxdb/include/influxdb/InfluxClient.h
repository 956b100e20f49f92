// One InfluxDB connection of the exporter: a producer thread that samples
// the connection's variables on its schedule and queues the line-protocol
// lines of each sample as one record, and a sender thread that makes sure
// the organisation and the bucket exist and writes the queued records in
// batches of at most 100, buffering in the support library's queue (RAM, or
// the SD card while the server is unreachable when the connection saves
// data).
#pragma once

#include "common/DbConnDiag.h"
#include "common/HybridQueue.h"
#include "exporter_config/InfluxConfig.h"
#include "exporter_frame/ClientThreads.h"
#include "influxdb/InfluxTransport.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirelle {

using Connection = exporter::InfluxConfig::InfluxConnection;

// The storage key of a connection's queue (the token is not part of it).
std::string BuildInfluxQueueStorageKey(const Connection& connection);

// Diagnostics category of a failed transport result: 1 authentication for
// AuthFailed, 3 TLS for TlsError, 2 for every other result (Rejected too).
int MapInfluxFailToCategory(InfluxTransport::SendResult result);
// The report text of a failed transport result; `text` where the result has
// no text of its own, and within the text of Rejected (the server's reason).
std::string InfluxFailDetail(InfluxTransport::SendResult result, const std::string& text);

// The producer and sender threads and their wake-up state come from
// ClientThreads.
class InfluxClient : private exporter_frame::ClientThreads {
public:
    static constexpr const char* kStoreDirectory = "/mnt/SD/influxdb";

    InfluxClient() = default;
    ~InfluxClient();
    InfluxClient(const InfluxClient&) = delete;
    InfluxClient& operator=(const InfluxClient&) = delete;

    // Makes the transport and the queue and starts the producer and the
    // sender; false (nothing started) when the connection is not enabled.
    bool Initialize(const Connection& connection, const exporter::InfluxConfig& config, bool storeReady,
                    DbConnDiag::Reporter reporter);
    // Stops and joins both threads; harmless when they never ran.
    void Stop();

    void Configure(const std::string& endpoint, const std::string& org, const std::string& bucket,
                   const std::string& measurement, const std::string& token);
    // Queues one sample's lines and wakes the sender.
    bool EnqueuePayload(const std::string& payload);
    // Failed when the client is not configured or has no transport.
    InfluxTransport::SendResult SendPoint(const std::string& payload);
    // Failed when the client is not configured, has no token or no transport.
    InfluxTransport::SendResult EnsureOrgAndBucket();
    // Appends the value text of every variable read; false for no names or
    // when the variable service cannot be reached.
    bool GetRuntimeValue(const std::vector<std::string>& names, std::vector<std::string>& values);

    // Thread bodies.
    void ProducerWorker(Connection connection, const exporter::InfluxConfig& config, std::atomic<bool>& running);
    void RunConnectionWorker(Connection connection, const exporter::InfluxConfig& config, std::atomic<bool>& running);

private:
    void report(int category, int status, const std::string& message, const DbConnDiag::Meta& meta) const;
    // Waits on the condition variable for at most `timeout` or until stopped.
    void pause(std::chrono::milliseconds timeout);

    std::string endpoint_, org_, bucket_, measurement_, token_;
    std::shared_ptr<InfluxTransport> transport_;

    std::shared_ptr<HybridQueue> queue_;
    DbConnDiag::Reporter reporter_;
};

}  // namespace mirelle
