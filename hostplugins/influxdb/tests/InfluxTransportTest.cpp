// InfluxTransport against a stand-in InfluxDB 2 server on loopback: writes,
// organisation/bucket set-up, classification of answers and the circuit
// breaker.
#include "influxdb/InfluxTransport.h"

#include "testsupport/InfluxPeer.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/Support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

using testsupport::InfluxPeer;
using Result = InfluxTransport::SendResult;

namespace {

const std::string kToken = "s3cr3t-token";
// Two lines joined by a line feed, with none at the end. Tests compare the received body with this
// text byte for byte, so whoever joins several copies must add the separator.
const std::string kLines = "m,site=a v=1 1700000000000000\nm v=2,s=\"x\" 1700000000000001";

std::shared_ptr<InfluxTransport> transportTo(const InfluxPeer& peer, const std::string& token = kToken)
{
    return InfluxTransport::getOrCreate("127.0.0.1", std::to_string(peer.port()), token);
}

// The returned reference points into the argument. When the caller passes a temporary, as with
// peer.requests(), it is valid only until the end of that full expression, so read the field there
// and do not keep the reference.
const InfluxPeer::Request& lastRequest(const std::vector<InfluxPeer::Request>& requests)
{
    EXPECT_FALSE(requests.empty());
    return requests.back();
}

}  // namespace

// Only builds URLs; no request is sent. A host without a scheme gets http, trailing slashes are
// dropped, and the port is left out when it is the scheme's default or not a usable number.
TEST(InfluxTransport, UrlCarriesSchemeHostAndOnlyANonDefaultPort)
{
    // Port 443 vanishes behind https but stays behind http, where the default is 80. "abc", "0"
    // and the empty port give a URL without a port instead of an error.
    struct Case {
        const char* host;
        const char* port;
        const char* url;
    } cases[] = {
        {"https://db.example/", "443", "https://db.example/api/v2/orgs"},
        {"https://db.example", "8443", "https://db.example:8443/api/v2/orgs"},
        {"db.example", "8086", "http://db.example:8086/api/v2/orgs"},
        {"http://db.example//", "80", "http://db.example/api/v2/orgs"},
        {"db.example", "443", "http://db.example:443/api/v2/orgs"},
        {"db.example", "abc", "http://db.example/api/v2/orgs"},
        {"db.example", "0", "http://db.example/api/v2/orgs"},
        {"db.example", "", "http://db.example/api/v2/orgs"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InfluxTransport::getOrCreate(c.host, c.port, kToken)->buildFullUrl("/api/v2/orgs"), c.url)
            << c.host << " " << c.port;
}

TEST(InfluxTransport, WriteArrivesAsLineProtocolWithTokenOverOneConnection)
{
    // The name mixes a blank, an ampersand, a control byte, a two-byte UTF-8 letter and the
    // characters a URL may carry unescaped. Escaping goes byte by byte, so the letter becomes
    // %C3%A9, while ~-_. pass through unchanged.
    const std::string org = std::string("my org&\x07") + "\xC3\xA9~-_.";
    InfluxPeer peer(kToken, {{"aaaaaaaaaaaaaaa1", org}}, {{"bbbbbbbbbbbbbbb1", "aaaaaaaaaaaaaaa1", "plant/1"}});
    auto transport = transportTo(peer);

    // A batch of a hundred multi-line samples, far beyond one network packet.
    std::string batch;
    // The line feed goes before every copy but the first, so the batch has no empty line: 100
    // copies of 58 bytes plus 99 separators make 5899 bytes.
    for (int i = 0; i < 100; ++i)
        batch += (i ? "\n" : "") + kLines;
    ASSERT_EQ(transport->send(org, "plant/1", kLines), Result::Success);
    ASSERT_EQ(transport->send(org, "plant/1", batch), Result::Success);

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& first = requests[0];
    EXPECT_EQ(first.method, "POST");
    // The slash in the bucket name must be escaped as well. The precision matches the sample
    // times, which are microseconds; with another unit the same digits would mean another time.
    EXPECT_EQ(first.path, "/api/v2/write?org=my%20org%26%07%C3%A9~-_.&bucket=plant%2F1&precision=us");
    EXPECT_EQ(first.headers.at("authorization"), "Token " + kToken);
    EXPECT_EQ(first.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(first.body, kLines);
    EXPECT_EQ(requests[1].body, batch);
    // The handle is reused, so both writes travel over the same connection.
    EXPECT_EQ(requests[1].clientPort, first.clientPort);
}

TEST(InfluxTransport, WriteAnswersAreClassifiedWithoutOpeningTheBreaker)
{
    InfluxPeer peer(kToken);
    auto transport = transportTo(peer);
    // 400 and 422 mean the data was refused, 401 and 403 the token, and 404 a missing target. A
    // redirect is not followed but counts as Failed, like a server error.
    struct Case {
        int status;
        Result result;
    } cases[] = {
        {204, Result::Success},  {200, Result::Success},    {404, Result::NotFound}, {400, Result::Rejected},
        {422, Result::Rejected}, {401, Result::AuthFailed}, {403, Result::AuthFailed}, {500, Result::Failed},
        {302, Result::Failed},
    };
    // Counts the calls made so far. A call refused by an open breaker would not reach the peer,
    // and its request count would fall behind this number. The 302 case comes after the 500 case,
    // so it also shows that a server error leaves the breaker closed.
    size_t sent = 0;
    for (const auto& c : cases) {
        peer.answerAll(c.status, "{\"code\":\"x\",\"message\":\"y\"}");
        EXPECT_EQ(transport->send("o", "b", kLines), c.result) << c.status;
        // Every call reached the server: an HTTP answer never opens the breaker.
        EXPECT_EQ(peer.requests().size(), ++sent) << c.status;
    }
}

// The stand-in parses field values as the server does: a request with a
// line it cannot parse is refused with 400 (final for the batch), while the
// good lines of that request are stored. (Each accepted value goes to a
// measurement of its own: values of other types in one field conflict.)
TEST(InfluxTransport, UnparsableLineIsRefusedAndTheGoodLinesAreStored)
{
    // An organisation is given as id and name, a bucket as id, organisation id and name. The
    // bucket's second text must equal the organisation's id, or the two do not belong together.
    InfluxPeer peer(kToken, {{"aaaaaaaaaaaaaaa1", "o"}}, {{"bbbbbbbbbbbbbbb1", "aaaaaaaaaaaaaaa1", "b"}});
    auto transport = transportTo(peer);
    const char* accepted[] = {"1", "-2.5", ".5", "1.", "1e5", "-1E-5", "5i", "-5i", "5u", "t", "FALSE", "\"nan\""};
    // Some of these fail by range and not by form: 1e400 is too large for a double,
    // 9223372036854775808i is one above the largest signed 64-bit integer, and -5u is a negative
    // unsigned value.
    const char* refused[] = {"nan", "NaN", "-nan", "inf", "-inf", "abc", "1e400", "1.2.3", "+5", "0x10", "1e", "",
                             "-5u", "9223372036854775808i", "yes", "12abc"};
    int measurement = 0;
    // The twelve accepted values go to m0 up to m11.
    for (const char* value : accepted)
        EXPECT_EQ(transport->send("o", "b", "m" + std::to_string(measurement++) + " f=" + value + " 7"), Result::Success)
            << value;
    for (const char* value : refused)
        EXPECT_EQ(transport->send("o", "b", std::string("m f=") + value + " 7"), Result::Rejected) << value;

    // Taken after the refused values as well, so equality with the twelve accepted ones also
    // proves that no refused line left a point behind.
    const size_t stored = peer.points().size();
    EXPECT_EQ(stored, std::size(accepted));
    // The bad line stands in the middle, so the test shows that parsing goes on after it: the
    // lines at times 8 and 10 are both stored, in request order.
    EXPECT_EQ(transport->send("o", "b", "m f=1 8\nm f=nan 9\nm g=2 10"), Result::Rejected);
    const auto points = peer.points();
    ASSERT_EQ(points.size(), stored + 2);
    EXPECT_EQ(points[stored], "m f=1 8");
    EXPECT_EQ(points[stored + 1], "m g=2 10");
}

// Names by the public grammar: a backslash escapes the characters a name
// must escape and a backslash, and is kept before any other character. A
// wrong escape eats a separator and the line is refused.
TEST(InfluxTransport, NamesAreReadByTheGrammarsEscapes)
{
    InfluxPeer peer(kToken, {{"aaaaaaaaaaaaaaa1", "o"}}, {{"bbbbbbbbbbbbbbb1", "aaaaaaaaaaaaaaa1", "b"}});
    auto transport = transportTo(peer);
    // Holds the line as sent and the names expected after decoding. An empty tag stands for a line
    // without tags, and a number is expected in its float form, so 1 reads back as 1.0.
    struct Case {
        const char* line;
        const char* measurement;
        const char* tag;
        const char* field;
        const char* value;
    } accepted[] = {
        {R"(a\\ f=1 7)", "a\\", "", "f", "1.0"},
        {R"(a\b\\c\x f=1 7)", "a\\b\\c\\x", "", "f", "1.0"},
        {R"(a\,b\ c=d,t\=\\=v\ w f\,\ \=\\=1 7)", "a,b c=d", "v w", "f, =\\", "1.0"},
        {R"(m s="q\"b\\n\x" 7)", "m", "", "s", "q\"b\\n\\x"},
    };
    // Each line has one defect, and a refused line must not add a point, which the count after the
    // loop checks.
    const char* refused[] = {
        R"(a\ f=1 7)",      // the escaped blank leaves no field set
        R"(m,t=v\ f=1 7)",  // nor here
        R"(m f\=1 7)",      // the "=" is part of the key
        R"(m s="a\" 7)",    // the closing quote is escaped
        "m,t=a=b f=1 7",    // "=" in a tag value must be escaped
        "m s=\"a\nb\" 7",   // a line feed ends the line
        "m f=1  7",         // one blank between the parts
        "m,t= f=1 7",
        "m, f=1 7",
    };
    for (const auto& c : accepted) {
        ASSERT_EQ(transport->send("o", "b", c.line), Result::Success) << c.line;
        // New points are added at the end, so the last one belongs to the line just sent.
        const auto points = peer.decodedPoints();
        ASSERT_FALSE(points.empty());
        const auto& point = points.back();
        EXPECT_EQ(point.measurement, c.measurement) << c.line;
        // An untagged line decodes to an empty map, whose begin() must not be dereferenced; the
        // empty text takes its place in the comparison.
        EXPECT_EQ(point.tags.empty() ? "" : point.tags.begin()->second, std::string(c.tag)) << c.line;
        // Stops the test here when the key was decoded differently, because at() on the next line
        // would throw for a missing key.
        ASSERT_EQ(point.fields.count(c.field), 1u) << c.line;
        EXPECT_EQ(point.fields.at(c.field), c.value) << c.line;
    }
    const size_t stored = peer.decodedPoints().size();
    EXPECT_EQ(stored, std::size(accepted));
    for (const char* line : refused)
        EXPECT_EQ(transport->send("o", "b", line), Result::Rejected) << line;
    EXPECT_EQ(peer.decodedPoints().size(), stored);
}

// The server drops a point whose field has another type than in earlier
// points of its measurement, or whose time lies beyond the bucket's
// retention, and answers 422 while the rest of the request is written:
// final for the batch, like 400, with the server's reason kept.
TEST(InfluxTransport, DroppedPointsAnswer422AndAreFinal)
{
    // Bucket "week" keeps 604800 seconds, which is 7 * 24 * 3600. Bucket "b" has no retention
    // given, so the tiny time stamps such as 7 are accepted there.
    InfluxPeer peer(kToken, {{"aaaaaaaaaaaaaaa1", "o"}},
                    {{"bbbbbbbbbbbbbbb1", "aaaaaaaaaaaaaaa1", "b"}, {"bbbbbbbbbbbbbbb2", "aaaaaaaaaaaaaaa1", "week", 604800}});
    auto transport = transportTo(peer);
    // Before any refusal the kept reason is empty.
    EXPECT_EQ(transport->lastRefusal(), "");
    // This write fixes the type of field f in measurement m as float; the conflicts below depend
    // on it.
    ASSERT_EQ(transport->send("o", "b", "m f=1 7"), Result::Success);

    // Only the first line conflicts. Field g is new in m, and f may be a string in n because types
    // are kept per measurement.
    EXPECT_EQ(transport->send("o", "b", "m f=\"text\" 8\nm g=2 8\nn f=\"text\" 8"), Result::Rejected);
    EXPECT_EQ(transport->lastRefusal(), "HTTP 422: partial write: field type conflict: input field \"f\" on measurement "
                                        "\"m\" is type string, already exists as type float dropped=1");
    // One point from the first write plus two from the partly refused one. Index 1 is therefore
    // the g line and index 2 the n line.
    auto points = peer.decodedPoints();
    ASSERT_EQ(points.size(), 3u) << "the other points of the request are written";
    EXPECT_EQ(points[1].fields, (std::map<std::string, std::string>{{"g", "2.0"}}));
    EXPECT_EQ(points[2].measurement, "n");
    EXPECT_EQ(points[2].fieldTypes.at("f"), "string");
    EXPECT_EQ(transport->send("o", "b", "m f=1i 9"), Result::Rejected) << "an integer is not a float";

    // Microseconds since the epoch, the unit the transport asks for in its write URL.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // One day more than the bucket's week, so the point is clearly too old whatever time passes
    // between the calls. The LL makes the product 64 bits wide: 691200000000 does not fit in a
    // 32-bit int.
    const long long eightDays = 8LL * 24 * 3600 * 1000000;
    ASSERT_EQ(transport->send("o", "week", "m f=1 " + std::to_string(now)), Result::Success);
    EXPECT_EQ(transport->send("o", "week", "m f=2 " + std::to_string(now - eightDays)), Result::Rejected);
    EXPECT_EQ(transport->lastRefusal(), "HTTP 422: partial write: points beyond retention policy dropped=1");
    // Three points in "b" and one in "week"; neither the integer conflict nor the expired point
    // added anything.
    EXPECT_EQ(peer.decodedPoints().size(), 4u);
}

TEST(InfluxTransport, WriteWithoutTokenGoesUnauthorisedAndIsRefused)
{
    InfluxPeer peer(kToken, {{"aaaaaaaaaaaaaaa1", "o"}}, {{"bbbbbbbbbbbbbbb1", "aaaaaaaaaaaaaaa1", "b"}});
    auto transport = transportTo(peer, "");

    EXPECT_EQ(transport->send("o", "b", kLines), Result::AuthFailed);
    // With an empty token the header is left out altogether, not sent with an empty value.
    EXPECT_EQ(lastRequest(peer.requests()).headers.count("authorization"), 0u);
}

TEST(InfluxTransport, EnsureCreatesMissingOrganisationAndBucketThenFindsThem)
{
    InfluxPeer peer(kToken);
    auto transport = transportTo(peer);

    // Runs up to four requests in order: look up the organisation, create it if missing, then the
    // same for the bucket. The organisation's id is needed before the bucket can be created.
    ASSERT_EQ(transport->ensureOrgAndBucket("acme", "line 1"), Result::Success);
    auto orgs = peer.orgs();
    auto buckets = peer.buckets();
    ASSERT_EQ(orgs.size(), 1u);
    ASSERT_EQ(buckets.size(), 1u);
    EXPECT_EQ(orgs[0].name, "acme");
    EXPECT_EQ(buckets[0].name, "line 1");
    EXPECT_EQ(buckets[0].orgId, orgs[0].id);

    auto requests = peer.requests();
    std::vector<std::string> sequence;
    for (const auto& r : requests)
        sequence.push_back(r.method + " " + r.path);
    // The bucket lookup asks by name alone, so an answer can hold buckets of other organisations,
    // and the caller has to compare the organisation id itself.
    EXPECT_EQ(sequence, (std::vector<std::string>{"GET /api/v2/orgs?name=acme", "POST /api/v2/orgs",
                                                  "GET /api/v2/buckets?name=line%201", "POST /api/v2/buckets"}));
    EXPECT_EQ(requests[1].body, "{\"name\":\"acme\"}");
    // The id comes from the server's answer to the organisation request just before. The empty
    // rule list sets no retention.
    EXPECT_EQ(requests[3].body, "{\"name\":\"line 1\",\"orgID\":\"" + orgs[0].id + "\",\"retentionRules\":[]}");
    for (const auto& r : requests) {
        EXPECT_EQ(r.headers.at("authorization"), "Token " + kToken);
        EXPECT_EQ(r.headers.at("content-type"), "application/json");
        EXPECT_EQ(r.headers.at("accept"), "application/json");
    }

    // The write after the JSON requests uses the write headers again.
    EXPECT_EQ(transport->send("acme", "line 1", kLines), Result::Success);
    // One handle serves both kinds of request, so a header list left over from the JSON calls
    // would show up here as application/json.
    EXPECT_EQ(lastRequest(peer.requests()).headers.at("content-type"), "text/plain; charset=utf-8");

    // Once both exist nothing more is created.
    EXPECT_EQ(transport->ensureOrgAndBucket("acme", "line 1"), Result::Success);
    EXPECT_EQ(peer.orgs().size(), 1u);
    EXPECT_EQ(peer.buckets().size(), 1u);
}

TEST(InfluxTransport, EnsureMatchesOrganisationNameExactlyAndBucketByOrganisation)
{
    // "Acme" differs in case; its bucket "metrics" belongs to it, not to "acme".
    InfluxPeer peer(kToken, {{"aaaaaaaaaaaaaaa1", "Acme"}}, {{"bbbbbbbbbbbbbbb1", "aaaaaaaaaaaaaaa1", "metrics"}});
    auto transport = transportTo(peer);

    // Both lookups must come out as missing although similar entries exist. Taking "Acme" for a
    // match would write into a foreign organisation, and taking its "metrics" would leave "acme"
    // without a bucket.
    ASSERT_EQ(transport->ensureOrgAndBucket("acme", "metrics"), Result::Success);
    auto orgs = peer.orgs();
    auto buckets = peer.buckets();
    ASSERT_EQ(orgs.size(), 2u);
    ASSERT_EQ(buckets.size(), 2u);
    // Index 0 is the entry given at the start, index 1 the one just created.
    EXPECT_EQ(orgs[1].name, "acme");
    EXPECT_EQ(buckets[1].name, "metrics");
    EXPECT_EQ(buckets[1].orgId, orgs[1].id);
}

// All three inputs are checked before anything is sent. The result is Failed and not AuthFailed
// even without a token, since no server has refused anything.
TEST(InfluxTransport, EnsureNeedsOrganisationBucketAndToken)
{
    InfluxPeer peer(kToken);
    EXPECT_EQ(transportTo(peer)->ensureOrgAndBucket("", "b"), Result::Failed);
    EXPECT_EQ(transportTo(peer)->ensureOrgAndBucket("o", ""), Result::Failed);
    auto tokenless = transportTo(peer, "");
    EXPECT_EQ(tokenless->ensureOrgAndBucket("o", "b"), Result::Failed);
    EXPECT_TRUE(peer.requests().empty());
    // The breaker stayed closed.
    EXPECT_EQ(tokenless->send("o", "b", kLines), Result::AuthFailed);
}

TEST(InfluxTransport, EnsureWithWrongTokenReportsAuthentication)
{
    InfluxPeer peer(kToken);
    auto transport = transportTo(peer, "wrong");

    EXPECT_EQ(transport->ensureOrgAndBucket("acme", "metrics"), Result::AuthFailed);
    EXPECT_TRUE(peer.orgs().empty());
    // Refused by the server, not unreachable: the next call is attempted.
    size_t seen = peer.requests().size();
    EXPECT_EQ(transport->ensureOrgAndBucket("acme", "metrics"), Result::AuthFailed);
    EXPECT_GT(peer.requests().size(), seen);
}

// Each answer is valid HTTP with a body the set-up cannot use. It must end as Failed, never as an
// exception or an exhausted stack, and must not count as an unreachable server.
TEST(InfluxTransport, MalformedAnswersLeaveIdsEmptyWithoutCrashing)
{
    // The body is sent repeat times in a row: "[" a million times gives arrays nested a million
    // deep, which a parser that recurses per level could not survive. The same body answers every
    // request, so a case that finds organisation "o1" still fails at the bucket step.
    struct Case {
        const char* name;
        int status;
        std::string body;
        size_t repeat;
    } cases[] = {
        {"not json", 200, "not json", 1},
        {"orgs not an array", 200, "{\"orgs\":5,\"buckets\":{}}", 1},
        {"element not an object", 200, "{\"orgs\":[1,{\"name\":\"acme\",\"id\":\"o1\"}]}", 1},
        {"members of other types", 200, "{\"orgs\":[{\"name\":\"acme\",\"id\":[]}],\"id\":7}", 1},
        {"org found, bucket answers carry no id", 200, "{\"orgs\":[{\"name\":\"acme\",\"id\":\"o1\"}]}", 1},
        {"deep nesting", 200, "[", 1000000},
        {"html error page", 500, "<html><body>Bad Gateway</body></html>", 1},
    };
    InfluxPeer peer(kToken);
    for (const auto& c : cases) {
        peer.answerAll(c.status, c.body, c.repeat);
        auto transport = transportTo(peer);
        EXPECT_EQ(transport->ensureOrgAndBucket("acme", "metrics"), Result::Failed) << c.name;
        // The server answered: the breaker stays closed.
        EXPECT_NE(transport->send("acme", "metrics", kLines), Result::FastFail) << c.name;
    }
}

TEST(InfluxTransport, OversizedAnswerAbortsTheRequest)
{
    InfluxPeer peer(kToken);
    // Seventeen blocks of 1 MiB make a 17 MiB answer. Its status is 200, so only the size can turn
    // the write into a failure.
    peer.answerAll(200, std::string(1024 * 1024, 'x'), 17);

    auto transport = transportTo(peer);
    EXPECT_EQ(transport->send("acme", "metrics", kLines), Result::Failed);
    // Cutting off the answer counts as a transport failure, unlike a complete HTTP error answer,
    // and so it opens the breaker.
    EXPECT_EQ(transport->send("acme", "metrics", kLines), Result::FastFail);
    // A transport obtained anew starts with a closed breaker, so this call really reaches the peer
    // and runs into the size limit on the JSON path too.
    EXPECT_EQ(transportTo(peer)->ensureOrgAndBucket("acme", "metrics"), Result::Failed);
}

// A single failed connection is enough to open the breaker, and writes and set-up share it: after
// the failed send, the set-up call is refused without an attempt.
TEST(InfluxTransport, ConnectionRefusedOpensTheBreaker)
{
    auto transport = InfluxTransport::getOrCreate("127.0.0.1", std::to_string(testsupport::freeLoopbackPort()), kToken);

    EXPECT_EQ(transport->send("o", "b", kLines), Result::Failed);
    EXPECT_EQ(transport->send("o", "b", kLines), Result::FastFail);
    EXPECT_EQ(transport->ensureOrgAndBucket("o", "b"), Result::FastFail);
}

TEST(InfluxTransport, TlsHandshakeFailureIsATlsError)
{
    // A plain HTTP answer where the TLS handshake expects the server's hello.
    testsupport::ScriptedPeer plain([](const std::string&) {
        return testsupport::PeerReply{"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 0, true};
    });
    // Each call gives a transport with a closed breaker. The set-up check at the end needs one,
    // since the first transport would only answer FastFail by then. The https prefix in the host
    // is what turns TLS on.
    auto connect = [&] { return InfluxTransport::getOrCreate("https://127.0.0.1", std::to_string(plain.port()), kToken); };

    auto transport = connect();
    EXPECT_EQ(transport->send("o", "b", kLines), Result::TlsError);
    EXPECT_EQ(transport->send("o", "b", kLines), Result::FastFail);
    EXPECT_EQ(connect()->ensureOrgAndBucket("o", "b"), Result::TlsError);
}

TEST(InfluxTransport, OpenBreakerLetsOneTrialThroughPerInterval)
{
    InfluxPeer peer(kToken, {{"aaaaaaaaaaaaaaa1", "o"}}, {{"bbbbbbbbbbbbbbb1", "aaaaaaaaaaaaaaa1", "b"}});
    auto transport = transportTo(peer);
    peer.hangUp();

    ASSERT_EQ(transport->send("o", "b", kLines), Result::Failed);
    // Baseline for the two refused calls: the count must stay the same, which proves that FastFail
    // is answered locally without any traffic.
    size_t seen = peer.requests().size();
    EXPECT_EQ(transport->send("o", "b", kLines), Result::FastFail);
    EXPECT_EQ(transport->ensureOrgAndBucket("o", "b"), Result::FastFail);
    EXPECT_EQ(peer.requests().size(), seen);

    // The trial after the interval fails too: the breaker stays open and
    // refuses again at once.
    Result trial = Result::FastFail;
    // Polls until a call is let through and keeps that call's result in trial. Calls refused while
    // waiting must not extend the interval, or the loop would never see a trial. The 60 seconds
    // are only an upper bound.
    ASSERT_TRUE(testsupport::waitFor([&] { return (trial = transport->send("o", "b", kLines)) != Result::FastFail; },
                                     std::chrono::seconds(60)));
    EXPECT_EQ(trial, Result::Failed);
    EXPECT_GT(peer.requests().size(), seen);
    // One failed trial is enough to start a new interval.
    EXPECT_EQ(transport->send("o", "b", kLines), Result::FastFail);

    // The next trial reaches a working server and closes the breaker.
    peer.behaveNormally();
    ASSERT_TRUE(testsupport::waitFor([&] { return (trial = transport->send("o", "b", kLines)) != Result::FastFail; },
                                     std::chrono::seconds(60)));
    EXPECT_EQ(trial, Result::Success);
    // A second success straight after the trial shows that the breaker is closed again and did not
    // just let one more trial through.
    EXPECT_EQ(transport->send("o", "b", kLines), Result::Success);
}

TEST(InfluxTransport, ConcurrentCallersShareTheOneHandle)
{
    InfluxPeer peer(kToken, {{"aaaaaaaaaaaaaaa1", "o"}}, {{"bbbbbbbbbbbbbbb1", "aaaaaaaaaaaaaaa1", "b"}});
    auto transport = transportTo(peer);
    // Atomic because four threads increment it. It is read only after all of them have been
    // joined.
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (transport->send("o", "b", kLines) == Result::Success)
                    ++successes;
        });
    // The threads use the transport, the counter and this stack frame by reference, so they must
    // end before the results are read and the locals go.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(successes, 20);
    // Four threads with five writes each make exactly 20 requests, so no write was lost or sent
    // twice under contention.
    EXPECT_EQ(peer.requests().size(), 20u);
}
