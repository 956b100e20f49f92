/*
 * Speaks the InfluxDB v2 HTTP API through one libcurl handle that is kept between requests. A
 * request first checks the stop flag and the breaker, then leases the handle, runs, and settles
 * the breaker with the outcome. After a transport failure the breaker lets one attempt through per
 * retry interval and answers the others with FastFail. send writes line-protocol text, while
 * ensureOrgAndBucket finds or creates the organisation and bucket that send needs. stop() makes a
 * running transfer abort and later requests fail at once.
 */
#include "influxdb/InfluxTransport.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <utility>

namespace {

using SendResult = InfluxTransport::SendResult;

// The connect limit lies within the request limit, which covers the whole transfer: a connection
// made after 9 s leaves 6 s for the rest.
constexpr long kConnectTimeoutSec = 10;
constexpr long kRequestTimeoutSec = 15;
constexpr size_t kInitialResponseCapacity = 16384;
// A server answer larger than this aborts the request instead of growing
// the buffer without bound.
constexpr size_t kMaxResponseSize = 16 * 1024 * 1024;

// Guards gCurlInitialized, so that two transports created at once do not both run the global
// libcurl setup.
std::mutex gCurlInitMutex;
bool gCurlInitialized = false;

bool ensure_curl_initialized()
{
    std::lock_guard<std::mutex> lock(gCurlInitMutex);
    if (gCurlInitialized)
        return true;
    CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
        std::cerr << "[InfluxTransport][ERROR] curl_global_init failed: " << curl_easy_strerror(code) << std::endl;
        // The flag stays false after a failure, so the next request tries the setup again.
        return false;
    }
    gCurlInitialized = true;
    return true;
}

// The body of one answer, kept NUL-terminated.
struct ResponseBuffer {
    // Owned by this struct and allocated with realloc, so it must be released with free. Null
    // until the first chunk arrives.
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;

    ResponseBuffer() = default;
    // A copy would free the same block a second time.
    ResponseBuffer(const ResponseBuffer&) = delete;
    ResponseBuffer& operator=(const ResponseBuffer&) = delete;
    ~ResponseBuffer() { std::free(data); }

    // The length is passed explicitly, so a NUL byte inside the body does not cut the text.
    std::string text() const { return data ? std::string(data, length) : std::string(); }
};

// libcurl calls this for each piece of the body. A return value other than the number of bytes
// offered makes libcurl abort the transfer, so the zero returned on an error turns the request
// into a transport failure.
size_t curl_write_to_buffer(char* chunk, size_t size, size_t count, void* userdata)
{
    auto* buffer = static_cast<ResponseBuffer*>(userdata);
    const size_t bytes = size * count;
    if (!buffer || bytes == 0)
        return 0;
    // One byte more than the text, for the closing NUL.
    const size_t needed = buffer->length + bytes + 1;
    if (needed > kMaxResponseSize) {
        std::cerr << "[InfluxTransport][ERROR] response too large needed=" << needed << std::endl;
        return 0;
    }
    if (needed > buffer->capacity) {
        // Doubling keeps the number of reallocations small: for 40000 bytes the first size of
        // 16384 grows to 32768 and then 65536.
        size_t capacity = buffer->capacity == 0 ? kInitialResponseCapacity : buffer->capacity;
        while (capacity < needed)
            capacity *= 2;
        // The result goes to its own pointer because a failed realloc leaves the old block alive;
        // overwriting data would leak it.
        void* grown = std::realloc(buffer->data, capacity);
        if (!grown) {
            std::cerr << "[InfluxTransport][ERROR] alloc failed errno=" << errno << " needed=" << needed << std::endl;
            return 0;
        }
        buffer->data = static_cast<char*>(grown);
        buffer->capacity = capacity;
    }
    std::memcpy(buffer->data + buffer->length, chunk, bytes);
    buffer->length += bytes;
    buffer->data[buffer->length] = '\0';
    return bytes;
}

// Percent-encodes a query value byte by byte, leaving only letters, digits and - _ . ~ as they
// are. Without it an "&" in a bucket name would start a new query parameter.
std::string urlEncode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // Unsigned, because a byte from 0x80 up could otherwise be negative and index outside kHex.
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else if (c == ' ') {
            encoded += "%20";
        } else {
            encoded += '%';
            // The high half of the byte comes first, then the low half: "/" is 0x2F and becomes
            // %2F.
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    return encoded;
}

// Strips an "http://" or "https://" prefix (the latter sets `tls`) and the
// trailing "/" characters.
std::string parseHostPrefix(const std::string& host, bool& tls)
{
    std::string result = host;
    tls = false;
    if (result.compare(0, 7, "http://") == 0) {
        result.erase(0, 7);
    } else if (result.compare(0, 8, "https://") == 0) {
        result.erase(0, 8);
        tls = true;
    }
    while (!result.empty() && result.back() == '/')
        result.pop_back();
    return result;
}

bool IsCurlSslError(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
        return true;
    default:
        return false;
    }
}

// "HTTP <status>: <message>" of a refused write: the "message" of the
// server's JSON error body, else the body itself; at most kMaxRefusalText
// bytes, control characters as blanks.
std::string refusalText(long status, const std::string& body)
{
    constexpr size_t kMaxRefusalText = 300;
    // With exceptions off, a body that is not JSON gives a discarded value, which is not an
    // object, and the raw body is used instead.
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    const auto message = document.is_object() ? document.find("message") : document.end();
    std::string text = "HTTP " + std::to_string(status) + ": " +
                       (document.is_object() && message != document.end() && message->is_string()
                            ? message->get<std::string>()
                            : body);
    if (text.size() > kMaxRefusalText)
        text.resize(kMaxRefusalText);
    // Blanks in place of line breaks keep the reason on one line in reports.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return text;
}

bool IsHttpAuthError(long status)
{
    return status == 401 || status == 403;
}

// Only for calls already known to have failed: it has no success result, so even a 200 would come
// back as Failed. The libcurl code is looked at first because the status means nothing without an
// answer.
SendResult ClassifyOneCall(CURLcode code, long status)
{
    if (code != CURLE_OK)
        return IsCurlSslError(code) ? SendResult::TlsError : SendResult::Failed;
    return IsHttpAuthError(status) ? SendResult::AuthFailed : SendResult::Failed;
}

// A text member of a JSON object; empty when missing or not text.
std::string textMember(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The "id" of the first element of `array` (a member of `body`) whose
// members match every (key, value) pair; empty when there is none or the
// body has another shape.
std::string findId(const std::string& body, const char* array,
                   std::initializer_list<std::pair<const char*, const std::string*>> match)
{
    nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object())
        return {};
    auto list = document.find(array);
    if (list == document.end() || !list->is_array())
        return {};
    for (const auto& element : *list) {
        // An element of another kind ends the search, in line with treating an unexpected body as
        // no result.
        if (!element.is_object())
            return {};
        bool matches = true;
        // All pairs must match exactly, whatever the server's own filter returned. The
        // organisation id tells apart buckets of the same name in different organisations.
        for (const auto& [key, value] : match)
            matches = matches && textMember(element, key) == *value;
        if (matches)
            return textMember(element, "id");
    }
    return {};
}

// Compact JSON text; bytes that are not UTF-8 become U+FFFD instead of
// throwing.
template <typename Json>
std::string compactJson(const Json& document)
{
    // The -1 means no indentation, and the false leaves non-ASCII characters unescaped.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The "id" of a created object.
std::string createdId(const std::string& body)
{
    nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    return document.is_object() ? textMember(document, "id") : std::string();
}

// Folds the outcomes of the organisation/bucket requests: whether libcurl
// failed at all, and the worst failure code seen (authentication outranks
// TLS, TLS outranks any other failure).
class EnsureOutcome {
public:
    // Set only when libcurl itself failed, not for an HTTP error status. It stops the remaining
    // requests and decides how the breaker is settled.
    bool transportFailed = false;

    // Successes leave no trace. A lookup answered with 404 records Failed, and a following
    // creation answered with 403 outranks it, so worst() gives AuthFailed.
    void fold(CURLcode code, long status)
    {
        if (code == CURLE_OK && status >= 200 && status <= 299)
            return;
        if (code != CURLE_OK)
            transportFailed = true;
        SendResult result = ClassifyOneCall(code, status);
        // The first failure is recorded whatever its rank; after that only a higher rank replaces
        // it.
        if (!recorded_ || rank(result) > rank(worst_)) {
            worst_ = result;
            recorded_ = true;
        }
    }

    // Failed is also the answer when every request succeeded but a reply held no usable id.
    SendResult worst() const { return recorded_ ? worst_ : SendResult::Failed; }

private:
    static int rank(SendResult result)
    {
        switch (result) {
        case SendResult::AuthFailed:
            return 3;
        case SendResult::TlsError:
            return 2;
        default:
            return 1;
        }
    }

    bool recorded_ = false;
    SendResult worst_ = SendResult::Failed;
};

}  // namespace

struct InfluxTransport::Reply {
    CURLcode code = CURLE_OK;
    // Stays 0 unless libcurl got an answer.
    long status = 0;
    std::string body;

    // libcurl succeeded and the status is one of `statuses`.
    bool answered(std::initializer_list<long> statuses) const
    {
        if (code != CURLE_OK)
            return false;
        for (long s : statuses)
            if (status == s)
                return true;
        return false;
    }
};

// Builds a new transport on each call, with TLS chosen by the prefix of the host text.
std::shared_ptr<InfluxTransport> InfluxTransport::getOrCreate(const std::string& host, const std::string& port,
                                                              const std::string& token)
{
    bool tls = false;
    std::string bareHost = parseHostPrefix(host, tls);
    return std::make_shared<InfluxTransport>(bareHost, port, token, tls);
}

InfluxTransport::InfluxTransport(std::string host, std::string port, std::string token, bool tls)
    : host_(std::move(host)), port_(std::move(port)), token_(std::move(token)), tls_(tls), defaultPort_(tls ? 443 : 80)
{
    // The result can be ignored here because each request checks the setup again.
    ensure_curl_initialized();
}

InfluxTransport::~InfluxTransport()
{
    // Waits until a running request has given the handle back. The handle is then cleaned up
    // before the header list it points to.
    std::lock_guard<std::mutex> lock(slot_.mutex);
    if (slot_.handle)
        curl_easy_cleanup(slot_.handle);
    if (slot_.headers)
        curl_slist_free_all(slot_.headers);
}

InfluxTransport::SlotLease::SlotLease(InfluxTransport* transport, CurlSlot* slot, std::unique_lock<std::mutex> lock)
    : transport_(transport), slot_(slot), lock_(std::move(lock))
{
}

// Emptying the source makes its destructor do nothing, so the slot is given back once.
InfluxTransport::SlotLease::SlotLease(SlotLease&& other) noexcept
    : transport_(std::exchange(other.transport_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)),
      lock_(std::move(other.lock_))
{
}

InfluxTransport::SlotLease::~SlotLease()
{
    release();
}

void InfluxTransport::SlotLease::release()
{
    // Makes a second call harmless: send releases early and the destructor calls this again.
    if (!transport_)
        return;
    // The slot is unlocked before the wake-up, so the woken thread can lock it.
    if (lock_.owns_lock())
        lock_.unlock();
    {
        // Taking the pool mutex orders this wake-up after a waiter's check.
        std::lock_guard<std::mutex> pool(transport_->poolMutex_);
    }
    transport_->poolFree_.notify_one();
    transport_ = nullptr;
    slot_ = nullptr;
}

// Blocks until the one slot is free. The try and the start of the wait both happen under
// poolMutex_, so a release cannot fall between them and leave this thread asleep.
InfluxTransport::SlotLease InfluxTransport::acquireSlot()
{
    std::unique_lock<std::mutex> pool(poolMutex_);
    for (;;) {
        std::unique_lock<std::mutex> slotLock(slot_.mutex, std::try_to_lock);
        if (slotLock.owns_lock()) {
            pool.unlock();
            return SlotLease(this, &slot_, std::move(slotLock));
        }
        poolFree_.wait(pool);
    }
}

// Creates the handle at its first use and keeps it, which lets libcurl reuse the open connection.
// The options set here last for the life of the handle; those that differ between requests are set
// again by each request. The caller must hold the slot.
bool InfluxTransport::ensureSlotInitialized(CurlSlot& slot)
{
    if (slot.handle)
        return true;
    slot.handle = curl_easy_init();
    if (!slot.handle)
        return false;
    // Without a token the write goes out with no Authorization header.
    if (!token_.empty())
        slot.headers = curl_slist_append(slot.headers, ("Authorization: Token " + token_).c_str());
    slot.headers = curl_slist_append(slot.headers, "Content-Type: text/plain; charset=utf-8");
    // Keeps libcurl from using signals for its time-outs, which does not work well in a program
    // with several threads.
    curl_easy_setopt(slot.handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(slot.handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(slot.handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
    curl_easy_setopt(slot.handle, CURLOPT_TIMEOUT, kRequestTimeoutSec);
    curl_easy_setopt(slot.handle, CURLOPT_XFERINFOFUNCTION, &InfluxTransport::abortWhenStopped);
    curl_easy_setopt(slot.handle, CURLOPT_XFERINFODATA, this);
    // libcurl calls the progress function only while this option is 0; without it a stop could not
    // interrupt a transfer.
    curl_easy_setopt(slot.handle, CURLOPT_NOPROGRESS, 0L);
    // A request given up at a stop while its host name is still being
    // looked up leaves the lookup behind instead of waiting it out (the
    // resolver's own time-outs add up to seconds).
    curl_easy_setopt(slot.handle, CURLOPT_QUICK_EXIT, 1L);
    return true;
}

// libcurl calls this during a transfer, and a value other than 0 aborts it. The request then ends
// like any other transport failure, so the client looks at its own running flag to tell the two
// apart.
int InfluxTransport::abortWhenStopped(void* transport, long long, long long, long long, long long)
{
    return static_cast<InfluxTransport*>(transport)->stopped_.load() ? 1 : 0;
}

void InfluxTransport::stop()
{
    stopped_ = true;
}

std::string InfluxTransport::buildFullUrl(const std::string& path) const
{
    std::string url = (tls_ ? "https://" : "http://") + host_;
    long port = 0;
    try {
        port = std::stol(port_);
    } catch (const std::exception&) {
        // Text that is not a number, or is out of range, counts as no port, so the URL falls back
        // to the scheme's default.
        port = 0;
    }
    if (port != 0 && port != defaultPort_)
        url += ":" + port_;
    return url + path;
}

// Lets every request through while the breaker is closed. While it is open, one request per
// kRetryInterval may test the server.
bool InfluxTransport::shouldAttempt()
{
    std::lock_guard<std::mutex> lock(breakerMutex_);
    if (!breakerOpen_)
        return true;
    auto now = std::chrono::steady_clock::now();
    if (now - lastAttempt_ < kRetryInterval)
        return false;
    // Noted before the attempt, so that other callers are turned away while this one is still
    // running.
    lastAttempt_ = now;
    return true;
}

// The caller must hold breakerMutex_, here and in onSuccessLocked.
void InfluxTransport::onTransportFailureLocked()
{
    breakerOpen_ = true;
    lastAttempt_ = std::chrono::steady_clock::now();
}

void InfluxTransport::onSuccessLocked()
{
    breakerOpen_ = false;
}

// Records whether the server could be reached, not whether it accepted the request.
void InfluxTransport::settleBreaker(bool transportFailed)
{
    std::lock_guard<std::mutex> lock(breakerMutex_);
    if (transportFailed)
        onTransportFailureLocked();
    else
        onSuccessLocked();
}

// Runs the prepared request and returns its code, status and a copy of the body. The caller sets
// the URL, headers and method beforehand and must hold the slot.
InfluxTransport::Reply InfluxTransport::perform(CURL* handle)
{
    ResponseBuffer buffer;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curl_write_to_buffer);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &buffer);
    Reply reply;
    reply.code = curl_easy_perform(handle);
    if (reply.code == CURLE_OK)
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    // The buffer ends with this call; the handle must not point at it.
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    reply.body = buffer.text();
    return reply;
}

// Writes one batch of lines. FastFail means no request was made, Rejected that the lines
// themselves were refused, and NotFound that the client should ensure the organisation and bucket
// again.
InfluxTransport::SendResult InfluxTransport::send(const std::string& org, const std::string& bucket,
                                                  const std::string& payload)
{
    if (stopped_)
        return SendResult::Failed;
    if (!shouldAttempt())
        return SendResult::FastFail;
    const std::string url =
        buildFullUrl("/api/v2/write?org=" + urlEncode(org) + "&bucket=" + urlEncode(bucket) + "&precision=us");

    // The lease must last until the transfer is over, since a handle may serve only one request at
    // a time.
    SlotLease lease = acquireSlot();
    CurlSlot& slot = lease.slot();
    if (!ensure_curl_initialized() || !ensureSlotInitialized(slot)) {
        // A handle that cannot be set up counts as a transport failure, so the breaker spaces out
        // these attempts too.
        settleBreaker(true);
        return SendResult::Failed;
    }
    // Method, headers and body are set for each write because jsonRequest uses the same handle and
    // may have left it set for a GET.
    curl_easy_setopt(slot.handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(slot.handle, CURLOPT_HTTPHEADER, slot.headers);
    curl_easy_setopt(slot.handle, CURLOPT_HTTPGET, 0L);
    curl_easy_setopt(slot.handle, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the text, so the payload must stay unchanged
    // until perform returns.
    curl_easy_setopt(slot.handle, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(slot.handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    Reply reply = perform(slot.handle);
    // The reply owns its body, so the slot can go to another request before the answer is
    // examined.
    lease.release();

    // Any HTTP answer, even 401 or 500, closes the breaker, as the server was reached.
    settleBreaker(reply.code != CURLE_OK);
    if (reply.answered({200, 204}))
        return SendResult::Success;
    if (reply.answered({404}))
        return SendResult::NotFound;
    if (reply.answered({400, 422})) {
        // 400: a line could not be parsed; 422: points were dropped (a
        // field type conflict, a time beyond the retention). The same lines
        // would be refused again.
        std::lock_guard<std::mutex> lock(breakerMutex_);
        lastRefusal_ = refusalText(reply.status, reply.body);
        return SendResult::Rejected;
    }
    // What is left is a libcurl failure or another status: 401 and 403 give AuthFailed, a 500
    // gives Failed.
    return ClassifyOneCall(reply.code, reply.status);
}

// The text stays until the next refusal replaces it, so it belongs to a result only when read
// right after a Rejected.
std::string InfluxTransport::lastRefusal() const
{
    std::lock_guard<std::mutex> lock(breakerMutex_);
    return lastRefusal_;
}

// Runs one API request on the leased handle: a POST of `postBody`, or a GET when it is null. It
// needs its own header list because the slot's list declares plain text.
InfluxTransport::Reply InfluxTransport::jsonRequest(CurlSlot& slot, const std::string& path,
                                                    const std::string* postBody)
{
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Token " + token_).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    const std::string url = buildFullUrl(path);

    CURL* handle = slot.handle;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kRequestTimeoutSec);
    if (postBody) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 0L);
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, postBody->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    } else {
        // The handle may still be in POST mode from an earlier request, so it is switched back
        // explicitly.
        curl_easy_setopt(handle, CURLOPT_POST, 0L);
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    Reply reply = perform(handle);
    // The request's own header list goes now; the handle falls back to the
    // slot's list so it never points at freed memory.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, slot.headers);
    curl_slist_free_all(headers);
    return reply;
}

// Works in up to four requests: find the organisation, create it if it was not found, find the
// bucket, create it if it was not found. Each step needs the id from the one before, and a libcurl
// failure skips the rest, so an unreachable server costs one time-out and not four.
InfluxTransport::SendResult InfluxTransport::ensureOrgAndBucket(const std::string& org, const std::string& bucket)
{
    if (org.empty() || bucket.empty() || token_.empty() || stopped_)
        return SendResult::Failed;
    if (!shouldAttempt())
        return SendResult::FastFail;

    SlotLease lease = acquireSlot();
    CurlSlot& slot = lease.slot();
    if (!ensure_curl_initialized() || !ensureSlotInitialized(slot)) {
        settleBreaker(true);
        return SendResult::Failed;
    }

    EnsureOutcome outcome;
    // Folds each outcome in one place, so no request can miss the summary.
    auto request = [&](const std::string& path, const std::string* postBody) {
        Reply reply = jsonRequest(slot, path, postBody);
        outcome.fold(reply.code, reply.status);
        return reply;
    };

    std::string orgId;
    Reply found = request("/api/v2/orgs?name=" + urlEncode(org), nullptr);
    if (found.answered({200}))
        orgId = findId(found.body, "orgs", {{"name", &org}});

    // Any answer that gave no id leads here, be it an empty list or an error status such as 404.
    if (!outcome.transportFailed && orgId.empty()) {
        const std::string body = compactJson(nlohmann::json{{"name", org}});
        Reply created = request("/api/v2/orgs", &body);
        if (created.answered({200, 201}))
            orgId = createdId(created.body);
    }

    std::string bucketId;
    if (!outcome.transportFailed && !orgId.empty()) {
        // The query names only the bucket; findId then picks the one that belongs to this
        // organisation.
        Reply listed = request("/api/v2/buckets?name=" + urlEncode(bucket), nullptr);
        if (listed.answered({200}))
            bucketId = findId(listed.body, "buckets", {{"name", &bucket}, {"orgID", &orgId}});
    }

    if (!outcome.transportFailed && !orgId.empty() && bucketId.empty()) {
        nlohmann::ordered_json document;
        document["name"] = bucket;
        document["orgID"] = orgId;
        // Creates the bucket without an expiry rule.
        document["retentionRules"] = nlohmann::ordered_json::array();
        const std::string body = compactJson(document);
        Reply created = request("/api/v2/buckets", &body);
        if (created.answered({200, 201}))
            bucketId = createdId(created.body);
    }

    // Settled once for the whole sequence, after the last request.
    settleBreaker(outcome.transportFailed);
    // The two ids decide, not the single outcomes: a lookup answered with 404 followed by a
    // creation with 201 is a success.
    if (!orgId.empty() && !bucketId.empty())
        return SendResult::Success;
    return outcome.worst();
}
