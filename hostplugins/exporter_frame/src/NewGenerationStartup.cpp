/*
 * Brings up an exporter's clients in a fixed order: mount the SD card, collect the enabled
 * connections, prepare the store folder, create the diagnostics, then start the clients one after
 * another with a pause. The diagnostics come before the clients because each client is handed its
 * own entry.
 */
#include "exporter_frame/NewGenerationStartup.h"

#include "common/HybridQueue.h"
#include "common/SdMount.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <thread>

namespace exporter_frame {

// Skips leading white space, takes one sign and reads digits up to the first other character: "
// 3306x" gives 3306. No digits or a value outside int gives 0.
int parsePortText(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    long long value = 0;
    size_t digits = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, ++digits) {
        value = value * 10 + (text[at] - '0');
        // Stopping here keeps `value` from overflowing on long input. The extra 1 lets
        // "-2147483648" through; the same digits without the sign are rejected at the end.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return 0;
    }
    if (digits == 0)
        return 0;
    value = negative ? -value : value;
    return value > INT_MAX || value < INT_MIN ? 0 : static_cast<int>(value);
}

std::shared_ptr<DbConnDiag> runNewGenerationStartup(const StartupValues& values,
                                                    const std::vector<StartupConnection>& connections,
                                                    const StartClient& startClient)
{
    if (connections.empty()) {
        std::fprintf(stderr, "%s No connections loaded; nothing to start\n", values.logPrefix.c_str());
        return nullptr;
    }

    std::string sdMessage;
    const bool sdAvailable = SdMount::MountSd(values.sdMountPoint, &sdMessage);

    std::vector<DbConnDiag::ConnectionId> ids;
    std::vector<std::string> keys;
    bool someSaveData = false;
    for (const StartupConnection& connection : connections) {
        if (!connection.enable)
            continue;
        ids.emplace_back(connection.number, connection.host, parsePortText(connection.portText),
                         connection.database);
        if (connection.saveData) {
            someSaveData = true;
            keys.push_back(connection.storageKey);
        }
    }

    // The folder is created only when an enabled connection saves data and the card is there.
    const bool storeReady = someSaveData && sdAvailable && QueuePathResolver::ensureDir(values.storeDirectory);
    // Needs the complete key list, and runs before the first client is started.
    if (storeReady)
        QueuePathResolver::cleanupOrphans(values.storeDirectory, keys);

    auto diagnostics = std::make_shared<DbConnDiag>(values.diagnosticsKind, std::move(ids), sdAvailable,
                                                    std::move(sdMessage), true);

    for (size_t i = 0; i < connections.size(); ++i) {
        if (!connections[i].enable)
            continue;
        // `i` counts disabled connections too, so it is an index into the caller's full list.
        startClient(i, storeReady, diagnostics->For(connections[i].number));
        std::this_thread::sleep_for(values.pauseAfterClient);
    }
    return diagnostics;
}

}  // namespace exporter_frame
