// A stop while the server's host name is still being looked up: the name
// server takes the question and never answers.
#include "postgresql/PostgreSQLClient.h"

#include "testsupport/SilentNameServer.h"

#include <gtest/gtest.h>

using namespace gandry;

// The connect ends within a moment of the stop, not after the resolver's
// time-outs (5 s a try here; libpq looks the name up before it gives the
// client anything to wait on, so the stop used to wait them all out).
TEST(PostgreSQLClientLookup, StopEndsAConnectWhoseHostNameIsStillLookedUp)
{
    testsupport::SilentNameServer nameServer;
    if (!nameServer.up())
        return;
    DbConnDiag diagnostics("postgresql", {}, false, "", false);
    PostgreSQLClient client(diagnostics.For(1));
    client.Configure("plant-db.example.test", "5432", "postgres", "secret", "plant", "t");
    bool connected = true;
    testsupport::expectStopEndsCall([&] { connected = client.Connect(); }, [&] { client.Stop(); });
    EXPECT_FALSE(connected);
}
