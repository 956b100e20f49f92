// The start-up that the new-generation exporters (PostgreSQL, InfluxDB) run
// on their Run thread: after the configuration is loaded, mount the SD
// card, prepare the queue store, create the plug-in's diagnostics object
// and start one client per enabled connection.
#pragma once

#include "common/DbConnDiag.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace exporter_frame {

// The values that differ between the exporters.
struct StartupValues {
    std::string logPrefix;        // "[Gandry]"
    std::string storeDirectory;   // "/mnt/SD/postgresql" (a fixed path)
    std::string diagnosticsKind;  // "postgresql"
    std::chrono::milliseconds pauseAfterClient{1000};
    std::string sdMountPoint = "/mnt/SD";
};

// One configured connection, in the exporter's connection order.
struct StartupConnection {
    int number = 0;
    std::string host;
    std::string portText;  // as configured; the diagnostics id gets parsePortText of it
    std::string database;  // database, or bucket for InfluxDB
    bool enable = false;
    bool saveData = false;
    std::string storageKey;  // QueuePathResolver::makeKey of the connection's texts
};

// The decimal int at the start of `text` (after blanks, with an optional
// sign); 0 when there is none or it does not fit an int.
int parsePortText(const std::string& text);

// Starts the client of connections[index]: creates it, calls its Initialize
// with the store-ready flag and the reporter, and keeps or drops it as the
// exporter does.
using StartClient =
    std::function<void(size_t index, bool storeReady, const DbConnDiag::Reporter& reporter)>;

// Runs the start-up over `connections`:
// - no connection at all: writes logPrefix + " No connections loaded;
//   nothing to start" to standard error and returns an empty pointer;
// - otherwise mounts the SD card (SdMount::MountSd), collects the ids of the
//   enabled connections and the storage keys of those that save data; the
//   store is ready only when some enabled connection saves data, the card
//   is usable and QueuePathResolver::ensureDir(storeDirectory) succeeds, and
//   only then are orphan stores removed (cleanupOrphans with those keys);
// - creates the diagnostics object (kind, ids, SD state, logging on);
// - calls startClient for each enabled connection in order, each followed by
//   the pause;
// - returns the diagnostics object, which the plug-in keeps for as long as
//   its clients live.
std::shared_ptr<DbConnDiag> runNewGenerationStartup(const StartupValues& values,
                                                    const std::vector<StartupConnection>& connections,
                                                    const StartClient& startClient);

}  // namespace exporter_frame
