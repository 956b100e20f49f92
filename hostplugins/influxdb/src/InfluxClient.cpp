/*
 * Samples the runtime values of one connection at its interval and writes them to InfluxDB, with
 * two threads that share one queue. The producer thread reads the values, turns them into
 * line-protocol text and pushes that text as one record. The connection thread first makes sure
 * the organisation and bucket exist, then joins queued records into batches and sends them through
 * the transport. Records are peeked and leave the queue once their fate is decided. The transport
 * and queue must exist before the threads start, and the threads must end before either is
 * replaced.
 */
#include "influxdb/InfluxClient.h"

#include "exporter_frame/CycleDeadline.h"
#include "exporter_frame/ExporterHelpers.h"
#include "exporter_frame/RefusedBatch.h"
#include "exporter_frame/SenderQueue.h"
#include "influxdb/LineProtocol.h"

#include "ZQ_API_CPP.h"

#include <cron/cron.h>

#include <algorithm>

namespace mirelle {

namespace {

using Result = InfluxTransport::SendResult;

constexpr double kRamOnlyBufferSec = 25;
constexpr size_t kRamOnlyMinCap = 200;
constexpr size_t kRamOnlyMaxCap = 5000;
constexpr size_t kQueueCapacity = 100;
constexpr std::chrono::seconds kEnsureRetry{10};
constexpr std::chrono::seconds kSendRetry{1};
constexpr std::chrono::milliseconds kIdleWait{5000};
constexpr const char* kLogPrefix = "[Mirelle]";

constexpr std::uint64_t kDefaultIntervalSec = 5;
// Longer intervals would overflow the clock arithmetic of the schedule.
constexpr std::uint64_t kMaxIntervalSec = 366ull * 24 * 3600;

// 0 means the exporter's default interval of 5 s.
std::uint64_t effectiveInterval(const Connection& connection)
{
    // Zero must be replaced here because ramOnlyCap divides by the result.
    if (connection.IntervalSeconds == 0)
        return kDefaultIntervalSec;
    // The limit is 31,622,400 s, so the casts to unsigned in ProducerWorker lose nothing.
    return std::min(connection.IntervalSeconds, kMaxIntervalSec);
}

// Records the queue may hold while it is not buffering to the SD card:
// about 25 s of samples, between 200 and 5000.
size_t ramOnlyCap(const Connection& connection)
{
    // With the 5 s default this is 1 / 5 * 25 = 5 records, which the clamp below raises to 200.
    const auto cap = static_cast<size_t>(1.0 / static_cast<double>(effectiveInterval(connection)) * kRamOnlyBufferSec);
    return std::clamp(cap, kRamOnlyMinCap, kRamOnlyMaxCap);
}

std::string hostDetail(const Connection& connection)
{
    return connection.Host + ":" + connection.Port;
}

}  // namespace

// Builds the name under which a connection's stored records are found again. Changing one of these
// parts leads to another key, while the interval, the token and SaveData are left out and can
// change without affecting it. The plugin startup calls this too, so both sides must keep using
// the same function.
std::string BuildInfluxQueueStorageKey(const Connection& connection)
{
    return QueuePathResolver::makeKey({
        "Number=" + std::to_string(connection.Number),
        "IdentificationName=" + connection.IdentificationName,
        "Endpoint=" + connection.Host + ":" + connection.Port,
        "Bucket=" + connection.Bucket,
        "Org=" + connection.Org,
        "Measurement=" + connection.Measurement,
        "Version=" + connection.Version,
    });
}

// Turns a failed result into the category number for the reporter: 1 for authentication, 3 for TLS
// and 2 for the rest, which includes FastFail, NotFound and Rejected.
int MapInfluxFailToCategory(Result result)
{
    switch (result) {
    case Result::AuthFailed:
        return 1;
    case Result::TlsError:
        return 3;
    default:
        return 2;
    }
}

// The text is used for a refusal, where it carries the server's reason, and for the results
// without a fixed wording; the other cases ignore it.
std::string InfluxFailDetail(Result result, const std::string& text)
{
    switch (result) {
    case Result::FastFail:
        return "transport DOWN (fast-fail)";
    case Result::AuthFailed:
        return "auth failed (HTTP 401/403)";
    case Result::TlsError:
        return "SSL/TLS error";
    case Result::Rejected:
        return "batch refused by the server (" + text + ")";
    default:
        return text;
    }
}

InfluxClient::~InfluxClient()
{
    // The worker threads run on this object, so they have to end before its members are destroyed.
    Stop();
}

bool InfluxClient::Initialize(const Connection& connection, const exporter::InfluxConfig& config, bool storeReady,
                              DbConnDiag::Reporter reporter)
{
    // A second call stops the earlier threads first, since they use the transport and queue that
    // are replaced below.
    if (running_)
        Stop();
    // A disabled connection returns false with no thread left running, even when it was running
    // before this call.
    if (!connection.Enable)
        return false;
    // This gives a new transport for each start, so the stop flag set on the previous one does not
    // carry over.
    transport_ = InfluxTransport::getOrCreate(connection.Host, connection.Port, connection.Token);
    reporter_ = reporter;
    // The queue is asked to store on disk only when the store is ready and the connection wants
    // its data saved.
    queue_ = QueueFactory::MakeHybridQueue(kStoreDirectory, BuildInfluxQueueStorageKey(connection),
                                           storeReady && connection.SaveData, kQueueCapacity, connection.Number,
                                           "Mirelle");
    // Starting the threads comes last because both use queue_ at once and the sender also uses
    // transport_ and reporter_.
    startThreads(this, &InfluxClient::ProducerWorker, &InfluxClient::RunConnectionWorker, connection, config);
    return true;
}

void InfluxClient::Stop()
{
    // The flag first: the sender tells a request cut short by the stop from
    // a failure of the server by it.
    running_ = false;
    // This aborts a running transfer, so joining the threads need not wait for the request
    // time-out. The pointer is null when no Initialize got as far as creating a transport.
    if (transport_)
        transport_->stop();
    stopThreads();
}

// Called by the connection thread before its loop. Until then endpoint_ is empty, which makes
// SendPoint and EnsureOrgAndBucket return Failed. The transport has its own host and port, so
// endpoint_ serves here only as the sign that the client is configured.
void InfluxClient::Configure(const std::string& endpoint, const std::string& org, const std::string& bucket,
                             const std::string& measurement, const std::string& token)
{
    endpoint_ = endpoint;
    org_ = org;
    bucket_ = bucket;
    measurement_ = measurement;
    token_ = token;
}

bool InfluxClient::EnqueuePayload(const std::string& payload)
{
    return pushAndWake(queue_.get(), payload);
}

Result InfluxClient::SendPoint(const std::string& payload)
{
    if (endpoint_.empty() || !transport_)
        return Result::Failed;
    return transport_->send(org_, bucket_, payload);
}

Result InfluxClient::EnsureOrgAndBucket()
{
    // Looking up or creating the organisation and bucket needs a token, so a connection without
    // one stays in the ensure step and sends nothing.
    if (endpoint_.empty() || token_.empty() || !transport_)
        return Result::Failed;
    return transport_->ensureOrgAndBucket(org_, bucket_);
}

// Reads all names in one call and appends the values in the order of the returned records.
// BuildSampleLines pairs values and points by position, so that order matters. The caller passes
// an empty vector, because old entries would shift the pairs.
bool InfluxClient::GetRuntimeValue(const std::vector<std::string>& names, std::vector<std::string>& values)
{
    if (names.empty())
        return false;
    std::vector<ZQ_IPC_VARIABLE> records;
    std::vector<uint8_t> unused;
    if (ZQ_API_ReadArray(names, records, unused) == 1)
        return false;
    for (const auto& record : records)
        values.push_back(record.value);
    return true;
}

void InfluxClient::report(int category, int status, const std::string& message, const DbConnDiag::Meta& meta) const
{
    reporter_.Report(category, status, message, meta);
}

// Runs one cycle per interval until stopped: read, build the lines, queue them, wait. It does no
// network work, so a slow or absent server does not delay the sampling.
void InfluxClient::ProducerWorker(Connection connection, const exporter::InfluxConfig& config, std::atomic<bool>& running)
{
    const std::uint64_t interval = effectiveInterval(connection);
    const bool aligned = connection.DatabaseMode == "Cycle-Time Alignment";
    // Aligned mode takes a cron expression made for alignment, the other mode the plain interval
    // expression; the same schedule then serves both the deadline and the realignment.
    const cron::cronexpr schedule =
        cron::make_cron(aligned ? AlignedCronCommand(static_cast<unsigned>(interval), kLogPrefix, std::to_string(connection.Number))
                                : getCronCommand(static_cast<unsigned>(interval)));
    CycleWait cycleWait;
    const CycleWait::Realign realign = exporter_frame::cycleRealign(aligned, schedule);
    const auto& points = config.PointsFor(connection.Number);
    // The names are collected once, in point order, so that value i of each read belongs to point
    // i.
    std::vector<std::string> names;
    for (const auto& point : points)
        names.push_back(point.RuntimeName);
    const std::string measurement = connection.Measurement.empty() ? "default" : connection.Measurement;

    while (running) {
        // The time is taken before the read and shared by all lines of the sample. It is written
        // in microseconds, which has to match the precision=us in the write URL: 1.5 s after the
        // epoch becomes 1500000.
        const auto cycleStart = std::chrono::system_clock::now();
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(cycleStart.time_since_epoch()).count();
        std::vector<std::string> values;
        // A failed read skips this cycle without queueing anything; the next cycle tries again.
        if (GetRuntimeValue(names, values)) {
            const std::string lines = BuildSampleLines(measurement, points, values, std::to_string(micros));
            // One record holds the whole sample, which can be several lines when the points have
            // different tags. A sample without a usable value queues nothing.
            if (!lines.empty())
                EnqueuePayload(lines);
        }

        auto deadline = exporter_frame::nextCycleDeadline(
            cycleStart, std::chrono::seconds(static_cast<std::int64_t>(interval)), aligned, schedule);
        if (!cycleWait.wait(deadline, realign, running))
            break;
    }
}

// Waits for the given time but gives up early on a stop. New samples do not shorten it, since the
// condition looks at running_ alone, so retry delays keep their length while the producer goes on
// pushing.
void InfluxClient::pause(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, timeout, [&] { return !running_; });
}

// Each round does one step and starts over: ensure the organisation and bucket, wait for records,
// or send one batch. A batch stays in the queue during its request, so with SaveData a failed one
// is sent again later.
void InfluxClient::RunConnectionWorker(Connection connection, const exporter::InfluxConfig&, std::atomic<bool>& running)
{
    Configure(connection.Host + ":" + connection.Port, connection.Org, connection.Bucket, connection.Measurement,
              connection.Token);
    exporter_frame::RamBound ramBound(kLogPrefix, ramOnlyCap(connection));
    const std::string host = hostDetail(connection);
    bool ensured = false;
    // A refused write is final: the server refuses the same lines again.
    exporter_frame::RefusedBatch refused(kLogPrefix, 1);
    std::vector<Record> batch;

    while (running) {
        ramBound.apply(*queue_);

        if (!ensured) {
            const Result result = EnsureOrgAndBucket();
            if (result != Result::Success) {
                // With SaveData the waiting records go to the store while the server cannot be
                // used.
                if (connection.SaveData)
                    exporter_frame::keepInStore(*queue_, kLogPrefix, connection.SaveData);
                // A failure seen after the stop comes from the aborted request, so it is not
                // reported as a server fault.
                if (!running)
                    break;
                report(MapInfluxFailToCategory(result), 0, InfluxFailDetail(result, "EnsureOrgAndBucket failed"),
                       DbConnDiag::Meta().set("host", host).set("phase", "ensure"));
                pause(kEnsureRetry);
                continue;
            }
            ensured = true;
            report(0, 1, "connected", DbConnDiag::Meta().set("host", host));
        }

        if (queue_->empty()) {
            queue_->trySwitchToRam();
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait ends on a stop, on a queued record, on pending_ or after 5 s. The loop then
            // starts again from the top, so the RAM bound is applied even when nothing arrives.
            wake_.wait_for(lock, kIdleWait, [&] { return !running_ || !queue_->empty() || pending_; });
            pending_ = false;
            continue;
        }

        if (!queue_->peekBatch(batch, exporter_frame::kSenderBatch)) {
            // The store could not be read: the queue goes on in RAM.
            exporter_frame::fallBackToRam(kLogPrefix, connection.SaveData);
            continue;
        }
        if (batch.empty())
            continue;
        // Records carry no final line feed, so one goes between them: "m a=1 10" and "m a=2 20"
        // become two lines of one request.
        std::string payload;
        for (const auto& record : batch) {
            if (!payload.empty())
                payload += '\n';
            payload += record.payload;
        }
        const Result result = SendPoint(payload);
        if (result == Result::Success) {
            report(2, 1, "send ok", DbConnDiag::Meta().set("host", host));
            // Removal waits for the server's confirmation. Removing earlier would lose the batch
            // when the request fails.
            exporter_frame::dropOldest(*queue_, batch.size(), kLogPrefix, connection.SaveData);
            if (exporter_frame::caughtUp(*queue_))
                pause(std::chrono::milliseconds(100));
            continue;
        }
        // A refusal concerns the lines and not the connection, so it keeps `ensured` and takes no
        // retry pause.
        if (result == Result::Rejected) {
            const std::string reason = InfluxFailDetail(result, transport_->lastRefusal());
            report(MapInfluxFailToCategory(result), 0, reason,
                   DbConnDiag::Meta().set("host", host).set("phase", "send"));
            if (refused.refusedAgain(batch.size())) {
                // The batch is handed over to the refused folder before it leaves the queue; the
                // other order could lose it in between.
                refused.setAside(exporter_frame::RefusedFolder(queue_->storeFolder()), exporter_frame::payloadsOf(batch),
                                 reason);
                exporter_frame::dropOldest(*queue_, batch.size(), kLogPrefix, connection.SaveData);
            }
            continue;
        }
        if (connection.SaveData)
            exporter_frame::keepInStore(*queue_, kLogPrefix, connection.SaveData);
        // A request cut short by the stop keeps its batch.
        if (!running)
            break;
        // Without SaveData a failed batch is given up, and the next round goes on with newer
        // records.
        if (!connection.SaveData)
            exporter_frame::dropOldest(*queue_, batch.size(), kLogPrefix, connection.SaveData);
        // The organisation or bucket is gone, so the next round looks it up or creates it again
        // before sending. No failure is reported here; the ensure step reports its own.
        if (result == Result::NotFound)
            ensured = false;
        else
            report(MapInfluxFailToCategory(result), 0, InfluxFailDetail(result, "send failed"),
                   DbConnDiag::Meta().set("host", host).set("phase", "send"));
        pause(kSendRetry);
    }
}

}  // namespace mirelle
