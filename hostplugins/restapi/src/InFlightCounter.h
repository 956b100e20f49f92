// Counts the requests of one method that are being served and admits a new
// one only below a limit. The test and the raise are one step under the
// counter's mutex, and so is the lowering when the request leaves.
#pragma once

#include <mutex>

class InFlightCounter {
public:
    explicit InFlightCounter(int maxInFlight) : maxInFlight_(maxInFlight) {}

    // One admission attempt; an admitted request counts until the
    // Admission is destroyed, however the request leaves.
    class Admission {
    public:
        explicit Admission(InFlightCounter& counter);
        ~Admission();
        Admission(const Admission&) = delete;
        Admission& operator=(const Admission&) = delete;

        bool admitted() const { return admitted_; }

    private:
        InFlightCounter& counter_;
        bool admitted_;
    };

    int inFlight() const;

private:
    const int maxInFlight_;
    mutable std::mutex mutex_;
    int count_ = 0;
};
