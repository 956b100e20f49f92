// Connection diagnostics of one exporter plug-in: every connection reports
// its state (connect, authentication, TLS, schema or insert, other) through
// a Reporter; the object keeps the last report per connection and category
// and, when logging is on, writes one line to standard error whenever the
// status of a connection and category changes.
#pragma once

#include "common/Export.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class COMMON_API DbConnDiag {
public:
    // Report categories.
    enum Category { kConnect = 0, kAuthentication = 1, kOther = 2, kTls = 3, kSchemaOrInsert = 5 };
    // Report statuses.
    enum Status { kFailed = 0, kOk = 1 };

    // One configured connection.
    struct ConnectionId {
        int id;
        std::string host;
        int port;
        std::string database;  // the bucket for InfluxDB

        ConnectionId() {}
        ConnectionId(int id_, std::string host_, int port_, std::string database_)
            : id(id_), host(std::move(host_)), port(port_), database(std::move(database_))
        {
        }
    };

    // The key/value details of one report ("host", "phase", "sqlstate",
    // "errno"). A key set twice keeps its last value.
    class COMMON_API Meta {
    public:
        Meta() {}
        ~Meta() {}
        Meta& set(const std::string& key, const std::string& value);
        Meta& set(const std::string& key, const char* value);
        Meta& set(const std::string& key, int value);
        // The details in key order.
        const std::map<std::string, std::string>& entries() const;

    private:
        std::map<std::string, std::string> entries_;
    };

    // What a client holds to report for its connection: a plain pointer to
    // the plug-in's DbConnDiag, which must outlive the reporter, and the
    // connection number. Copied by value.
    class Reporter {
    public:
        Reporter() = default;
        Reporter(DbConnDiag* diagnostics, int connectionNumber)
            : diagnostics_(diagnostics), connectionNumber_(connectionNumber)
        {
        }
        // A default-constructed reporter reports nowhere.
        void Report(int category, int status, const std::string& message, const Meta& meta = Meta()) const
        {
            if (diagnostics_ != nullptr)
                diagnostics_->Report(connectionNumber_, category, status, message, meta);
        }
        int connectionNumber() const { return connectionNumber_; }

    private:
        DbConnDiag* diagnostics_ = nullptr;
        int connectionNumber_ = 0;
    };

    // The last report of one connection and category.
    struct Entry {
        int status = 0;
        std::string message;
        std::map<std::string, std::string> meta;
        unsigned long count = 0;  // reports received for this category
    };

    // kind: "mssql", "mysql", "influxdb" or "postgresql"; ids: the
    // configured connections; sdAvailable/sdMessage: the SD card's state;
    // logChanges: write status changes to standard error.
    DbConnDiag(std::string kind, std::vector<ConnectionId> ids, bool sdAvailable, std::string sdMessage,
               bool logChanges);

    // Records one report; any thread. A number that is not among the ids is
    // recorded all the same.
    void Report(int connectionNumber, int category, int status, const std::string& message,
                const Meta& meta = Meta());

    Reporter For(int connectionNumber) { return Reporter(this, connectionNumber); }

    const std::string& kind() const { return kind_; }
    const std::vector<ConnectionId>& connections() const { return ids_; }
    bool sdAvailable() const { return sdAvailable_; }
    const std::string& sdMessage() const { return sdMessage_; }

    // The last report of a connection and category; false when none came.
    bool last(int connectionNumber, int category, Entry& entry) const;

private:
    const std::string kind_;
    const std::vector<ConnectionId> ids_;
    const bool sdAvailable_;
    const std::string sdMessage_;
    const bool logChanges_;
    mutable std::mutex mutex_;
    std::map<std::pair<int, int>, Entry> last_;
};
