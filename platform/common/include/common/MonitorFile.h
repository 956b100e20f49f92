// The file watcher: reports changes to the files of the plug-in host's
// configuration folder "/app/Web/public/File" (looked up through
// platform::hostPath) and every folder below it on standard error, one line
// per written, created, moved or deleted file or folder:
//   [MonitorFile] <event> <path relative to the folder>
// where <event> is "modified", "created", "deleted" or "moved"; in the path
// a backslash is doubled and control characters are written as \n, \r, \t
// or \xHH. Every folder is watched however it arrived (created, renamed,
// moved in with its sub-folders); what a new folder already held when its
// watch was added is reported as created, as is the content of a folder
// moved in from outside.
#pragma once

#include "common/Export.h"

#include <string>

class COMMON_API MonitorFile {
public:
    MonitorFile();
    ~MonitorFile();
    MonitorFile(const MonitorFile&) = delete;
    MonitorFile& operator=(const MonitorFile&) = delete;

    // Watches on the calling thread until Stop is called or the folder can
    // no longer be watched (it is missing or removed); then returns.
    void MonitorModifyFile();
    // Ends MonitorModifyFile; any thread.
    void Stop();

private:
    int inotify_ = -1;
    int wake_ = -1;  // eventfd written by Stop
};
