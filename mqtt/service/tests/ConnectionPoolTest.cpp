// Shared broker connections: client-id rules, sharing and renaming in the
// pool, and connections against a real mosquitto broker (subscriptions,
// refusal, reconnection after a broker restart, will, TLS).
#include "MQTTConnection.h"

#include "testsupport/MosquittoBroker.h"
#include "testsupport/ScriptedPeer.h"

#include <mosquitto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <netdb.h>
#include <netinet/in.h>

using namespace testsupport;

namespace {

// "TKV" + `prefix` + 16 lower-case hexadecimal digits.
bool generatedId(const std::string& id, const std::string& prefix)
{
    if (id.size() != 23 || id.compare(0, 7, "TKV" + prefix) != 0)
        return false;
    return id.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mosquitto_lib_init();
        pool()->clear();
    }
    void TearDown() override { pool()->clear(); }

    static MQTTConnectionPool* pool() { return MQTTConnectionPool::instance(); }

    static MQTTConnKey key(const std::string& clientId, int port = 1883)
    {
        MQTTConnKey k;
        k.host = "127.0.0.1";
        k.port = port;
        k.clientId = clientId;
        return k;
    }
};

// Collects what a connection reports.
struct Events {
    std::mutex mutex;
    std::vector<int> connects;
    std::vector<std::string> received;  // handler name + ":" + topic

    void attach(SharedMosqConnection* c)
    {
        c->addConnectHandler([this](int rc) {
            std::lock_guard<std::mutex> lock(mutex);
            connects.push_back(rc);
        });
    }
    SharedMosqConnection::MessageHandler handler(const std::string& name)
    {
        return [this, name](const mosquitto_message* m) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(name + ":" + m->topic);
        };
    }
    size_t goodConnects()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(connects.begin(), connects.end(), 0));
    }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
};

}  // namespace

TEST(ClientId, SanitizeDropsControlBytesAndTrimsSpaces)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  sensor\t1 ", "sensor1"},
        {"\x01\x02  \x7f ", ""},
        {"a b", "a b"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes above 0x7F stay
        {std::string("x\0y", 3), "xy"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MQTTConnectionPool::sanitizeClientId(c.in), c.out) << c.in;
}

TEST(ClientId, GeneratedAndConflictIds)
{
    std::string a = MQTTConnectionPool::genAutoClientId(10);
    std::string b = MQTTConnectionPool::genAutoClientId(10);
    EXPECT_TRUE(generatedId(a, "000A")) << a;
    EXPECT_NE(a, b);
    EXPECT_TRUE(generatedId(MQTTConnectionPool::genAutoClientId(0x12345), "2345"));
    EXPECT_EQ(MQTTConnectionPool::mutateForConflict("meter", 7), "meter-7");
    EXPECT_EQ(MQTTConnectionPool::mutateForConflict("meter-7", 7), "meter-7-7");
    EXPECT_EQ(MQTTConnectionPool::mutateForConflict("m", 0xABCDEF12u), "m-ABCDEF12");
}

TEST(ClientId, ConnackTexts)
{
    EXPECT_STREQ(connackText(0), "OK");
    EXPECT_STREQ(connackText(4), "Refused: bad username/password");
    EXPECT_STREQ(connackText(5), "Refused: not authorised");
    EXPECT_STREQ(connackText(6), "unknown");
    EXPECT_STREQ(connackText(-1), "unknown");
}

TEST_F(PoolTest, SharesEqualKeysAndRenamesConflictingClientIds)
{
    SharedMosqConnection* first = pool()->acquire(key(" meter "), 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->clientId(), "meter");
    EXPECT_EQ(pool()->acquire(key("meter"), 2), first);

    MQTTConnKey otherUser = key("meter");
    otherUser.username = "bob";
    otherUser.password = "secret";
    testing::internal::CaptureStderr();
    SharedMosqConnection* second = pool()->acquire(otherUser, 7);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->clientId(), "meter-7");
    EXPECT_NE(log.find("client_id 'meter' on 127.0.0.1:1883 already used"), std::string::npos) << log;
    EXPECT_NE(log.find("[MQTT] new connection 127.0.0.1:1883/meter-7 user=bob"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << "password printed: " << log;

    // The same settings again share the renamed connection; a third task
    // with the first settings shares the first.
    EXPECT_EQ(pool()->acquire(otherUser, 7), second);
    EXPECT_EQ(pool()->acquire(key("meter"), 3), first);

    // Another port is another broker: no conflict.
    SharedMosqConnection* otherPort = pool()->acquire(key("meter", 1884), 9);
    EXPECT_EQ(otherPort->clientId(), "meter");
    EXPECT_EQ(pool()->size(), 3u);
}

TEST_F(PoolTest, EmptyClientIdsGetOwnGeneratedConnections)
{
    SharedMosqConnection* a = pool()->acquire(key(""), 1);
    SharedMosqConnection* b = pool()->acquire(key("\t "), 2);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->clientId().substr(0, 7), "TKV0001");
    EXPECT_EQ(b->clientId().substr(0, 7), "TKV0002");
}

TEST_F(PoolTest, RenamesAtMostFiveTimes)
{
    pool()->acquire(key("m"), 1);
    MQTTConnKey k = key("m");
    for (int i = 0; i < 6; ++i) {
        k.username = "u" + std::to_string(i);
        pool()->acquire(k, 2);
    }
    // The seventh distinct setting for "m" by task 2 stops renaming after
    // five steps.
    k.username = "last";
    SharedMosqConnection* c = pool()->acquire(k, 2);
    EXPECT_EQ(c->clientId(), "m-2-2-2-2-2");
}

TEST_F(PoolTest, CertificateNamesMustStayInTheirFolders)
{
    for (std::string bad : {"../../../etc/passwd", "sub/ca.crt", ".."}) {
        for (int field = 0; field < 3; ++field) {
            MQTTConnKey k = key("tls-" + std::to_string(field));
            k.tls = true;
            (field == 0 ? k.caFile : field == 1 ? k.certFile : k.keyFile) = bad;
            testing::internal::CaptureStderr();
            EXPECT_EQ(pool()->acquire(k, 1), nullptr) << bad;
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find("[MQTT] ERROR: failed to init connection"), std::string::npos) << log;
        }
    }
    MQTTConnKey plain = key("plain");
    plain.caFile = "../x";  // not used without TLS
    EXPECT_NE(pool()->acquire(plain, 1), nullptr);
    EXPECT_EQ(pool()->size(), 1u);
}

TEST_F(PoolTest, PublishBeforeConnectAndStartStopAreSafe)
{
    SharedMosqConnection* c = pool()->acquire(key("idle"), 1);
    EXPECT_EQ(c->publish(nullptr, "t", 1, "x", 0, false), MOSQ_ERR_NO_CONN);
    c->stop();  // never started: nothing happens
    EXPECT_FALSE(c->isConnected());
}

TEST_F(PoolTest, DeliversToExactFilterFirstAndResubscribesAfterBrokerRestart)
{
    MosquittoBroker broker;
    SharedMosqConnection* c = pool()->acquire(key("sub", broker.port()), 1);
    Events events;
    events.attach(c);
    c->addSubscription("plant/+/temp", 0, events.handler("wild"));
    c->addSubscription("plant/1/temp", 0, events.handler("exact"));
    c->start();
    c->start();  // a second start changes nothing
    ASSERT_TRUE(waitFor([&] { return events.goodConnects() == 1; }, std::chrono::seconds(20)));

    MqttTestClient client(broker);
    ASSERT_TRUE(client.publish("plant/1/temp", "21", 1));
    ASSERT_TRUE(waitFor([&] { return events.messages().size() == 2; }));
    EXPECT_EQ(events.messages(), (std::vector<std::string>{"exact:plant/1/temp", "wild:plant/1/temp"}));

    broker.stop();
    ASSERT_TRUE(waitFor([&] { return !c->isConnected(); }));
    EXPECT_EQ(c->publish(nullptr, "t", 1, "x", 0, false), MOSQ_ERR_NO_CONN);
    broker.start();
    ASSERT_TRUE(waitFor([&] { return events.goodConnects() == 2; }, std::chrono::seconds(30)));
    MqttTestClient again(broker);
    ASSERT_TRUE(again.publish("plant/2/temp", "22", 1));
    ASSERT_TRUE(waitFor([&] { return events.messages().size() == 3; }));
    EXPECT_EQ(events.messages().back(), "wild:plant/2/temp");
    c->stop();
}

// A queue the broker does not take (here: frozen) is given up after the
// grace time instead of holding the stop until the broker comes back.
TEST_F(PoolTest, StopDoesNotWaitForAQueueTheBrokerDoesNotTake)
{
    MosquittoBroker broker;
    SharedMosqConnection* c = pool()->acquire(key("stalled", broker.port()), 1);
    Events events;
    events.attach(c);
    c->start();
    ASSERT_TRUE(waitFor([&] { return events.goodConnects() == 1; }, std::chrono::seconds(20)));
    broker.pause();
    // Far more than the socket buffers hold.
    const std::string payload(1024 * 1024, 'q');
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(c->publish(nullptr, "big", static_cast<int>(payload.size()), payload.data(), 0, false),
                  MOSQ_ERR_SUCCESS);
    auto started = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [c] { c->stop(); });
    bool stopped = stopping.wait_for(SharedMosqConnection::kStopGrace + std::chrono::seconds(5)) ==
                   std::future_status::ready;
    auto took = std::chrono::steady_clock::now() - started;
    broker.resume();
    stopping.wait();
    EXPECT_TRUE(stopped) << "stop waited for the frozen broker";
    EXPECT_GE(took, SharedMosqConnection::kStopGrace - std::chrono::milliseconds(100)) << "queue was written";
    EXPECT_FALSE(c->isConnected());
}

// The first connect fails at once and the network thread retries; a
// stopped connection starts again (a fresh client) and subscribes again.
TEST_F(PoolTest, ConnectsWhenTheBrokerComesLateAndAfterARestart)
{
    MosquittoBroker broker;
    broker.stop();
    SharedMosqConnection* c = pool()->acquire(key("late-broker", broker.port()), 1);
    Events events;
    events.attach(c);
    c->addSubscription("again/t", 1, events.handler("in"));
    c->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    broker.start();
    ASSERT_TRUE(waitFor([&] { return events.goodConnects() == 1; }, std::chrono::seconds(20))) << broker.log();
    c->stop();
    c->start();
    ASSERT_TRUE(waitFor([&] { return events.goodConnects() == 2; }, std::chrono::seconds(20))) << broker.log();
    MqttTestClient client(broker);
    ASSERT_TRUE(client.publish("again/t", "x", 1));
    EXPECT_TRUE(waitFor([&] { return events.messages().size() == 1; })) << broker.log();
    c->stop();
}

// The library refuses a keepalive of 1 to 4 s: such a connection says so
// at start, naming its task, and stays unconnected; 0 (none) and 5 connect.
TEST_F(PoolTest, KeepaliveTheLibraryRefusesIsReportedAtStart)
{
    MosquittoBroker broker;
    for (int keepalive : {0, 1, 4, 5}) {
        MQTTConnKey k = key("ka" + std::to_string(keepalive), broker.port());
        k.keepalive = keepalive;
        SharedMosqConnection* c = pool()->acquire(k, 7);
        Events events;
        events.attach(c);
        testing::internal::CaptureStderr();
        c->start();
        const std::string log = testing::internal::GetCapturedStderr();
        if (keepalive >= 1 && keepalive <= 4) {
            EXPECT_NE(log.find("[MQTT] ERROR: task#7 " + c->label() + " not connecting: Keepalive " +
                               std::to_string(keepalive) + " refused"),
                      std::string::npos)
                << log;
            EXPECT_FALSE(c->isStarted());
        } else {
            EXPECT_EQ(log.find("not connecting"), std::string::npos) << log;
            EXPECT_TRUE(waitFor([&] { return events.goodConnects() == 1; }, std::chrono::seconds(20))) << keepalive;
        }
        c->stop();
    }
}

// A broker that takes the connection and drops it at once is tried again
// after a pause (3 s, then 5 s), not in a busy loop, and stop ends the
// pause at once.
TEST_F(PoolTest, ReconnectsArePacedAndStopEndsThePause)
{
    ScriptedPeer dropper([](const std::string&) { return PeerReply{"", 0, true}; });
    SharedMosqConnection* c = pool()->acquire(key("paced", dropper.port()), 1);
    c->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(dropper.requests(), 2);  // at once and after 3 s
    const auto asked = std::chrono::steady_clock::now();
    c->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
}

TEST_F(PoolTest, LateSubscriptionRaisesQos)
{
    MosquittoBroker broker;
    SharedMosqConnection* c = pool()->acquire(key("late", broker.port()), 1);
    Events events;
    events.attach(c);
    c->start();
    ASSERT_TRUE(waitFor([&] { return events.goodConnects() == 1; }, std::chrono::seconds(20)));
    c->addSubscription("q/t", 0, events.handler("a"));
    c->addSubscription("q/t", 1, events.handler("b"));
    c->addSubscription("q/t", 0, events.handler("c"));  // not lower: no new SUBSCRIBE
    ASSERT_TRUE(waitFor([&] { return broker.log().find("late 1 q/t") != std::string::npos; }));
    std::string log = broker.log();
    EXPECT_NE(log.find("late 0 q/t"), std::string::npos) << log;
    EXPECT_EQ(log.find("late 0 q/t", log.find("late 1 q/t")), std::string::npos) << log;
    c->stop();
}

TEST_F(PoolTest, RefusedConnectionReportsCodeAndStaysDisconnected)
{
    BrokerOptions o;
    o.username = "gw";
    o.password = "right";
    MosquittoBroker broker(o);
    MQTTConnKey k = key("refused", broker.port());
    k.username = "gw";
    k.password = "wrong";
    SharedMosqConnection* c = pool()->acquire(k, 1);
    Events events;
    events.attach(c);
    c->addSubscription("never", 0, events.handler("x"));
    c->start();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(events.mutex);
        return !events.connects.empty();
    }, std::chrono::seconds(20)));
    c->stop();
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.connects.front(), 5);
    EXPECT_FALSE(c->isConnected());
    EXPECT_EQ(broker.log().find("never"), std::string::npos);
}

TEST_F(PoolTest, CredentialsConnectAndWillIsPublishedOnLoss)
{
    BrokerOptions o;
    o.username = "gw";
    o.password = "right";
    MosquittoBroker broker(o);
    MqttTestClient watcher(broker);
    ASSERT_TRUE(watcher.subscribe("gw/status", 1));

    MQTTConnKey k = key("willer", broker.port());
    k.username = "gw";
    k.password = "right";
    k.willTopic = "gw/status";
    k.willPayload = "offline";
    SharedMosqConnection* c = pool()->acquire(k, 1);
    Events events;
    events.attach(c);
    c->start();
    ASSERT_TRUE(waitFor([&] { return events.goodConnects() == 1; }, std::chrono::seconds(20)));

    // A client taking over the same id ends the session without a
    // DISCONNECT: the broker sends the will.
    MqttClientOptions takeover;
    takeover.clientId = "willer";
    MqttTestClient intruder(broker, takeover);
    MqttMessage will;
    ASSERT_TRUE(watcher.waitForTopic("gw/status", &will));
    EXPECT_EQ(will.payload, "offline");
    EXPECT_EQ(will.qos, 1);  // sent with QoS 2, delivered at the subscription's 1
    c->stop();
}

// TLS files are read relative to the working directory: the test works in
// <temp>/runtime with the certificates in <temp>/Certificates/MQTT/....
class TlsPoolTest : public PoolTest {
protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        previous_ = std::filesystem::current_path();
        std::filesystem::create_directories(dir_.file("runtime"));
        std::filesystem::current_path(dir_.file("runtime"));
    }
    void TearDown() override
    {
        PoolTest::TearDown();
        std::filesystem::current_path(previous_);
    }
    void install(const MosquittoBroker& broker, const std::string& ca, const std::string& cert, const std::string& key)
    {
        namespace fs = std::filesystem;
        for (const char* d : {"trusted", "client/certs", "client/private"})
            fs::create_directories(dir_.file(std::string("Certificates/MQTT/") + d));
        fs::copy_file(broker.caFile(), dir_.file("Certificates/MQTT/trusted/" + ca));
        fs::copy_file(broker.clientCertFile(), dir_.file("Certificates/MQTT/client/certs/" + cert));
        fs::copy_file(broker.clientKeyFile(), dir_.file("Certificates/MQTT/client/private/" + key));
    }

    TempDir dir_;
    std::filesystem::path previous_;
};

TEST_F(TlsPoolTest, ConnectsWithCaAndClientCertificate)
{
    BrokerOptions o;
    o.tls = true;
    o.requireCertificate = true;
    MosquittoBroker broker(o);
    install(broker, "ca.crt", "gw.crt", "gw.key");

    MQTTConnKey k = key("tls", broker.port());
    k.tls = true;  // empty CA file name: "ca.crt"
    k.certFile = "gw.crt";
    k.keyFile = "gw.key";
    SharedMosqConnection* c = pool()->acquire(k, 1);
    Events events;
    events.attach(c);
    c->addSubscription("secure/in", 1, events.handler("in"));
    c->start();
    ASSERT_TRUE(waitFor([&] { return events.goodConnects() == 1; }, std::chrono::seconds(20))) << broker.log();
    EXPECT_NE(c->label().find(" [TLS]"), std::string::npos);

    MqttTestClient client(broker);
    ASSERT_TRUE(client.subscribe("secure/out", 1));
    ASSERT_TRUE(client.publish("secure/in", "x", 1));
    ASSERT_TRUE(waitFor([&] { return events.messages().size() == 1; }));
    int mid = 0;
    ASSERT_EQ(c->publish(&mid, "secure/out", 2, "ok", 1, false), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(client.waitForTopic("secure/out"));
    c->stop();
}

// Whether "localhost" resolves to 127.0.0.1 alone here: a client given the
// name takes the first address that does not fail at once, so a root whose
// hosts file also (or first) names ::1 may lead it to a port the test
// brokers do not listen on.
bool localhostLeadsTo127()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0)
        return false;
    bool loopback = true;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        loopback = loopback && a->ai_family == AF_INET &&
                   reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    return loopback;
}

// A broker given by name: its name is looked up, and a TLS client still
// checks the certificate against it.
TEST_F(TlsPoolTest, BrokerGivenByNameConnectsPlainAndWithTls)
{
    // The brokers listen on 127.0.0.1: the name must lead there.
    if (!localhostLeadsTo127())
        GTEST_SKIP() << "\"localhost\" does not resolve to 127.0.0.1 alone on this machine";
    MosquittoBroker plain;
    BrokerOptions o;
    o.tls = true;
    MosquittoBroker secure(o);
    install(secure, "ca.crt", "gw.crt", "gw.key");
    MQTTConnKey plainKey = key("by-name", plain.port());
    MQTTConnKey tlsKey = key("by-name-tls", secure.port());
    tlsKey.tls = true;
    for (MQTTConnKey* k : {&plainKey, &tlsKey})
        k->host = "localhost";
    SharedMosqConnection* connections[] = {pool()->acquire(plainKey, 1), pool()->acquire(tlsKey, 2)};
    for (SharedMosqConnection* c : connections) {
        ASSERT_NE(c, nullptr);
        c->start();
    }
    for (SharedMosqConnection* c : connections) {
        EXPECT_TRUE(waitFor([&] { return c->isConnected(); }, std::chrono::seconds(20))) << c->label();
        c->stop();
    }
}

TEST_F(TlsPoolTest, MissingClientCertificateIsRefusedByTheBroker)
{
    BrokerOptions o;
    o.tls = true;
    o.requireCertificate = true;
    MosquittoBroker broker(o);
    install(broker, "myca.pem", "gw.crt", "gw.key");

    MQTTConnKey k = key("nocert", broker.port());
    k.tls = true;
    k.caFile = "myca.pem";
    SharedMosqConnection* c = pool()->acquire(k, 1);
    Events events;
    events.attach(c);
    c->start();
    // The handshake fails; the library keeps retrying and never connects.
    ASSERT_TRUE(waitFor([&] { return broker.log().find("OpenSSL Error") != std::string::npos; },
                        std::chrono::seconds(20)))
        << broker.log();
    EXPECT_EQ(events.goodConnects(), 0u);
    EXPECT_FALSE(c->isConnected());
    c->stop();
}

// A connection asked for TLS never reaches a broker without it. A failed
// set-up keeps it from starting and says so, naming the task and the
// failed call, at every attempt; a server that cannot prove itself with
// the trusted CA, or that speaks no TLS, never gets a session. The
// broker's own log is the judge.
TEST_F(TlsPoolTest, NoConnectionWithoutWorkingTls)
{
    BrokerOptions tls;
    tls.tls = true;
    MosquittoBroker trusted(tls);  // its CA and client pair are installed
    install(trusted, "ca.crt", "gw.crt", "gw.key");

    struct Case {
        const char* what;
        bool tlsBroker;  // else a plain listener
        const char* ca;
        const char* cert;
        const char* key;
        const char* failure;  // null: the set-up succeeds
    } cases[] = {
        {"missing CA", false, "missing.crt", "gw.crt", "gw.key",
         "CA file '../Certificates/MQTT/trusted/missing.crt': No such file or directory"},
        {"certificate without key", false, "", "gw.crt", "",
         "certificate '../Certificates/MQTT/client/certs/gw.crt' without a key"},
        {"missing key", false, "", "gw.crt", "gone.key",
         "key '../Certificates/MQTT/client/private/gone.key': No such file or directory"},
        {"impostor server", true, "", "gw.crt", "gw.key", nullptr},
        {"TLS to a plain port", false, "", "gw.crt", "gw.key", nullptr},
    };
    std::vector<std::unique_ptr<MosquittoBroker>> brokers;
    std::vector<SharedMosqConnection*> connections;
    for (const Case& c : cases) {
        brokers.push_back(std::make_unique<MosquittoBroker>(c.tlsBroker ? tls : BrokerOptions{}));
        MQTTConnKey k = key("case" + std::to_string(connections.size()), brokers.back()->port());
        k.tls = true;
        k.caFile = c.ca;
        k.certFile = c.cert;
        k.keyFile = c.key;
        unsigned taskId = 40 + static_cast<unsigned>(connections.size());
        SharedMosqConnection* connection = pool()->acquire(k, taskId);
        ASSERT_NE(connection, nullptr) << c.what;
        connections.push_back(connection);

        testing::internal::CaptureStderr();
        connection->start();
        connection->stop();
        connection->start();
        std::string printed = testing::internal::GetCapturedStderr();
        if (!c.failure) {
            EXPECT_TRUE(connection->tlsFailure().empty()) << c.what << ": " << connection->tlsFailure();
            EXPECT_TRUE(connection->isStarted()) << c.what;
            continue;
        }
        EXPECT_FALSE(connection->isStarted()) << c.what;
        EXPECT_NE(connection->tlsFailure().find(c.failure), std::string::npos) << c.what << ": " << connection->tlsFailure();
        std::string line = "[MQTT] ERROR: task#" + std::to_string(taskId) + " " + connection->label() +
                           " not connecting: TLS set-up failed: mosquitto_tls_set failed (";
        size_t first = printed.find(line);
        ASSERT_NE(first, std::string::npos) << c.what << ": " << printed;
        EXPECT_NE(printed.find(line, first + 1), std::string::npos) << c.what << ": once only: " << printed;
        EXPECT_NE(printed.find(c.failure), std::string::npos) << c.what << ": " << printed;
    }

    // The clients that do start reach the broker's socket (and go on
    // trying); the others never open one (the one socket in the log is
    // the test's check that the broker listens). No broker ever gets a
    // session.
    auto sockets = [&](size_t i) {
        std::string log = brokers[i]->log();
        size_t n = 0;
        for (size_t at = log.find("New connection from"); at != std::string::npos;
             at = log.find("New connection from", at + 1))
            ++n;
        return n;
    };
    for (size_t i = 0; i < connections.size(); ++i) {
        if (!cases[i].failure) {
            EXPECT_TRUE(waitFor([&] { return sockets(i) > 1; }, std::chrono::seconds(20)))
                << cases[i].what << ": " << brokers[i]->log();
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (size_t i = 0; i < connections.size(); ++i) {
        std::string log = brokers[i]->log();
        EXPECT_EQ(log.find("New client connected"), std::string::npos) << cases[i].what << ": " << log;
        if (cases[i].failure) {
            EXPECT_EQ(sockets(i), 1u) << cases[i].what << ": " << log;
        }
        EXPECT_FALSE(connections[i]->isConnected()) << cases[i].what;
        connections[i]->stop();
    }
}
