// Helpers shared by the tag store's tests: a driver item that records what
// it is asked to write, an empty registry per test, and value comparison by
// holder type and value.
#pragma once

#include "tagstore/TagStore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <typeinfo>

namespace tagstore_test {

// Accepts or refuses every write and remembers the last one.
class TestItem : public IOEvent {
public:
    explicit TestItem(bool accept = true) : accept(accept) {}

    bool read(Poco::Dynamic::Var& value) override
    {
        value = last;
        return true;
    }
    bool write(const Poco::Dynamic::Var& value) override
    {
        ++writes;
        if (accept)
            last = value;
        return accept;
    }

    bool accept;
    int writes = 0;
    Poco::Dynamic::Var last;
};

// Every test starts and ends with an empty registry.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { removeAllVariable(); }
    void TearDown() override { removeAllVariable(); }
};

inline std::string describe(const Poco::Dynamic::Var& v)
{
    if (v.isEmpty())
        return "<empty>";
    return std::string(v.type().name()) + " " + v.convert<std::string>();
}

// The same holder type and the same value; floating-point values compare
// bit for bit, so NaN equals NaN and the last bit counts.
inline ::testing::AssertionResult sameValue(const Poco::Dynamic::Var& actual, const Poco::Dynamic::Var& expected)
{
    bool equal = false;
    if (actual.isEmpty() || expected.isEmpty()) {
        equal = actual.isEmpty() && expected.isEmpty();
    } else if (actual.type() != expected.type()) {
        equal = false;
    } else if (actual.type() == typeid(float)) {
        const float a = actual.extract<float>(), b = expected.extract<float>();
        equal = (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
    } else if (actual.type() == typeid(double)) {
        const double a = actual.extract<double>(), b = expected.extract<double>();
        equal = (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
    } else {
        equal = actual.convert<std::string>() == expected.convert<std::string>();
    }
    if (equal)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << describe(actual) << ", expected " << describe(expected);
}

}  // namespace tagstore_test
