// SD-card store-and-forward of the MS SQL exporter: one round of the mover
// between a connection's incoming and sending queues, and the spill files
// "<key>.<n>" in the store folder. Without state; every operation takes
// what it works on. Queue arguments are guarded by the mutexes passed with
// them (the sending queue's mutex is always taken first); files are only
// touched without a mutex held.
#pragma once

#include "mssql/DatabaseClient.h"

#include <cstddef>
#include <mutex>
#include <string>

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

    // Measures both queues and runs Mode_A, Mode_B or Mode_C (or nothing).
    static void Round(bool saveData, const std::string& directory, const std::string& key, MoverQueues queues);

    static void Mode_A(bool saveData, const std::string& directory, const std::string& key, MoverQueues queues,
                       std::size_t n);
    static void Mode_B(bool saveData, const std::string& directory, const std::string& key, MoverQueues queues,
                       std::size_t n);
    static void Mode_C(bool saveData, const std::string& directory, const std::string& key, MoverQueues queues,
                       std::size_t n);

    // Whether the store on the SD card can be read now (mounting the card
    // when needed): what it holds is fed back however full the card is.
    static bool StoreReady(bool saveData);
    // Whether the store on the SD card takes new rows now: ready and at
    // most 80 % used.
    static bool CreateLogFile(bool saveData);
    // The use percentage in the fifth column of df's line for the device; 0 when unreadable.
    static int UsePercentFromDf(const std::string& dfOutput);

    static std::string GetFirstFileName(const std::string& directory, const std::string& key);
    static std::string GetFinalFileName(const std::string& directory, const std::string& key);
    static bool RecordWriteFile(const std::string& path, const RowGroupQueue& rowGroups);
    // Takes up to kLinesPerRead lines from the front of a spill file: the
    // file then holds only the rest (removed when nothing is left). Nothing
    // is taken when the rest cannot be kept safely, so no row is lost or
    // taken twice.
    static RowGroupQueue ReadFileToDeque(const std::string& path);
    // Leaves `rest` in the file at `path` (through a temporary file, so a
    // power cut keeps either the old or the new content); removes the file
    // when `rest` is empty. False when that failed.
    static bool FileSynchronization(const std::string& path, const std::string& rest);
    static void DequeContinueTransmission(RowGroupQueue& target, RowGroupQueue& source, std::size_t limit);

    // One spill-file line of a row group and back. Fields are joined by ","; a
    // backslash, comma, CR or LF inside a field is escaped with a backslash,
    // so plain fields read as written. A line that does not decode to whole
    // variables (a multiple of seven fields) gives an empty row group.
    static std::string EncodeLine(const RowList& rowGroup);
    static RowList DecodeLine(const std::string& line);

private:
    static void readBack(const std::string& path, MoverQueues queues, std::size_t n);
    static void directMove(MoverQueues queues, std::size_t n);
    static bool spillIncoming(const std::string& path, MoverQueues queues);
};

}  // namespace mssql
