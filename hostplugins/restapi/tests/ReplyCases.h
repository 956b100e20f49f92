// Requests for every route and refusal of the plug-in, each with the exact
// reply it gets: status line, headers and body, byte for byte, whatever
// carries the HTTP exchange (plain or TLS).
#pragma once

#include <string>
#include <vector>

namespace resttest {

// Both strings are complete messages, blank line included: the request is sent as it stands and
// everything received is compared with the reply in one piece.
struct ReplyCase {
    std::string request;
    std::string reply;
};

// A reply with the given status line and, when `type` is not empty, a
// typed body.
inline std::string exactReply(const std::string& status, const std::string& type = "", const std::string& body = "")
{
    // The length is counted from the body and written even when it is 0: exactReply("200 OK")
    // gives the status line, "Content-Length: 0" and a blank line. Content-Length has to stay
    // ahead of Content-Type, because the comparison also covers header order.
    std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!type.empty())
        reply += "Content-Type: " + type + "\r\n";
    return reply + "\r\n" + body;
}

// For example, textReply("404 Not Found", "not path") carries Content-Length 8 and the plain text
// type.
inline std::string textReply(const std::string& status, const std::string& text)
{
    return exactReply(status, "text/plain; charset=utf-8", text);
}

// Each request closes its connection. The variables named are never
// written by the tests; the mapping folder holds RtuToMqttVariable.json as
// {"A": [1, 2]} and no TcpToMqttVariable.json.
inline std::vector<ReplyCase> replyCases()
{
    // With "Connection: close" the server ends the connection after its reply, so a reader that
    // collects until the close returns then instead of waiting for its timeout. The HTTP/1.0 case
    // leaves both headers out, since that version closes by default.
    const std::string close = "Host: x\r\nConnection: close\r\n";
    // Counts Content-Length from the body, so a case can change its body without touching the
    // header: "{}" is sent with a length of 2.
    const auto put = [&](const std::string& target, const std::string& body) {
        return "PUT " + target + " HTTP/1.1\r\n" + close + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const std::string json = "application/json";
    // Some cases rest on details of their text. %20 and %22 decode to a space and a quote, so the
    // list names ReadOnly twice, once quoted, yet the reply holds it once and puts Pump.State
    // first. The oversized body is 1048577 spaces, one byte over the limit its reply quotes. The
    // chunked request sends "{" and "}" as two chunks of one byte, the same body as the plain "{}"
    // case, and gets the same reply. The HEAD case expects a body as well.
    return {
        {"GET /AllVariableName HTTP/1.1\r\n" + close + "\r\n",
         exactReply("200 OK", json,
                    R"({"AllVariableName":["ReadOnly","Text","Pump.State","Tank2.Level","Tank1.Level"]})")},
        {"GET /AllVariableName HTTP/1.0\r\n\r\n",
         exactReply("200 OK", json,
                    R"({"AllVariableName":["ReadOnly","Text","Pump.State","Tank2.Level","Tank1.Level"]})")},
        {"GET /VariableInformation?ReadOnly,%20Pump.State,%22ReadOnly%22 HTTP/1.1\r\n" + close + "\r\n",
         exactReply("200 OK", json,
                    R"({"Pump.State":{"Quality":"BAD","Value":"4"},"ReadOnly":{"Quality":"GOOD","Value":"3"}})")},
        {"GET /VariableInformation?NoSuch HTTP/1.1\r\n" + close + "\r\n",
         exactReply("200 OK", json, R"({"NoSuch":{"Quality":"UNCERTAIN","Value":"0"}})")},
        {"GET /VariableInformation HTTP/1.1\r\n" + close + "\r\n", textReply("404 Not Found", "not variable name")},
        {"GET / HTTP/1.1\r\n" + close + "\r\n", textReply("404 Not Found", "paths.empty()")},
        {"GET /nosuch?x HTTP/1.1\r\n" + close + "\r\n", textReply("404 Not Found", "not path")},
        {"GET /RtuToMqttVariable.js HTTP/1.1\r\n" + close + "\r\n", exactReply("200 OK", json, R"({"A":[1,2]})")},
        {"GET /TcpToMqttVariable.js HTTP/1.1\r\n" + close + "\r\n", exactReply("500 Internal Error")},
        {put("/VariableInformation", "{}"), exactReply("200 OK")},
        {put("/VariableInformation", R"({"ReadOnly": {"Value": "5"}})"), textReply("404 Not Found", "not dbus.")},
        {put("/VariableInformation", "["),
         textReply("500 Internal Error", "* Line 1, Column 2 Syntax error: Malformed token")},
        {put("/VariableInformation", std::string(1024 * 1024 + 1, ' ')),
         textReply("413 Request Entity Too Large", "request body over 1048576 bytes")},
        {"PUT /VariableInformation HTTP/1.1\r\n" + close + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n",
         exactReply("200 OK")},
        {put("/AllVariableName", "{}"), textReply("404 Not Found", "not path")},
        {"POST /x HTTP/1.1\r\n" + close + "Content-Length: 2\r\n\r\n{}",
         textReply("405 Method Not Allowed", "no route serves POST")},
        {"DELETE /VariableInformation HTTP/1.1\r\n" + close + "\r\n",
         textReply("405 Method Not Allowed", "no route serves DELETE")},
        {"PATCH /x HTTP/1.1\r\n" + close + "\r\n", textReply("405 Method Not Allowed", "no route serves PATCH")},
        {"OPTIONS * HTTP/1.1\r\n" + close + "\r\n", textReply("405 Method Not Allowed", "no route serves OPTIONS")},
        {"HEAD /AllVariableName HTTP/1.1\r\n" + close + "\r\n",
         textReply("405 Method Not Allowed", "no route serves HEAD")},
        {"GET /%zz HTTP/1.1\r\n" + close + "\r\n", exactReply("400 Bad Request")},
        {"GARBAGE\r\n\r\n", exactReply("400 Bad Request")},
    };
}

}  // namespace resttest
