/*
 * Starts a program with posix_spawnp, optionally reads its standard output through a pipe, and
 * waits for it. The file actions prepared first decide where the child's output goes and in which
 * folder it runs. Data then flows through drain until the pipe ends or the limit is passed, and
 * the child is reaped in both cases before the status is turned into the result.
 */
#include "Programs.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace agent {

namespace {

// posix_spawn file actions released on every path.
class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Reads the pipe to its end into `out` (when set); false (reading stopped)
// once more than `limit` bytes came.
bool drain(int fd, std::string* out, uint64_t limit)
{
    uint64_t total = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            total += static_cast<uint64_t>(n);
            // Tested before the append, so `out` never holds more than `limit` bytes. With a limit
            // of 100000 and two full reads, the second makes 131072 and is dropped, leaving 65536.
            if (total > limit)
                break;
            if (out != nullptr)
                out->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return total <= limit;
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, const RunOptions& options)
{
    if (argv.empty())
        return -1;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    FileActions actions;
    int pipeFds[2] = {-1, -1};
    if (options.capturedOutput != nullptr || options.outputLimit != UINT64_MAX) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return -1;
        ::posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], STDOUT_FILENO);
    } else if (options.discardOutput) {
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (options.discardOutput)
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (!options.workingDirectory.empty())
        ::posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory.c_str());

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    // The parent's copy of the write end must go before draining, otherwise read would never
    // report the end of the pipe.
    if (pipeFds[1] >= 0)
        ::close(pipeFds[1]);
    if (spawned != 0) {
        if (pipeFds[0] >= 0)
            ::close(pipeFds[0]);
        return -1;
    }
    bool withinLimit = true;
    if (pipeFds[0] >= 0) {
        if (options.capturedOutput != nullptr)
            options.capturedOutput->clear();
        withinLimit = drain(pipeFds[0], options.capturedOutput, options.outputLimit);
        // A program still writing would not end by itself, so it is killed here and the waitpid
        // below can return.
        if (!withinLimit)
            ::kill(pid, SIGKILL);
        ::close(pipeFds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // An exit status of 0 from a program that passed its limit still gives -1.
    return withinLimit && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace agent
