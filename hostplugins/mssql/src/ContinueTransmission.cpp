#include "mssql/ContinueTransmission.h"

#include "platform/HostPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace mssql {

namespace {

constexpr std::size_t kFields = 7;
constexpr std::size_t kWriteBuffer = 6000;
constexpr int kFullPercent = 80;
constexpr std::size_t kTailBlock = 4096;  // read backwards in blocks looking for a torn tail

// Runs argv (no shell) and returns its exit status, -1 when it could not run.
int runProgram(const std::vector<std::string>& argv, std::string* output) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return -1;
    }
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (output) output->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool makeDirectories(const std::string& path) {
    for (std::size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return exists(path);
}

// The SD card's device (resolved with platform::hostPath).
std::string cardDevice() {
    return platform::hostPath(exists(platform::hostPath("/dev/ubi0")) ? "/dev/mmcblk0p1" : "/dev/mmcblk1p1");
}

// Cuts a line torn by a power cut (the bytes after the file's last
// newline) off the file at `path`, so the next line appended does not run
// on from it. True when the file now ends with a whole line, is empty or
// is missing.
bool cutTornTail(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    const off_t end = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    off_t whole = end < 0 ? -1 : 0;  // the length up to the last newline
    char block[kTailBlock];
    for (off_t searched = end; searched > 0;) {
        const off_t from = std::max<off_t>(0, searched - static_cast<off_t>(sizeof block));
        const ssize_t n = ::pread(fd, block, static_cast<std::size_t>(searched - from), from);
        if (n != searched - from) {
            whole = -1;
            break;
        }
        if (const void* newline = ::memrchr(block, '\n', static_cast<std::size_t>(n))) {
            whole = from + (static_cast<const char*>(newline) - block) + 1;
            break;
        }
        searched = from;
    }
    const bool cut = whole >= 0 && (whole == end || ::ftruncate(fd, whole) == 0);
    return ::close(fd) == 0 && cut;
}

void pause() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

std::size_t sendingSize(MoverQueues q) {
    std::lock_guard<std::mutex> lock(q.sendingMutex);
    return q.sending.size();
}

}  // namespace

std::string ContinueTransmission::EncodeLine(const RowList& rowGroup) {
    std::string line;
    for (std::size_t i = 0; i < rowGroup.size(); ++i) {
        if (i) line += ',';
        for (char c : rowGroup[i]) {
            switch (c) {
                case '\\': line += "\\\\"; break;
                case ',': line += "\\,"; break;
                case '\n': line += "\\n"; break;
                case '\r': line += "\\r"; break;
                default: line += c;
            }
        }
    }
    return line;
}

RowList ContinueTransmission::DecodeLine(const std::string& line) {
    RowList fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ',') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            fields.back() += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            fields.back() += c;
        }
    }
    if (fields.size() % kFields != 0) return {};
    return fields;
}

int ContinueTransmission::UsePercentFromDf(const std::string& dfOutput) {
    std::istringstream lines(dfOutput);
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    std::istringstream words(last);
    std::string word;
    for (int column = 0; column < 5 && words >> word; ++column) {
    }
    try {
        return std::stoi(word);  // "81%" reads as 81; a header or nothing reads as 0
    } catch (const std::exception&) {
        return 0;
    }
}

bool ContinueTransmission::StoreReady(bool saveData) {
    if (!saveData) return false;
    const std::string devicePath = cardDevice();
    if (!exists(devicePath)) return false;
    bool mounted = false;
    std::ifstream mounts(platform::hostPath("/proc/mounts"));
    for (std::string line; !mounted && std::getline(mounts, line);) mounted = line.find("/mnt/SD") != std::string::npos;
    if (!mounted && runProgram({"mount", devicePath, platform::hostPath("/mnt/SD")}, nullptr) != 0) return false;
    return makeDirectories(platform::hostPath("/mnt/SD/mssql"));
}

bool ContinueTransmission::CreateLogFile(bool saveData) {
    if (!StoreReady(saveData)) return false;
    std::string output;
    if (runProgram({"df", "-P", cardDevice()}, &output) < 0) return false;
    return UsePercentFromDf(output) <= kFullPercent;
}

std::vector<unsigned long long> ContinueTransmission::SpillNumbers(const std::string& directory,
                                                                   const std::string& key) {
    std::vector<unsigned long long> numbers;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return numbers;
    const std::string prefix = key + ".";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        numbers.push_back(std::stoull(digits));
    }
    ::closedir(dir);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::string ContinueTransmission::SpillPath(const std::string& directory, const std::string& key,
                                            unsigned long long n) {
    return directory + "/" + key + "." + std::to_string(n);
}

std::string ContinueTransmission::GetFirstFileName(const std::string& directory, const std::string& key) {
    const auto numbers = SpillNumbers(directory, key);
    if (numbers.empty()) return "";
    return SpillPath(directory, key, numbers.front());
}

std::string ContinueTransmission::GetFinalFileName(const std::string& directory, const std::string& key) {
    const auto numbers = SpillNumbers(directory, key);
    if (numbers.empty()) return SpillPath(directory, key, 1);
    const auto newest = numbers.back();
    struct stat st {};
    const std::string path = SpillPath(directory, key, newest);
    if (::stat(path.c_str(), &st) != 0 || st.st_size <= kMaxFileBytes) return path;
    // A full file is not appended to again: a line torn at its end is cut
    // now, or the read-back would wait on it for good.
    cutTornTail(path);
    return SpillPath(directory, key, newest + 1);
}

bool ContinueTransmission::RecordWriteFile(const std::string& path, const RowGroupQueue& rowGroups) {
    if (rowGroups.empty()) return true;
    // The torn row was never whole; the rows appended now must not be lost with it.
    if (!cutTornTail(path)) return false;
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    std::ofstream file(path, std::ios::app | std::ios::binary);
    if (!file) return false;
    std::string buffer;
    for (const auto& group : rowGroups) {
        buffer += EncodeLine(group);
        buffer += '\n';
        if (buffer.size() > kWriteBuffer) {
            file << buffer;
            buffer.clear();
        }
    }
    file << buffer;
    file.close();
    if (!file.fail()) return true;
    // The card filled part way: cut what got in, so no line is left torn
    // (the next append would run on from it) and none is kept twice.
    [[maybe_unused]] const int undone = existed ? ::truncate(path.c_str(), before.st_size) : ::unlink(path.c_str());
    return false;
}

void ContinueTransmission::DequeContinueTransmission(RowGroupQueue& target, RowGroupQueue& source, std::size_t limit) {
    while (target.size() < limit && !source.empty()) {
        target.push_back(std::move(source.front()));
        source.pop_front();
    }
}

void ContinueTransmission::directMove(SpillReadBack& store, MoverQueues q, std::size_t n) {
    std::lock_guard<std::mutex> sendingLock(q.sendingMutex);
    std::lock_guard<std::mutex> incomingLock(q.incomingMutex);
    const std::size_t before = q.sending.size();
    DequeContinueTransmission(q.sending, q.incoming, n);
    store.appended(q.sending.size() - before);
}

bool ContinueTransmission::readBack(SpillReadBack& store, MoverQueues q, std::size_t n) {
    bool read = false;
    for (std::size_t c = 0; c <= 4; ++c) {
        const std::size_t sending = sendingSize(q);
        store.commit(sending);
        if (sending < n) {
            if (!store.readInto(q.sending, q.sendingMutex)) return read;
            read = true;
            c = 0;
        }
        pause();
    }
    return read;
}

bool ContinueTransmission::spillIncoming(SpillReadBack& store, MoverQueues q) {
    RowGroupQueue taken;
    {
        std::lock_guard<std::mutex> lock(q.incomingMutex);
        taken.swap(q.incoming);
    }
    if (RecordWriteFile(GetFinalFileName(store.directory(), store.key()), taken)) {
        // While the card has room: the read-back's mark then needs none later.
        store.prepare();
        return true;
    }
    // The card refused the rows: keep them, oldest first, in front of newer ones.
    std::lock_guard<std::mutex> lock(q.incomingMutex);
    q.incoming.insert(q.incoming.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    return false;
}

void ContinueTransmission::Mode_A(bool saveData, SpillReadBack& store, MoverQueues q, std::size_t n) {
    if (!(StoreReady(saveData) && store.unread() && readBack(store, q, n))) directMove(store, q, n);
}

void ContinueTransmission::Mode_B(bool saveData, SpillReadBack& store, MoverQueues q, std::size_t n) {
    const bool stored = StoreReady(saveData) && store.unread();
    // Newer rows go behind the stored ones, on the card while it has room,
    // else they wait in RAM.
    if (stored && CreateLogFile(saveData)) spillIncoming(store, q);
    if (!(stored && readBack(store, q, n))) directMove(store, q, n);
}

void ContinueTransmission::Mode_C(bool saveData, SpillReadBack& store, MoverQueues q, std::size_t n) {
    if (CreateLogFile(saveData) && spillIncoming(store, q)) return;
    // A card without room keeps what it holds; newer rows wait in RAM (the
    // producer bounds it) until it has room again. Without a card only the
    // newest few are kept.
    if (StoreReady(saveData)) return;
    std::lock_guard<std::mutex> lock(q.incomingMutex);
    while (q.incoming.size() > n) q.incoming.pop_front();
}

void ContinueTransmission::Round(bool saveData, SpillReadBack& store, MoverQueues q) {
    std::size_t sending = 0, incoming = 0;
    {
        std::lock_guard<std::mutex> sendingLock(q.sendingMutex);
        std::lock_guard<std::mutex> incomingLock(q.incomingMutex);
        sending = q.sending.size();
        incoming = q.incoming.size();
    }
    store.commit(sending);
    if (sending < kThreshold && incoming < kThreshold)
        Mode_A(saveData, store, q, kThreshold);
    else if (sending < kThreshold)
        Mode_B(saveData, store, q, kThreshold);
    else if (incoming >= kThreshold)
        Mode_C(saveData, store, q, kThreshold);
}

}  // namespace mssql
