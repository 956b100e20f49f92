// HTTP client of the InfluxDB exporter for the InfluxDB 2 HTTP API.
//
// One transport serves one connection: it writes line-protocol batches into
// a bucket and makes sure the organisation and the bucket exist. It keeps a
// single reusable curl handle (so the TCP/TLS connection stays open between
// batches), authorises every request with the connection's token and guards
// the server with a circuit breaker: after a transport failure it refuses
// requests for kRetryInterval, letting one trial through per interval.
// Requests have time limits (10 s to connect, 15 s in all), and
// stop() cuts one in flight short.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

typedef void CURL;
struct curl_slist;

class InfluxTransport {
public:
    enum class SendResult : int {
        Success = 0,
        FastFail = 1,    // refused without a request: the breaker is open
        AuthFailed = 2,  // HTTP 401 or 403
        TlsError = 3,    // a TLS error of libcurl
        Failed = 4,      // any other failure
        NotFound = 5,    // HTTP 404 on a write (organisation or bucket missing)
        Rejected = 6,    // HTTP 400 or 422 on a write: the server refused the data
                         // itself, in whole or in part (final for the batch)
    };

    static constexpr std::chrono::seconds kRetryInterval{10};

    // A new transport for the endpoint; transports are never shared. `host`
    // may carry an "http://" or "https://" prefix (the latter selects TLS)
    // and trailing "/" characters.
    static std::shared_ptr<InfluxTransport> getOrCreate(const std::string& host, const std::string& port,
                                                        const std::string& token);

    InfluxTransport(std::string host, std::string port, std::string token, bool tls);
    ~InfluxTransport();
    InfluxTransport(const InfluxTransport&) = delete;
    InfluxTransport& operator=(const InfluxTransport&) = delete;

    // Writes one line-protocol payload (microsecond time stamps) into the
    // bucket; Success only for HTTP 200 or 204.
    SendResult send(const std::string& org, const std::string& bucket, const std::string& payload);
    // "HTTP <status>: <server's message>" of the last write answered
    // Rejected (bounded, one line); empty before the first.
    std::string lastRefusal() const;

    // Success when the organisation and the bucket exist afterwards, found or
    // created; else the worst failure seen.
    SendResult ensureOrgAndBucket(const std::string& org, const std::string& bucket);

    // Scheme, host, the port only when it is a non-zero number other than the
    // scheme's default, then `path`.
    std::string buildFullUrl(const std::string& path) const;

    // Safe from any thread: a request in flight ends within about a second
    // (libcurl looks at least once a second), and send and
    // ensureOrgAndBucket answer Failed without a request from then on.
    void stop();

private:
    struct CurlSlot {
        std::mutex mutex;
        CURL* handle = nullptr;
        curl_slist* headers = nullptr;
    };

    // Holds the lock of a leased slot; releasing it wakes one waiter.
    class SlotLease {
    public:
        SlotLease(InfluxTransport* transport, CurlSlot* slot, std::unique_lock<std::mutex> lock);
        ~SlotLease();
        SlotLease(SlotLease&& other) noexcept;
        SlotLease(const SlotLease&) = delete;
        SlotLease& operator=(const SlotLease&) = delete;
        SlotLease& operator=(SlotLease&&) = delete;

        CurlSlot& slot() const { return *slot_; }
        void release();

    private:
        InfluxTransport* transport_;
        CurlSlot* slot_;
        std::unique_lock<std::mutex> lock_;
    };

    struct Reply;

    SlotLease acquireSlot();
    bool ensureSlotInitialized(CurlSlot& slot);
    bool shouldAttempt();
    void onSuccessLocked();
    void onTransportFailureLocked();
    // Opens (transportFailed) or closes the breaker under its mutex.
    void settleBreaker(bool transportFailed);
    // Performs the request prepared on `handle` and collects its outcome.
    static Reply perform(CURL* handle);
    // libcurl's progress callback: non-zero (the transfer ends) once stopped.
    static int abortWhenStopped(void* transport, long long, long long, long long, long long);
    // One JSON request of the organisation/bucket sequence with a header
    // list of its own: a GET when `postBody` is null, else a POST.
    Reply jsonRequest(CurlSlot& slot, const std::string& path, const std::string* postBody);

    std::string host_;
    std::string port_;
    std::string token_;
    bool tls_;
    long defaultPort_;
    std::atomic<bool> stopped_{false};

    CurlSlot slot_;
    std::mutex poolMutex_;
    std::condition_variable poolFree_;

    mutable std::mutex breakerMutex_;
    bool breakerOpen_ = false;
    std::string lastRefusal_;
    std::chrono::steady_clock::time_point lastAttempt_ = std::chrono::steady_clock::time_point::min();
};
