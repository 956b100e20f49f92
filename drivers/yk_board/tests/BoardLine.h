// A board on a serial line: pymodbus's RTU slave 1 on one end of a pty
// pair, a board connection on the other; the channel-type tables cleared.
#pragma once

#include "ykboard/YKGroup.h"
#include "testsupport/ModbusSimulator.h"
#include "testsupport/PtyPair.h"
#include "tagstore/TagStore.h"

#include <gtest/gtest.h>

#include <memory>

class BoardLine : public ::testing::Test {
protected:
    using Table = testsupport::ModbusSimulator::Table;

    void SetUp() override
    {
        removeAllVariable();
        for (unsigned channel = 0; channel < kAnalogueChannels; ++channel) {
            AI_Type[channel] = 0;
            AO_Type[channel] = 0;
        }
    }
    void TearDown() override { removeAllVariable(); }

    int requests(int functionCode) { return simulator_.requestCount(1, functionCode); }

    testsupport::PtyPair pty_;
    testsupport::ModbusSimulator simulator_{pty_.second(), testsupport::ModbusSimulator::Framing::Rtu, {1}};
    std::shared_ptr<YKBaseConnecter> connection_ =
        std::make_shared<YKRTUConnecter>(pty_.first().c_str(), 9600, 'N', 8, 1);
};
