// Helpers of the MQTT service tests: a variable that answers scripted
// readings (one per scan) and records writes, a recorder standing in for a
// task's publish function, and received messages built in memory.
#pragma once

#include "tagstore/TagStore.h"

#include <mosquitto.h>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mqtt_service_test {

// getValue hands out the scripted readings in order and then repeats the
// last one; writeItem records the value (and refuses it when read-only).
class ScriptedVariable : public AbstractVariable {
public:
    using Reading = std::pair<Poco::Dynamic::Var, unsigned short>;

    ScriptedVariable(_VAR_TYPE type, std::vector<Reading> readings, _Data_ACCESS access = 2)
        : type_(type), access_(access), readings_(readings.begin(), readings.end())
    {
    }

    void setValue(Poco::Dynamic::Var& value, unsigned short& quality) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readings_ = {{value, quality}};
    }
    void getValue(Poco::Dynamic::Var& value, unsigned short& quality) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++reads_;
        if (readings_.empty())
            return;
        value = readings_.front().first;
        quality = readings_.front().second;
        if (readings_.size() > 1)
            readings_.pop_front();
    }
    bool readItem(Poco::Dynamic::Var&) override { return false; }
    bool writeItem(Poco::Dynamic::Var value) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (access_ == 0)
            return false;
        writes_.push_back(value);
        return true;
    }
    void adpaterIOEvent(IOEvent*) override {}
    _VAR_TYPE getDataType() override { return type_; }
    _Data_ACCESS getAccess() override { return access_; }

    int reads()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }
    std::vector<Poco::Dynamic::Var> writes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    // True when every scripted reading has been handed out.
    bool exhausted()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return readings_.size() <= 1 && reads_ > 0;
    }

private:
    _VAR_TYPE type_;
    _Data_ACCESS access_;
    std::mutex mutex_;
    std::deque<Reading> readings_;
    int reads_ = 0;
    std::vector<Poco::Dynamic::Var> writes_;
};

// Records every payload handed to a publish function.
class PublishRecorder {
public:
    std::function<int(int*, int, const char*)> function()
    {
        return [this](int*, int length, const char* payload) {
            std::lock_guard<std::mutex> lock(mutex_);
            payloads_.emplace_back(payload, static_cast<size_t>(length));
            return 0;
        };
    }
    std::vector<std::string> payloads()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return payloads_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return payloads_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> payloads_;
};

// A received message as the MQTT library hands it to the callbacks.
class Message {
public:
    Message(std::string topic, std::string payload) : topic_(std::move(topic)), payload_(std::move(payload))
    {
        message_.topic = topic_.data();
        message_.payload = payload_.empty() ? nullptr : payload_.data();
        message_.payloadlen = static_cast<int>(payload_.size());
    }
    const mosquitto_message* get() const { return &message_; }

private:
    std::string topic_;
    std::string payload_;
    mosquitto_message message_{};
};

// Each test starts and ends with an empty registry.
class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override { removeAllVariable(); }
    void TearDown() override { removeAllVariable(); }

    // Registers a memory-only variable and returns it.
    AbstractVariable* addVirtual(const char* name, unsigned short type, const char* initial, unsigned short access = 2)
    {
        AbstractVariable* v = CreateVariable(1, type, access, initial);
        EXPECT_TRUE(addVariable(v, name));
        return v;
    }
};

inline Poco::Dynamic::Var valueOf(AbstractVariable* variable)
{
    Poco::Dynamic::Var value;
    unsigned short quality = 0;
    variable->getValue(value, quality);
    return value;
}

}  // namespace mqtt_service_test
