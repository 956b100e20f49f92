// The bound on what waits for the broker: message and byte limits, room
// given back when a message is taken (also when the library reports it
// before the publisher has recorded it) and when the connection is lost.
#include "mqttdriver/MQTTSendBacklog.h"

#include <gtest/gtest.h>

namespace {

TEST(SendBacklog, BoundsMessagesAndBytesAndFreesWhatIsTaken)
{
    MQTTSendBacklog backlog;
    for (int mid = 1; mid <= int(MQTTSendBacklog::kMaxMessages); ++mid) {
        ASSERT_TRUE(backlog.reserve(10)) << mid;
        backlog.handed(mid, 10);
    }
    EXPECT_FALSE(backlog.reserve(10));
    backlog.taken(1);
    EXPECT_TRUE(backlog.reserve(10));
    EXPECT_FALSE(backlog.reserve(10));
    backlog.clear();

    // One message larger than the byte bound still goes out alone.
    EXPECT_TRUE(backlog.reserve(MQTTSendBacklog::kMaxBytes * 2));
    EXPECT_FALSE(backlog.reserve(1));
    backlog.release(MQTTSendBacklog::kMaxBytes * 2);
    EXPECT_TRUE(backlog.reserve(MQTTSendBacklog::kMaxBytes / 2));
    backlog.handed(7, MQTTSendBacklog::kMaxBytes / 2);
    EXPECT_FALSE(backlog.reserve(MQTTSendBacklog::kMaxBytes / 2));
    backlog.taken(7);
    EXPECT_TRUE(backlog.reserve(MQTTSendBacklog::kMaxBytes / 2));
}

TEST(SendBacklog, MessageTakenBeforeItWasRecordedFreesItsRoom)
{
    MQTTSendBacklog backlog;
    for (int round = 0; round < 3; ++round) {
        for (int mid = 1; mid <= int(MQTTSendBacklog::kMaxMessages); ++mid) {
            ASSERT_TRUE(backlog.reserve(1)) << round << " " << mid;
            backlog.taken(mid);  // the network thread was quicker
            backlog.handed(mid, 1);
        }
    }
}

}  // namespace
