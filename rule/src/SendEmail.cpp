// sendEmail: one message through the SMTP client kit on the rule thread.
#include "rule/ScriptFunctions.h"

#include <mail/MailClient.h>

#include <string>

namespace {

// The options' texts, owned by the engine (they stay on the value stack
// for the whole call).
struct MailOptions {
    const char* server;
    duk_int_t port;
    const char* username;
    const char* password;
    const char* sender;
    const char* recipient;
    const char* subject;
    const char* body;
    duk_int_t security;
};

const char* requireString(duk_context* ctx, const char* key)
{
    duk_get_prop_string(ctx, 0, key);
    return duk_require_string(ctx, -1);
}

// Reads the keys in their documented order; a missing or mistyped key
// raises a TypeError.
MailOptions readOptions(duk_context* ctx)
{
    duk_require_object(ctx, 0);
    MailOptions options{};
    options.server = requireString(ctx, "server");
    duk_get_prop_string(ctx, 0, "port");
    options.port = duk_require_int(ctx, -1);
    options.username = requireString(ctx, "username");
    options.password = requireString(ctx, "password");
    options.sender = requireString(ctx, "sender");
    options.recipient = requireString(ctx, "recipient");
    options.subject = requireString(ctx, "subject");
    options.body = requireString(ctx, "body");
    duk_get_prop_string(ctx, 0, "sslTlsFlag");
    options.security = duk_is_undefined(ctx, -1) ? 0 : duk_require_int(ctx, -1);
    return options;
}

bool send(const MailOptions& options)
{
    try {
        CSMTPClient client([](const std::string&) {});
        client.InitSession(std::string(options.server) + ":" + std::to_string(options.port), options.username,
                           options.password, CMailClient::ALL_FLAGS,
                           static_cast<CMailClient::SslTlsFlag>(options.security));
        return client.SendString(options.sender, options.recipient, "",
                                 std::string("Subject: ") + options.subject + "\n\n" + options.body);
    } catch (...) {
        return false;
    }
}

}  // namespace

duk_ret_t native_sendEmail(duk_context* ctx)
{
    MailOptions options = readOptions(ctx);
    duk_push_boolean(ctx, send(options));
    return 1;
}
