// The plug-in's worker: gives the support library's file watcher the
// calling thread. Which files are watched and what a change leads to are
// the watcher's.
#pragma once

class Kestrin {
public:
    // Watches until the watcher returns by itself.
    void Run();
};
