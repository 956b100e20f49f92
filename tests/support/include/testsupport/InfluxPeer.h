// A stand-in for an InfluxDB 2 server's HTTP API (python/influx_server.py):
// writes with line protocol (parsed by the public grammar: refused lines
// answer 400, the good lines of the request are stored; points the server
// drops, a field type conflict or a time beyond the bucket's retention,
// answer 422),
// organisations and buckets, token authorisation and the server's error
// answers. It records every request it receives and
// can be switched to answer with a fixed status/body or to hang up.
#pragma once

#include "testsupport/PythonPeer.h"

#include <map>
#include <string>
#include <vector>

namespace testsupport {

class InfluxPeer : public PythonPeer {
public:
    struct Org {
        std::string id;
        std::string name;
    };
    struct Bucket {
        std::string id;
        std::string orgId;
        std::string name;
        long long retentionSeconds = 0;  // 0 keeps points for ever
    };
    // A stored point as the server read it: names unescaped, field values
    // as text (strings unescaped, numbers as read, booleans "true"/"false").
    struct Point {
        std::string measurement;
        std::map<std::string, std::string> tags;
        std::map<std::string, std::string> fields;
        std::map<std::string, std::string> fieldTypes;  // "float", "string", ...
        long long time = 0;
    };
    struct Request {
        std::string method;
        std::string path;                            // raw, with the query
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
        int clientPort = 0;
    };

    // Accepts only `token` (none when empty); starts with the given
    // organisations and buckets.
    explicit InfluxPeer(const std::string& token, const std::vector<Org>& orgs = {},
                        const std::vector<Bucket>& buckets = {});

    std::vector<Request> requests() const;
    // Every line the server stored, in arrival order.
    std::vector<std::string> points() const;
    // The same points as the server read them.
    std::vector<Point> decodedPoints() const;
    std::vector<Org> orgs() const;
    std::vector<Bucket> buckets() const;

    // Every following request is answered with `status` and `body` repeated
    // `repeat` times, whatever it asks.
    void answerAll(int status, const std::string& body = "", size_t repeat = 1) const;
    // Every following request is read and its connection closed unanswered.
    void hangUp() const;
    // Back to serving the API.
    void behaveNormally() const;
};

}  // namespace testsupport
