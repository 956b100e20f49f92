// The bound on what waits for the broker: message and byte limits, room
// given back when a message is taken (also when the library reports it
// before the publisher has recorded it) and when the connection is lost,
// and one report per refusal period, however the backlog hovers.
#include "mqttdriver/MQTTSendBacklog.h"

#include <gtest/gtest.h>

namespace {

using Room = MQTTSendBacklog::Room;

TEST(SendBacklog, BoundsMessagesAndBytesAndFreesWhatIsTaken)
{
    MQTTSendBacklog backlog;
    for (int mid = 1; mid <= int(MQTTSendBacklog::kMaxMessages); ++mid) {
        ASSERT_EQ(Room::Reserved, backlog.reserve(10)) << mid;
        backlog.handed(mid, 10);
    }
    EXPECT_NE(Room::Reserved, backlog.reserve(10));
    backlog.taken(1);
    EXPECT_EQ(Room::Reserved, backlog.reserve(10));
    EXPECT_NE(Room::Reserved, backlog.reserve(10));
    backlog.clear();

    // One message larger than the byte bound still goes out alone.
    EXPECT_EQ(Room::Reserved, backlog.reserve(MQTTSendBacklog::kMaxBytes * 2));
    EXPECT_NE(Room::Reserved, backlog.reserve(1));
    backlog.release(MQTTSendBacklog::kMaxBytes * 2);
    EXPECT_EQ(Room::Reserved, backlog.reserve(MQTTSendBacklog::kMaxBytes / 2));
    backlog.handed(7, MQTTSendBacklog::kMaxBytes / 2);
    EXPECT_NE(Room::Reserved, backlog.reserve(MQTTSendBacklog::kMaxBytes / 2));
    backlog.taken(7);
    EXPECT_EQ(Room::Reserved, backlog.reserve(MQTTSendBacklog::kMaxBytes / 2));
}

TEST(SendBacklog, MessageTakenBeforeItWasRecordedFreesItsRoom)
{
    MQTTSendBacklog backlog;
    for (int round = 0; round < 3; ++round) {
        for (int mid = 1; mid <= int(MQTTSendBacklog::kMaxMessages); ++mid) {
            ASSERT_EQ(Room::Reserved, backlog.reserve(1)) << round << " " << mid;
            backlog.taken(mid);  // the network thread was quicker
            backlog.handed(mid, 1);
        }
    }
}

TEST(SendBacklog, RefusalIsReportedOncePerPeriod)
{
    MQTTSendBacklog backlog;
    const int max = int(MQTTSendBacklog::kMaxMessages);
    for (int mid = 1; mid <= max; ++mid) {
        backlog.reserve(1);
        backlog.handed(mid, 1);
    }
    EXPECT_EQ(backlog.reserve(1), Room::FirstRefused);
    EXPECT_EQ(backlog.reserve(1), Room::Refused);
    // Hovering at the bound: one taken, one more admitted, refused again.
    for (int mid = 1; mid <= 100; ++mid) {
        backlog.taken(mid);
        ASSERT_EQ(backlog.reserve(1), Room::Reserved);
        backlog.handed(max + mid, 1);
        ASSERT_EQ(backlog.reserve(1), Room::Refused) << mid;
    }
    // Drained to half: the next refusal is a new period.
    for (int mid = 101; mid <= max / 2 + 100; ++mid)
        backlog.taken(mid);
    for (int mid = 0; mid < max / 2; ++mid)
        ASSERT_EQ(backlog.reserve(1), Room::Reserved);
    EXPECT_EQ(backlog.reserve(1), Room::FirstRefused);
    backlog.clear();
    EXPECT_EQ(backlog.reserve(1), Room::Reserved);
}

}  // namespace
