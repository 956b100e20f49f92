// A stop while the server's host name is still being looked up: the name
// server takes the question and never answers.
#include "ferrun/MySQL_Client.h"
#include "ferrun/ZQ_7400.h"

#include "testsupport/SilentNameServer.h"

#include <gtest/gtest.h>

// The exporter's connect ends within a moment of the stop, not after the
// resolver's time-outs (5 s a try here; the client library looks the name
// up before it gives the client anything to wait on, and asks again while
// the name server fails for its connect time-out of 10 s, so the stop used
// to wait for about 20 s). The connect given up is no failure of the
// server: nothing is reported for it.
TEST(FerrunStopLookup, StopEndsAConnectWhoseHostNameIsStillLookedUp)
{
    testsupport::SilentNameServer nameServer;
    if (!nameServer.up())
        return;
    const nlohmann::json settings = {
        {"1", {{"IP", "plant-db.example.test"}, {"Port", "3306"}, {"Account", "u"}, {"Password", "p"}}}};
    DbConnDiag diagnostics("mysql", {}, false, "", false);
    MySQL_Client client;
    ferrun::ZQ_7400 exporter;
    bool connected = true;
    testsupport::expectStopEndsCall(
        [&] { connected = exporter.ConnectToDatabase(&client, settings, "1", diagnostics.For(1)); },
        [&] { client.Stop(); });
    EXPECT_FALSE(connected);
    for (const int category : {DbConnDiag::kConnect, DbConnDiag::kAuthentication, DbConnDiag::kOther, DbConnDiag::kTls}) {
        DbConnDiag::Entry entry;
        EXPECT_FALSE(diagnostics.last(1, category, entry)) << "category " << category << ": " << entry.message;
    }
}
