// Host names the exporter's client looks up itself: a stop while the name
// server takes the question and never answers, and names of the hosts file.
#include "ferrun/MySQL_Client.h"
#include "ferrun/ZQ_7400.h"

#include "testsupport/MariaDbServer.h"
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

// A name is connected as the client library connected it: its addresses in
// the resolver's order (IPv6 first here) until one takes the connection,
// and an error naming the host as configured when none does.
TEST(FerrunHostLookup, NamesConnectAsTheLibraryConnectedThem)
{
    testsupport::SilentNameServer nameServer("127.0.0.1 localhost\n::1 both\n127.0.0.1 both\n127.0.0.3 refusing\n");
    if (!nameServer.up())
        return;
    testsupport::MariaDbServer server;  // on 127.0.0.1 only
    uint32_t number = 0;
    std::string state, message;
    MySQL_Client both;
    EXPECT_TRUE(both.ConnectDatabase("both", server.user(), server.password(), server.port()));
    both.GetLastErrorInfo(number, state, message);
    EXPECT_EQ(message, "");

    MySQL_Client refusing;
    EXPECT_FALSE(refusing.ConnectDatabase("refusing", server.user(), server.password(), server.port()));
    refusing.GetLastErrorInfo(number, state, message);
    EXPECT_EQ(number, 2002u);
    EXPECT_EQ(state, "HY000");
    EXPECT_EQ(message, "Can't connect to server on 'refusing' (111)");
}
