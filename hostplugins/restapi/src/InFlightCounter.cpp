/*
 * Keeps a shared count of the requests being served: the constructor takes a place if one is free
 * and the destructor returns it, so the counter must outlive its Admissions.
 */
#include "InFlightCounter.h"

InFlightCounter::Admission::Admission(InFlightCounter& counter) : counter_(counter)
{
    std::lock_guard<std::mutex> lock(counter_.mutex_);
    admitted_ = counter_.count_ < counter_.maxInFlight_;
    if (admitted_)
        ++counter_.count_;
}

InFlightCounter::Admission::~Admission()
{
    if (!admitted_)
        return;
    std::lock_guard<std::mutex> lock(counter_.mutex_);
    --counter_.count_;
}

int InFlightCounter::inFlight() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}
