// A polling task at PollingRate 0 with one holding-register group (slave 1,
// register 0, DataType 5) on a given connection, its item bound to a new
// variable, and the failure reports of the connection kept for the test;
// and the checks of the reports of a link dropped again and again.
#pragma once

#include "ModbusTestSupport.h"
#include "modbuscommon/MBBaseTask.h"
#include "plugin_abi/DriverFrame.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mbtest {

class PolledTask {
public:
    PolledTask(std::shared_ptr<MBBaseConnecter> connection, const std::string& variable, unsigned responseTimeoutMs)
        : variable_(variable), task_(1, connection, 0)
    {
        addVariable(variable_, 5);
        driverframe::bindItem(&item_, variable_.c_str());
        connection->setMessageFunction([this](const char* text) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.emplace_back(text);
        });
        auto* group = new MBHolding_Registers(connection, 1, responseTimeoutMs);
        group->addItem(&item_);
        group->setCommand();
        task_.addGroup(group);
    }

    void run() { task_.run(); }
    void stop() { task_.stop(); }
    unsigned short quality() const { return mbtest::quality(variable_); }
    std::vector<std::string> messages() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    const std::string variable_;
    MBItem item_{0, 5, false};
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    MBBaseTask task_;  // last: stopped and gone before the rest
};

// `messages` of a link `name` dropped for `error` again and again for
// about three seconds: the drop told at once, then at most once a second.
inline void expectDropReports(const std::vector<std::string>& messages, const std::string& name, int error)
{
    EXPECT_GE(messages.size(), 1u);
    EXPECT_LE(messages.size(), 4u);
    for (const std::string& message : messages)
        EXPECT_EQ(message, name + " Connection dropped: " + modbus_strerror(error) + "\n");
}

// `messages` once the device answered again: the drops told, then one
// line telling how many were held back (at least `atLeast`).
inline void expectHeldBackDropsTold(const std::vector<std::string>& messages, const std::string& name,
                                    unsigned atLeast)
{
    ASSERT_GE(messages.size(), 2u);
    for (size_t i = 0; i + 1 < messages.size(); ++i)
        EXPECT_EQ(messages[i].rfind(name + " Connection dropped: ", 0), 0u) << messages[i];
    unsigned heldBack = 0;
    ASSERT_EQ(std::sscanf(messages.back().c_str(), (name + " Connection dropped %u more times, not reported").c_str(),
                          &heldBack),
              1)
        << messages.back();
    EXPECT_GE(heldBack, atLeast);
}

}  // namespace mbtest
