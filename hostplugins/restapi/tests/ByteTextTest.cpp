// JSON replies over HTTP when the variable-access library hands the routes
// names and values that are not UTF-8 (a library that passes on the bytes a
// plain MQTT subscription stored). The library is a stand-in defined here,
// in place of the shared one.
#include "FunctionList.h"
#include "HttpMethod.h"
#include "HttpServer.h"
#include "RestHarness.h"
#include "ZQ_API_CPP.h"
#include "platform/Utf8.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

namespace {

struct Held {
    std::string name;
    std::string value;
};

// Each broken in a different way: a stray byte, a cut-off sequence, a
// surrogate, an overlong form; the last one well-formed.
const std::vector<Held> kHeld = {
    {"Raw\xff", "payload \xfe\xff"},
    {"Cut\xe2\x82", "caf\xc3"},
    {"Surrogate\xed\xa0\x80", "x\xed\xbf\xbfy"},
    {"Overlong", "\xc0\xaf"},
    {"Plain", "caf\xc3\xa9"},
};

}  // namespace

extern "C" {

int32_t ZQ_API_Init()
{
    return 0;
}

int32_t ZQ_API_Close()
{
    return 0;
}

int32_t ZQ_API_Get_Names(std::vector<std::string>& names)
{
    for (const Held& held : kHeld)
        names.push_back(held.name);
    return 0;
}

int32_t ZQ_API_ReadArray(std::vector<std::string> names, std::vector<ZQ_IPC_VARIABLE>& records,
                         std::vector<uint8_t>& bytes)
{
    for (const std::string& name : names) {
        ZQ_IPC_VARIABLE record;
        record.value = "0";
        for (const Held& held : kHeld) {
            if (held.name == name)
                record.value = held.value;
        }
        record.status = 1;
        records.push_back(record);
        bytes.push_back(1);
    }
    return 0;
}

int32_t ZQ_API_WriteArray(std::vector<std::string>, std::vector<std::string>, std::vector<uint8_t>&)
{
    return 1;
}
}

namespace {

class ByteText : public ::testing::Test {
protected:
    void SetUp() override
    {
        const FunctionList routes(folder_.path());
        dispatcher_ = std::make_unique<HttpMethod>(routes.HandleGetList(), routes.HandlePutList());
        server_ = std::make_unique<HttpServer>(
            [this](web::http::http_request& request) { dispatcher_->serve(request); });
        server_->open("127.0.0.1", static_cast<unsigned short>(port_));
    }
    void TearDown() override { server_.reset(); }

    // The body of a 200 reply to GET `target`, checked to be a JSON
    // document: UTF-8 throughout, and parsed.
    web::json::value getJson(const std::string& target)
    {
        const std::string reply =
            resttest::rawExchange(port_, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
        EXPECT_TRUE(platform::isValidUtf8(body)) << testing::PrintToString(body);
        return web::json::value::parse(body);
    }

    testsupport::TempDir folder_;
    int port_ = testsupport::freeLoopbackPort();
    std::unique_ptr<HttpMethod> dispatcher_;
    std::unique_ptr<HttpServer> server_;
};

TEST_F(ByteText, NamesAndValuesThatAreNotUtf8ComeOutRepaired)
{
    const web::json::value names = getJson("/AllVariableName").at("AllVariableName");
    ASSERT_EQ(names.size(), kHeld.size());
    for (size_t i = 0; i < kHeld.size(); ++i)
        EXPECT_EQ(names.at(i).as_string(), platform::validUtf8(kHeld[i].name)) << i;
    EXPECT_EQ(names.at(0).as_string(), "Raw\xef\xbf\xbd");

    // Only well-formed names can be asked for; their values may be anything.
    const web::json::value read = getJson("/VariableInformation?Overlong,Plain");
    EXPECT_EQ(read.at("Overlong").at("Value").as_string(), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(read.at("Plain").at("Value").as_string(), "caf\xc3\xa9");
    EXPECT_EQ(read.at("Overlong").at("Quality").as_string(), "GOOD");
}

}  // namespace
