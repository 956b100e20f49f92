// A stop while the server's host name is still being looked up: the name
// server takes the question and never answers.
#include "ferrun/MySQL_Client.h"

#include "testsupport/SilentNameServer.h"

#include <gtest/gtest.h>

// The connect ends within a moment of the stop, not after the resolver's
// time-outs (5 s a try here; the client library looks the name up before it
// gives the client anything to wait on, and asks again while the name
// server fails for its connect time-out of 10 s, so the stop used to wait
// for about 20 s).
TEST(ExporterClientLookup, StopEndsAConnectWhoseHostNameIsStillLookedUp)
{
    testsupport::SilentNameServer nameServer;
    if (!nameServer.up())
        return;
    MySQL_Client client;
    bool connected = true;
    testsupport::expectStopEndsCall([&] { connected = client.ConnectDatabase("plant-db.example.test", "u", "p", 3306); },
                                    [&] { client.Stop(); });
    EXPECT_FALSE(connected);
}
