// The dispatcher's in-flight limits under real concurrent requests: routes
// that hold their request until the test releases them.
#include "HttpMethod.h"
#include "HttpServer.h"
#include "RestHarness.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <condition_variable>

using resttest::Reply;

namespace {

// Holds every request until released, then replies 200 "done".
class Gate {
public:
    // Blocks the calling thread until the gate is open. The predicate covers wakeups without cause
    // and callers that arrive after release(), which pass straight through.
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    // Opens the gate for good: nothing sets open_ back, so later requests to a held route are
    // answered at once and a second call changes nothing.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Stays inside Run while the gate is closed, which keeps its request counted as in flight. The
// gate is held by reference and must outlive the route.
class HeldRoute : public RestApi {
public:
    explicit HeldRoute(Gate& gate) : gate_(gate) {}
    void Run(web::http::http_request& request) override
    {
        gate_.wait();
        request.reply(web::http::status_codes::OK, "done");
    }

private:
    Gate& gate_;
};

class ImmediateRoute : public RestApi {
public:
    void Run(web::http::http_request& request) override { request.reply(web::http::status_codes::OK, "now"); }
};

// Puts a real server on a free loopback port in front of one dispatcher. The GET and PUT forms of
// /held share one gate, so a single release frees both.
class Dispatcher : public ::testing::Test {
protected:
    Dispatcher()
    {
        RouteMap gets, puts;
        gets["/held"] = std::make_unique<HeldRoute>(gate_);
        gets["/now"] = std::make_unique<ImmediateRoute>();
        puts["/held"] = std::make_unique<HeldRoute>(gate_);
        dispatcher_ = std::make_unique<HttpMethod>(std::move(gets), std::move(puts));
        server_ = std::make_unique<HttpServer>([this](web::http::http_request& request) { dispatcher_->serve(request); });
        server_->open("127.0.0.1", static_cast<unsigned short>(port_));
    }
    ~Dispatcher() override
    {
        // Handlers still waiting at the gate are let go before the server is closed.
        gate_.release();
        server_->close();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Sends from a thread of its own, because a held request does not return until the gate opens.
    // The caller must keep the future: the destructor of one from std::async waits for its task.
    // Method and target are captured as bare pointers, so they must outlive the call, as string
    // literals do.
    std::future<Reply> send(const char* method, const char* target)
    {
        const std::string url = base();
        return std::async(std::launch::async, [url, method, target] { return resttest::request(url, method, target, "{}"); });
    }

    int port_ = testsupport::freeLoopbackPort();
    // Declared before the dispatcher and the server, so it is destroyed after both; the routes
    // refer to it.
    Gate gate_;
    std::unique_ptr<HttpMethod> dispatcher_;
    std::unique_ptr<HttpServer> server_;
};

TEST_F(Dispatcher, TwentyOneGetsRunAtOnceAndTheNextIsRefused)
{
    std::vector<std::future<Reply>> held;
    for (int i = 0; i < 21; ++i)
        held.push_back(send("GET", "/held"));
    // Sent any earlier, the next GET could find a free place and be served.
    ASSERT_TRUE(testsupport::waitFor([this] { return dispatcher_->getsInFlight() == 21; }, std::chrono::seconds(60)))
        << dispatcher_->getsInFlight();

    // This route never waits, so the 404 comes from the limit: the 21st GET was let in with 20
    // under way, while this one finds 21.
    const Reply refused = resttest::request(base(), "GET", "/now");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "HandleGetNumber > 20");
    EXPECT_EQ(refused.contentType, "text/plain; charset=utf-8");
    // A PUT is admitted on its own count.
    EXPECT_EQ(dispatcher_->putsInFlight(), 0);

    gate_.release();
    for (auto& reply : held)
        EXPECT_EQ(reply.get().status, 200);
    // The count is polled, so the check does not rely on it dropping before the clients have their
    // replies.
    EXPECT_TRUE(testsupport::waitFor([this] { return dispatcher_->getsInFlight() == 0; }));
    EXPECT_EQ(resttest::request(base(), "GET", "/now").status, 200);
}

TEST_F(Dispatcher, OnePutAtATimeWhileGetsAreServed)
{
    std::future<Reply> first = send("PUT", "/held");
    ASSERT_TRUE(testsupport::waitFor([this] { return dispatcher_->putsInFlight() == 1; }, std::chrono::seconds(60)));

    // Were this PUT admitted, it would wait at the closed gate instead of getting its 404.
    const Reply refused = resttest::request(base(), "PUT", "/held", "{}");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "HandlePutNumber > 1");
    const Reply served = resttest::request(base(), "GET", "/now");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "now");

    gate_.release();
    EXPECT_EQ(first.get().status, 200);
    EXPECT_TRUE(testsupport::waitFor([this] { return dispatcher_->putsInFlight() == 0; }));
    // The gate is still open, so this held route replies at once, which shows that the only PUT
    // place was given back.
    EXPECT_EQ(resttest::request(base(), "PUT", "/held", "{}").status, 200);
}

}  // namespace
