// A plug-in start-up in this process under its own installation root and
// port, with the runtime's D-Bus variable service (BackEnd) as the back end
// of every test of the executable.
#pragma once

#include "BackEnd.h"
#include "Configuration.h"
#include "RestHarness.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <memory>

namespace resttest {

class BackEndEnvironment : public ::testing::Environment {
public:
    void SetUp() override { backEnd_ = std::make_unique<resttest::BackEnd>(); }
    void TearDown() override { backEnd_.reset(); }

private:
    std::unique_ptr<resttest::BackEnd> backEnd_;
};

inline web::json::value parse(const std::string& text)
{
    return web::json::value::parse(text);
}

inline const std::string kTextPlain = "text/plain; charset=utf-8";

// A plug-in start-up under its own installation root and port.
class RestServer : public ::testing::Test {
protected:
    std::string settings(const std::string& scheme = "http", const std::string& extra = "") const
    {
        return "{\"Enable\": true, \"Port\": " + std::to_string(port_) +
               ", \"NetworkCardName\": \"lo\", \"Scheme\": \"" + scheme + "\"" + extra + "}";
    }

    // Runs the start-up with the settings file as it stands; keeps what it
    // printed.
    bool open()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool opened = configuration_.Open();
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return opened;
    }

    void serveHttp()
    {
        root_.writeSettings(settings());
        ASSERT_TRUE(open()) << err_;
    }

    Reply get(const std::string& target) { return resttest::request(base(), "GET", target); }
    // The dispatcher counts a PUT out only after its reply has gone, so a
    // client that sends the next PUT at once may still find it in flight;
    // such a refusal is retried for a while.
    Reply put(const std::string& target, const std::string& body)
    {
        Reply reply;
        testsupport::waitFor([&] {
            reply = resttest::request(base(), "PUT", target, body);
            return !(reply.status == 404 && reply.body == "HandlePutNumber > 1");
        });
        return reply;
    }
    std::string base(const std::string& scheme = "http") const
    {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }
    std::string valueOf(const std::string& name)
    {
        const Reply reply = get("/VariableInformation?" + name);
        return parse(reply.body).at(name).at("Value").as_string();
    }

    resttest::InstallationRoot root_;
    int port_ = testsupport::freeLoopbackPort();
    Configuration configuration_;
    std::string out_;
    std::string err_;
};

}  // namespace resttest

// Registered once per test executable that includes this header.
[[maybe_unused]] inline ::testing::Environment* const backEndEnvironment =
    ::testing::AddGlobalTestEnvironment(new resttest::BackEndEnvironment);
