// Lets one user of the library (a plug-in, an exporter's client) cut its
// own calls short at its stop, leaving the calls of the other users of the
// process alone: they all share the library's one bus connection.
//
// A thread's calls belong to the canceller of the innermost CallCanceller::
// Scope it holds; calls outside any scope cannot be cut short and end at
// the library's usual time limit.
#pragma once

#include "ZQ_API_CPP.h"

struct _GCancellable;

namespace zq_api {

class ZQ_API_EXPORT CallCanceller {
public:
    CallCanceller();
    ~CallCanceller();
    CallCanceller(const CallCanceller&) = delete;
    CallCanceller& operator=(const CallCanceller&) = delete;

    // Ends this canceller's calls in flight at once, and fails its later
    // calls at once without asking the runtime, until rearm(). A call cut
    // short fails (result 1) like a call the runtime does not answer; a
    // write cut short may still reach the runtime.
    void cancel();
    // Lets this canceller's calls run again; only while none is in flight
    // (before its user's threads start).
    void rearm();

    // Places the calls of the constructing thread under `canceller` until
    // the scope ends; the canceller must outlive the scope.
    class ZQ_API_EXPORT Scope {
    public:
        explicit Scope(CallCanceller& canceller);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        _GCancellable* previous_;
    };

private:
    _GCancellable* cancellable_;
};

}  // namespace zq_api
