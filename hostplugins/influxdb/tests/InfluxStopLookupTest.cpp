// A stop while the server's host name is still being looked up: the name
// server takes the question and never answers.
#include "influxdb/InfluxTransport.h"

#include "testsupport/SilentNameServer.h"

#include <gtest/gtest.h>

// The request ends within a moment of the stop, not after the resolver's
// time-outs (5 s a try here; the request used to wait them all out).
TEST(InfluxTransport, StopEndsARequestWhoseHostNameIsStillLookedUp)
{
    testsupport::SilentNameServer nameServer;
    if (!nameServer.up())
        return;
    InfluxTransport transport("plant-db.example.test", "8086", "token", false);
    InfluxTransport::SendResult result = InfluxTransport::SendResult::Success;
    testsupport::expectStopEndsCall([&] { result = transport.send("org", "bucket", "m v=1 1\n"); },
                                    [&] { transport.stop(); });
    EXPECT_NE(result, InfluxTransport::SendResult::Success);
}
