// A register-group fixture: a pymodbus TCP simulator, a connection open to
// it, and items bound to variables of the tag store.
#pragma once

#include "ModbusTestSupport.h"
#include "modbuscommon/MBGroup.h"
#include "plugin_abi/DriverFrame.h"
#include "testsupport/ModbusSimulator.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

class GroupFixture : public ::testing::Test {
protected:
    using Table = testsupport::ModbusSimulator::Table;

    void SetUp() override
    {
        removeAllVariable();
        connection_ = std::make_shared<MBTCPConnecter>("127.0.0.1", simulator_.port());
        Poco::FastMutex::ScopedLock lock(connection_->mutex());
        ASSERT_TRUE(connection_->connect());
    }

    void TearDown() override { removeAllVariable(); }

    // A new item bound to a new variable `name` of the item's type.
    MBItem* item(const std::string& name, int address, _VAR_TYPE type, bool swap = false)
    {
        items_.push_back(std::make_unique<MBItem>(address, type, swap));
        mbtest::addVariable(name, type);
        driverframe::bindItem(items_.back().get(), name.c_str());
        return items_.back().get();
    }

    template <class Group>
    std::unique_ptr<Group> group(std::vector<MBItem*> items, unsigned char slave = 1, unsigned timeoutMs = 2000)
    {
        auto g = std::make_unique<Group>(connection_, slave, timeoutMs);
        for (MBItem* i : items)
            g->addItem(i);
        g->setCommand();
        return g;
    }

    bool linkOpen()
    {
        Poco::FastMutex::ScopedLock lock(connection_->mutex());
        return connection_->isConnect();
    }

    testsupport::ModbusSimulator simulator_;
    std::shared_ptr<MBTCPConnecter> connection_;
    std::vector<std::unique_ptr<MBItem>> items_;
};
