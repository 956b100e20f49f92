// httpRequest: one HTTP request through libcurl on the rule thread.
#include "rule/ScriptFunctions.h"

#include "Protected.h"

#include <curlloader/CurlLibrary.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr duk_idx_t kHeaderLines = 5;  // stack slot of the prepared header lines
constexpr std::size_t kHeaderLineMax = 1023;

// Turns the headers argument into an array of "name: value" lines at
// kHeaderLines: own enumerable properties in property order, each cut to
// 1023 characters and at a line break, so a value cannot start another
// header.
void prepareHeaderLines(duk_context* ctx)
{
    duk_push_array(ctx);
    if (!duk_is_object(ctx, 3))
        return;
    duk_uarridx_t count = 0;
    duk_enum(ctx, 3, DUK_ENUM_OWN_PROPERTIES_ONLY);
    while (duk_next(ctx, -1, 1)) {
        char line[kHeaderLineMax + 1];
        std::snprintf(line, sizeof line, "%s: %s", duk_to_string(ctx, -2), duk_to_string(ctx, -1));
        line[std::strcspn(line, "\r\n")] = '\0';
        duk_pop_2(ctx);
        duk_push_string(ctx, line);
        duk_put_prop_index(ctx, kHeaderLines, count++);
    }
    duk_pop(ctx);
}

// Keeps the body up to rule::kHttpResponseBodyLimit: a server that sends an
// endless or huge answer would otherwise grow the process until the system
// kills it. Returning less than was handed in aborts the transfer.
size_t appendChunk(char* data, size_t size, size_t count, void* buffer)
{
    auto* body = static_cast<std::string*>(buffer);
    const size_t bytes = size * count;
    const size_t taken = std::min(bytes, rule::kHttpResponseBodyLimit - body->size());
    try {
        body->append(data, taken);
        return taken;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

struct Outcome {
    bool created = false;
    bool completed = false;
    long status = 0;
    std::string body;
};

// Runs the transfer; touches no engine value except reading the prepared
// strings. Creates no handle when libcurl cannot be loaded.
void transfer(duk_context* ctx, const char* method, const char* url, const char* body, Outcome& outcome)
{
    const curlloader::CurlFunctions* curl = curlloader::curl();
    if (curl == nullptr)
        return;
    std::unique_ptr<CURL, curlloader::EasyCleanup> easy(curl->easy_init(), curlloader::EasyCleanup{curl});
    if (!easy)
        return;
    outcome.created = true;
    std::unique_ptr<curl_slist, curlloader::ListCleanup> headers(nullptr, curlloader::ListCleanup{curl});
    duk_size_t lines = duk_get_length(ctx, kHeaderLines);
    for (duk_size_t i = 0; i < lines; ++i) {
        duk_get_prop_index(ctx, kHeaderLines, static_cast<duk_uarridx_t>(i));
        curl_slist* extended = curl->slist_append(headers.get(), duk_get_string(ctx, -1));
        duk_pop(ctx);
        if (extended == nullptr)
            return;
        headers.release();
        headers.reset(extended);
    }
    CURL* handle = easy.get();
    curl->easy_setopt(handle, CURLOPT_URL, url);
    // Scripts speak HTTP: other schemes (files, mail, ...) are refused.
    curl->easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // The header lines are libcurl's own to keep; it refuses more than
    // 300 KiB of them in one response. No time limit is set: an answer that
    // trickles in holds the rule thread until the runtime ends, which does
    // not wait for it.
    curl->easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendChunk);
    curl->easy_setopt(handle, CURLOPT_WRITEDATA, &outcome.body);
    if (std::strcmp(method, "POST") == 0) {
        curl->easy_setopt(handle, CURLOPT_POSTFIELDS, body);
    } else if (std::strcmp(method, "PUT") == 0) {
        curl->easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
        curl->easy_setopt(handle, CURLOPT_POSTFIELDS, body);
    } else if (std::strcmp(method, "DELETE") == 0) {
        curl->easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    outcome.completed = curl->easy_perform(handle) == CURLE_OK;
    curl->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
}

}  // namespace

duk_ret_t http_request(duk_context* ctx)
{
    const char* method = duk_to_string(ctx, 0);
    const char* url = duk_to_string(ctx, 1);
    const char* body = duk_to_string(ctx, 2);
    prepareHeaderLines(ctx);
    bool hasResponse = duk_is_object(ctx, 4);

    bool completed;
    bool setResponse;
    bool bodyPushed = false;
    long status;
    {
        Outcome outcome;
        transfer(ctx, method, url, body, outcome);
        completed = outcome.completed;
        status = outcome.status;
        setResponse = outcome.created && hasResponse;
        if (setResponse) {
            // The body up to its first NUL byte, held by the engine before
            // the C++ buffer goes away.
            auto pushBody = [&outcome](duk_context* c) { duk_push_string(c, outcome.body.c_str()); };
            bodyPushed = rule::pushProtected(ctx, pushBody);
            if (!bodyPushed)
                duk_pop(ctx);
        }
    }
    // Set even when the transfer failed.
    if (setResponse) {
        if (!bodyPushed)
            duk_push_string(ctx, "");
        duk_put_prop_string(ctx, 4, "body");
        duk_push_number(ctx, static_cast<double>(status));
        duk_put_prop_string(ctx, 4, "statusCode");
    }
    duk_push_int(ctx, completed ? 1 : 0);
    return 1;
}
