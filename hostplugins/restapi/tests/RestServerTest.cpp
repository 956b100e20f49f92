// The REST plug-in's start-up, dispatcher and routes, served in this process
// and called by a real HTTP client, with the runtime's D-Bus variable
// service as the back end.
#include "RestServerFixture.h"
#include "WebJson.h"
#include "tagstore/TagStore.h"

#include <sys/stat.h>

#include <cstdio>
#include <thread>

using resttest::Reply;

namespace {

using resttest::parse;
using resttest::kTextPlain;
using resttest::RestServer;

TEST_F(RestServer, ListsAllVariableNames)
{
    serveHttp();
    const Reply reply = get("/AllVariableName");
    // ASSERT stops the test here on a failed request, printing the body, before the parsing below
    // could throw on text that is not JSON.
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.contentType, "application/json");
    const auto names = parse(reply.body).at("AllVariableName").as_array();
    std::vector<std::string> listed;
    for (const auto& name : names)
        listed.push_back(name.as_string());
    std::vector<std::string> registered;
    // The expected list is asked for directly, without HTTP. The vectors are compared element by
    // element, so the route must keep the order as well as the names.
    getVariableAllNames(registered);
    EXPECT_EQ(listed, registered);
    // Two empty lists would also compare equal; the fixed count rules that out.
    EXPECT_EQ(listed.size(), 5u);
}

TEST_F(RestServer, ReadsValuesWithTheirQuality)
{
    serveHttp();
    // a, " b " with encoded spaces, "c" in double quotes; one name twice.
    const Reply reply = get("/VariableInformation?Tank1.Level,%20Pump.State%20,%22Text%22,Tank1.Level");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.contentType, "application/json");
    const web::json::value body = parse(reply.body);
    // Four names were asked for, Tank1.Level twice: a repeated name gives one member, so three
    // remain. The members are keyed by the trimmed, unquoted name.
    EXPECT_EQ(body.size(), 3u);
    // Values travel as JSON strings, numeric ones too, hence as_string for 1.5 and 4.
    EXPECT_EQ(body.at("Tank1.Level").at("Value").as_string(), "1.5");
    EXPECT_EQ(body.at("Tank1.Level").at("Quality").as_string(), "GOOD");
    EXPECT_EQ(body.at("Pump.State").at("Value").as_string(), "4");
    EXPECT_EQ(body.at("Pump.State").at("Quality").as_string(), "BAD");
    EXPECT_EQ(body.at("Text").at("Value").as_string(), "hello");

    // An empty name between two commas is asked for as well.
    const Reply withEmpty = get("/VariableInformation?Tank1.Level,,Text");
    ASSERT_EQ(withEmpty.status, 200) << withEmpty.body;
    EXPECT_TRUE(parse(withEmpty.body).has_field("Text"));
}

TEST_F(RestServer, ReadWithoutNamesIsRefused)
{
    serveHttp();
    // No query at all, an empty query and separators alone all come down to an empty name list.
    // Commas count as empty names only when some other text stands beside them, as in
    // "Tank1.Level,,Text".
    for (const std::string target : {"/VariableInformation", "/VariableInformation?", "/VariableInformation?,,,"}) {
        const Reply reply = get(target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body, "not variable name") << target;
        EXPECT_EQ(reply.contentType, kTextPlain) << target;
    }
}

TEST_F(RestServer, ReadOfANameThatIsNotUtf8IsRefused)
{
    serveHttp();
    // In order: bytes that occur nowhere in UTF-8, an overlong "/", a surrogate between two good
    // letters, a code point over U+10FFFF, and a three-byte sequence cut after two. The fourth
    // query begins with the valid name Text, so one bad name refuses the whole request.
    for (const std::string query : {"%ff%fe", "%c0%af", "a%ed%a0%80b", "Text,%f4%90%80%80", "%e2%82"}) {
        const Reply reply = get("/VariableInformation?" + query);
        EXPECT_EQ(reply.status, 400) << query;
        EXPECT_EQ(reply.body, "variable name not UTF-8") << query;
        EXPECT_EQ(reply.contentType, kTextPlain) << query;
    }
    // A well-formed name that is no variable is still answered, as JSON.
    const Reply reply = get("/VariableInformation?%c3%a4");
    ASSERT_EQ(reply.status, 200);
    // The member is keyed by the decoded name: %c3%a4 comes back as the bytes c3 a4. An unknown
    // name reads as "0" rather than failing the request.
    EXPECT_EQ(parse(reply.body).at("\xc3\xa4").at("Value").as_string(), "0");
}

TEST_F(RestServer, WritesNumbersAsFixedTextAndStringsAsGiven)
{
    serveHttp();
    // A JSON number is stored with six decimals, so 12 becomes "12.000000", while the string "12"
    // is stored unchanged. Both are read back with a separate GET, so the check goes through the
    // back end and not just the reply.
    Reply reply = put("/VariableInformation", R"({"Text": {"Value": 12}, "Tank2.Level": {"Value": "12"}})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(valueOf("Text"), "12.000000");
    EXPECT_EQ(valueOf("Tank2.Level"), "12");

    reply = put("/VariableInformation", R"({"Text": {"Value": 2.5}})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(valueOf("Text"), "2.500000");

    // An empty object writes nothing and succeeds.
    EXPECT_EQ(put("/VariableInformation", "{}").status, 200);
}

TEST_F(RestServer, RefusedWriteIsReported)
{
    serveHttp();
    const Reply reply = put("/VariableInformation", R"({"ReadOnly": {"Value": "5"}})");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "not dbus.");
    EXPECT_EQ(reply.contentType, kTextPlain);
    // The reply alone would not show whether the write got through; the value read back must still
    // be the old one.
    EXPECT_EQ(valueOf("ReadOnly"), "3");
}

TEST_F(RestServer, MalformedBodiesWriteNothing)
{
    serveHttp();
    // The back end is shared by the tests of the executable and others write these variables, so
    // the values are taken now instead of assumed.
    const std::string level = valueOf("Tank2.Level"), text = valueOf("Text");
    // Most bodies put a valid write of 99 to Tank2.Level ahead of the fault, and that name also
    // sorts before Text. A handler that wrote each member as it met it would leave 99 behind; the
    // whole body has to be checked before the first write.
    const std::string bodies[] = {
        R"({"Tank2.Level": {"Value": "99"}, "Text": {"Value": true}})",
        R"({"Tank2.Level": {"Value": "99"}, "Text": {"Value": null}})",
        R"({"Tank2.Level": {"Value": "99"}, "Text": {"Value": [1]}})",
        R"({"Tank2.Level": {"Value": "99"}, "Text": {"Value": {}}})",
        R"({"Tank2.Level": {"Value": "99"}, "Text": {}})",
        R"({"Tank2.Level": {"Value": "99"}, "Text": 5})",
        R"([{"Tank2.Level": {"Value": "99"}}])",
        R"({"Tank2.Level": {"Value": "99"})",
        "not json",
        "",
        // Nearly a megabyte that never closes its string.
        "{\"Tank2.Level\": {\"Value\": \"" + std::string(1000 * 1000, 'x'),
    };
    for (const std::string& body : bodies) {
        const Reply reply = put("/VariableInformation", body);
        // The message shows 80 characters at most, as the last body is about a megabyte long.
        EXPECT_EQ(reply.status, 500) << body.substr(0, 80);
        EXPECT_FALSE(reply.body.empty()) << body.substr(0, 80);
        EXPECT_EQ(reply.contentType, kTextPlain);
    }
    EXPECT_EQ(valueOf("Tank2.Level"), level);
    EXPECT_EQ(valueOf("Text"), text);
}

TEST_F(RestServer, DispatchByExactUndecodedPathPerMethod)
{
    serveHttp();
    // Each near miss would match if the lookup were looser: a trailing slash, %56 for "V", lower
    // case, an extra segment, or a path that exists only for GET. "/" has no segments at all and
    // gets its own text.
    const struct {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/", 404, "paths.empty()"},
        {"GET", "/AllVariableName/", 404, "not path"},
        {"GET", "/All%56ariableName", 404, "not path"},
        {"GET", "/allvariablename", 404, "not path"},
        {"GET", "/VariableInformation/x?Text", 404, "not path"},
        {"PUT", "/AllVariableName", 404, "not path"},
        {"PUT", "/", 404, "paths.empty()"},
    };
    for (const auto& c : cases) {
        // The method is made a std::string because == on two char pointers would compare
        // addresses. put repeats only the in-flight refusal, so the 404 replies expected here come
        // back at once.
        const Reply reply = std::string(c.method) == "PUT" ? put(c.target, "{}") : get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
        EXPECT_EQ(reply.contentType, kTextPlain) << c.method << " " << c.target;
    }
    // The query takes no part in the lookup.
    EXPECT_EQ(get("/AllVariableName?x=1").status, 200);
    // POST and DELETE serve no route but are answered.
    for (const char* method : {"POST", "DELETE"})
        EXPECT_EQ(resttest::request(base(), method, "/VariableInformation").status, 405) << method;
}

TEST_F(RestServer, MalformedRequestsAreAnsweredAndServingGoesOn)
{
    serveHttp();
    // These go over a raw socket because a client library would refuse or correct them: broken
    // percent escapes in path and query, a target without a leading slash, an unknown method, and
    // a line that is no request line.
    for (const std::string line : {"GET /%zz HTTP/1.1", "GET /All%zzVariableName HTTP/1.1", "GET nopath HTTP/1.1",
                                   "BREW / HTTP/1.1", "GARBAGE", "GET /VariableInformation?%zz HTTP/1.1"}) {
        // rawExchange reads until the peer closes; "Connection: close" asks for that, so a good
        // answer does not have to wait out its 30 seconds.
        const std::string answer = resttest::rawExchange(port_, line + "\r\nHost: x\r\nConnection: close\r\n\r\n");
        // rfind with position 0 is a prefix test. "HTTP/1.1 " is nine characters long, so the
        // three characters from index 9 are the status code.
        EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << line << " got: " << answer.substr(0, 80);
        EXPECT_NE(answer.substr(9, 3), "200") << line;
    }
    EXPECT_EQ(get("/AllVariableName").status, 200);
}

TEST_F(RestServer, ServesTheMappingFilesAsJson)
{
    const std::string rtu = R"({"Module1": {"Temp": {"Topic": "a/b", "Qos": 1}}})";
    root_.writeWebFile("RtuToMqttVariable.json", rtu);
    // The odd spacing and the line break are deliberate: the reply need not repeat the file's
    // text, so both sides are compared as parsed JSON.
    root_.writeWebFile("TcpToMqttVariable.json", "[1, 2,\n 3]");
    serveHttp();
    Reply reply = get("/RtuToMqttVariable.js");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(parse(reply.body), parse(rtu));
    reply = get("/TcpToMqttVariable.js");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(parse(reply.body), parse("[1,2,3]"));
}

TEST_F(RestServer, FailingGetHandlersAreAnsweredAndCountedOut)
{
    // Only the Tcp file is written and the Rtu file stays absent, so the two routes fail in
    // different ways: one with nothing to read, the other in the parser.
    root_.writeWebFile("TcpToMqttVariable.json", "{\"unterminated\": ");
    serveHttp();
    // More failures than GET requests may be in flight: a leaked admission
    // would refuse the later requests.
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(get("/RtuToMqttVariable.js").status, 500) << "missing file, request " << i;
        EXPECT_EQ(get("/TcpToMqttVariable.js").status, 500) << "malformed file, request " << i;
    }
    EXPECT_EQ(get("/AllVariableName").status, 200);
    // The same for PUT, where one failure left counted would refuse all.
    EXPECT_EQ(put("/VariableInformation", "[").status, 500);
    // put gives up retrying after a while, so a PUT left counted by the failure above would still
    // show here as a 404.
    EXPECT_EQ(put("/VariableInformation", "{}").status, 200);
}

TEST_F(RestServer, MappingFilesThatWouldBeServedAsInvalidJsonAreRefused)
{
    serveHttp();
    for (const std::string document : {"{\"a\": \"x\xff\xfey\"}", "[\"\xc0\xaf\"]", "{\"a\": \"x\\ud800y\"}"}) {
        root_.writeWebFile("RtuToMqttVariable.json", document);
        const Reply reply = get("/RtuToMqttVariable.js");
        EXPECT_EQ(reply.status, 500) << document << " served as " << reply.body;
    }
    root_.writeWebFile("RtuToMqttVariable.json", "{\"a\": \"x\\u00e9\\ud83d\\ude00\"}");
    const Reply reply = get("/RtuToMqttVariable.js");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"a\":\"x\xc3\xa9\xf0\x9f\x98\x80\"}");
}

// The document served is the file as it is at the request, however it was
// rewritten since the last request: with the same size in the same second,
// with its timestamps put back, or by a file renamed over it.
TEST_F(RestServer, MappingFileIsServedAsItIsNow)
{
    serveHttp();
    const std::string path = root_.dir().file("app/Web/public/File/RtuToMqttVariable.json");
    const auto rewrite = [&](const std::string& document) { root_.writeWebFile("RtuToMqttVariable.json", document); };
    const auto served = [&] { return get("/RtuToMqttVariable.js").body; };

    // Every document in this test is three bytes long, so the size never gives a change away.
    rewrite("[1]");
    EXPECT_EQ(served(), "[1]");
    rewrite("[2]");
    EXPECT_EQ(served(), "[2]") << "rewritten in place";

    // Files whose timestamps lie well in the past.
    const std::string other = root_.dir().write("other.json", "[4]");
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Access and modification time are kept to the nanosecond. The file that is renamed later gets
    // the same pair, so its modification time will not differ either.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // Reading once more after the wait gives a cache the chance to hold "[2]" under a timestamp
    // that is no longer recent; the changes below must still be noticed.
    EXPECT_EQ(served(), "[2]");
    rewrite("[3]");
    // Size and modification time now equal those of "[2]". The change time still differs, because
    // utimensat sets it to the present and cannot put it back.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(served(), "[3]") << "rewritten in place, modification time put back";
    // Here another file takes over the path, again with the same size and modification time.
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(served(), "[4]") << "renamed over";
    EXPECT_EQ(served(), "[4]");
}

// A mapping file the plug-in would not read whole is refused with a text
// that says so; one of just the bound is still served.
TEST_F(RestServer, MappingFileOverTheSizeBoundIsRefused)
{
    serveHttp();
    const size_t bound = WebJson::kMaxFileSize;
    // Two brackets and bound - 2 spaces make exactly bound bytes. The spaces are not part of the
    // parsed document, so "[]" is served.
    root_.writeWebFile("RtuToMqttVariable.json", "[" + std::string(bound - 2, ' ') + "]");
    Reply reply = get("/RtuToMqttVariable.js");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[]");

    // One space more makes bound + 1 bytes, the smallest size refused. The document is still valid
    // JSON, so only its length can be the reason.
    root_.writeWebFile("RtuToMqttVariable.json", "[" + std::string(bound - 1, ' ') + "]");
    reply = get("/RtuToMqttVariable.js");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.contentType, kTextPlain);
    EXPECT_EQ(reply.body, "RtuToMqttVariable.json is over " + std::to_string(bound) + " bytes");
}

// ---- start-up -------------------------------------------------------------

TEST_F(RestServer, StartUpChoosesAddressAndScheme)
{
    const std::string port = std::to_string(port_);
    const struct {
        std::string settings;
        std::string banner;
        std::string message;
    } cases[] = {
        {settings("http"), "Listening for requests at: http://127.0.0.1:" + port + "/\n", ""},
        {settings("Https"), "Listening for requests at: http://127.0.0.1:" + port + "/\n", ""},
        {"{\"Enable\": true, \"Port\": " + port + ", \"NetworkCardName\": \"nosuch0\"}",
         "Listening for requests at: http://0.0.0.0:" + port + "/\n",
         "Tavrin: failed to read IP of 'nosuch0', falling back to 0.0.0.0\n"},
        {"{\"Enable\": true, \"Port\": " + port + "}", "Listening for requests at: http://0.0.0.0:" + port + "/\n",
         "Tavrin: failed to read IP of '', falling back to 0.0.0.0\n"},
    };
    for (const auto& c : cases) {
        root_.writeSettings(c.settings);
        // Each case has its own Configuration, destroyed at the end of the pass, so that the next
        // can listen on the same port. The fixture's open() would use its single member for all of
        // them.
        Configuration configuration;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool opened = configuration.Open();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(opened) << c.settings << "\n" << err;
        EXPECT_EQ(out, c.banner) << c.settings;
        EXPECT_EQ(err, c.message) << c.settings;
        EXPECT_EQ(resttest::request(base(), "GET", "/AllVariableName").status, 200) << c.settings;
    }
}

TEST_F(RestServer, StartUpWithoutServing)
{
    const struct {
        std::string settings;
        std::string message;
    } cases[] = {
        {"{\"Enable\": false, \"Port\": 1}", ""},
        {"{\"Port\": 1}", "Error: Enable field does not exist in the JSON file.\n"},
        {"{\"Enable\": \"yes\"}", "Tavrin: cannot read settings "},
        {"{\"Enable\": true, \"Port\": \"8080\"}", "Tavrin: cannot read settings "},
        {"{\"Enable\": true, \"Port\": 1, \"Scheme\": 5}", "Tavrin: cannot read settings "},
        {"{\"Enable\": tru", "Tavrin: cannot read settings "},
    };
    for (const auto& c : cases) {
        root_.writeSettings(c.settings);
        EXPECT_FALSE(open()) << c.settings;
        EXPECT_EQ(out_, "") << c.settings;
        // Only the beginning is compared, because the settings path and the reason follow it.
        EXPECT_EQ(err_.substr(0, c.message.size()), c.message) << c.settings;
    }
    root_.removeWebFile("TavrinSetting.json");
    EXPECT_FALSE(open());
    EXPECT_EQ(err_.rfind("Tavrin: cannot read settings ", 0), 0u) << err_;

    // Settings that would serve, padded beyond what is read as one document.
    root_.writeSettings(settings() + std::string(WebJson::kMaxFileSize, ' '));
    EXPECT_FALSE(open());
    // Trailing spaces are legal JSON and settings() alone would start the server, so the size is
    // the only ground for refusal. The exact text also shows that the message names the full path
    // first and then the bare file name.
    EXPECT_EQ(err_, "Tavrin: cannot read settings " + root_.dir().file("app/Web/public/File/TavrinSetting.json") +
                        ": TavrinSetting.json is over " + std::to_string(WebJson::kMaxFileSize) + " bytes\n");
}

TEST_F(RestServer, ListenerOpenFailureIsReported)
{
    const resttest::HeldPort holder(port_);
    root_.writeSettings(settings());
    EXPECT_FALSE(open());
    // The banner must not appear for a listener that did not open.
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_.rfind("Tavrin: listener open failed: ", 0), 0u) << err_;
}

TEST_F(RestServer, HttpsWithoutItsKeyFallsBackToHttp)
{
    root_.makeCertificate("tls/server.crt", "tls/server.key");
    // The certificate exists and only the key path leads nowhere, so one missing file of the two
    // is enough for the fallback.
    const std::string cert = root_.dir().file("tls/server.crt"), key = root_.dir().file("tls/missing.key");
    root_.writeSettings(settings("https", ", \"CertPath\": \"" + cert + "\", \"KeyPath\": \"" + key + "\""));
    ASSERT_TRUE(open()) << err_;
    EXPECT_EQ(err_, "Tavrin: HTTPS requested but cert/key not found (" + cert + " / " + key +
                        "); falling back to HTTP\n");
    EXPECT_EQ(out_, "Listening for requests at: http://127.0.0.1:" + std::to_string(port_) + "/\n");
    EXPECT_EQ(get("/AllVariableName").status, 200);
}

}  // namespace
