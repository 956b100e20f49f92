// SD-card store-and-forward of the MS SQL exporter: one round of the mover
// between a connection's incoming and sending queues, and the spill files
// "<key>.<n>" in the store folder. What the mover keeps between rounds is
// its read-back (SpillReadBack); the operations here take what they work
// on. Queue arguments are guarded by the mutexes passed with them (the
// sending queue's mutex is always taken first); files are only touched
// without a mutex held.
#pragma once

#include "mssql/DatabaseClient.h"
#include "mssql/SpillReadBack.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace mssql {

struct MoverQueues {
    RowGroupQueue& sending;
    RowGroupQueue& incoming;
    std::mutex& sendingMutex;
    std::mutex& incomingMutex;
};

class ContinueTransmission {
public:
    static constexpr std::size_t kThreshold = 5;
    static constexpr std::size_t kLinesPerRead = 6000;
    static constexpr long long kMaxFileBytes = 1000000;

    // Notes what has left the sending queue on the card, measures both
    // queues and runs Mode_A, Mode_B or Mode_C (or nothing).
    static void Round(bool saveData, SpillReadBack& store, MoverQueues queues);

    // Row groups on the card not read back yet go first; newer ones go
    // behind them on the card while it has room, else they wait in RAM
    // (and move directly once the card's are read back, or when they
    // cannot be read).
    static void Mode_A(bool saveData, SpillReadBack& store, MoverQueues queues, std::size_t n);
    static void Mode_B(bool saveData, SpillReadBack& store, MoverQueues queues, std::size_t n);
    static void Mode_C(bool saveData, SpillReadBack& store, MoverQueues queues, std::size_t n);

    // Whether the store on the SD card can be read now (mounting the card
    // when needed): what it holds is fed back however full the card is.
    static bool StoreReady(bool saveData);
    // Whether the store on the SD card takes new rows now: ready and at
    // most 80 % used.
    static bool CreateLogFile(bool saveData);
    // The use percentage in the fifth column of df's line for the device; 0 when unreadable.
    static int UsePercentFromDf(const std::string& dfOutput);

    // The numbers n of the spill files "<key>.<n>" in directory, ascending.
    static std::vector<unsigned long long> SpillNumbers(const std::string& directory, const std::string& key);
    static std::string SpillPath(const std::string& directory, const std::string& key, unsigned long long n);
    static std::string GetFirstFileName(const std::string& directory, const std::string& key);
    static std::string GetFinalFileName(const std::string& directory, const std::string& key);
    static bool RecordWriteFile(const std::string& path, const RowGroupQueue& rowGroups);
    static void DequeContinueTransmission(RowGroupQueue& target, RowGroupQueue& source, std::size_t limit);

    // One spill-file line of a row group and back. Fields are joined by ","; a
    // backslash, comma, CR or LF inside a field is escaped with a backslash,
    // so plain fields read as written. A line that does not decode to whole
    // variables (a multiple of seven fields) gives an empty row group.
    static std::string EncodeLine(const RowList& rowGroup);
    static RowList DecodeLine(const std::string& line);

private:
    // Reads blocks back while the sending queue has room; false when
    // nothing could be read.
    static bool readBack(SpillReadBack& store, MoverQueues queues, std::size_t n);
    static void directMove(SpillReadBack& store, MoverQueues queues, std::size_t n);
    static bool spillIncoming(SpillReadBack& store, MoverQueues queues);
};

}  // namespace mssql
