// The plug-in file as the host uses it: loaded with the dynamic loader,
// created through NewPluginClass and driven through IPlugin, in this process
// and in the plug-in host program.
#include "RestServerFixture.h"
#include "plugin_abi/IPlugin.h"
#include "tagstore/TagStore.h"

#include <dlfcn.h>

using resttest::RestServer;

TEST(TavrinPlugin, DisabledPluginThreadEndsAndStartStopAreEmpty)
{
    resttest::InstallationRoot root;
    root.writeSettings("{\"Enable\": false}");
    void* library = ::dlopen(TAVRIN_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto* create = reinterpret_cast<IPlugin* (*)()>(::dlsym(library, "NewPluginClass"));
    ASSERT_NE(create, nullptr);
    IPlugin* plugin = create();

    EXPECT_FALSE(plugin->StartThread().joinable());
    EXPECT_FALSE(plugin->StopThread().joinable());
    std::thread run = plugin->RunThread();
    ASSERT_TRUE(run.joinable());
    run.join();  // a disabled plug-in serves nothing and its thread ends

    // IPlugin declares no destructor to call; the plug-in object holds
    // nothing, so releasing its storage ends it.
    ::operator delete(static_cast<void*>(plugin));
    ::dlclose(library);
}

TEST_F(RestServer, ServesThroughThePluginHost)
{
    root_.writeSettings(settings());
    resttest::HostProcess host(root_, PLUGIN_HOST, TAVRIN_PLUGIN);
    const std::string banner = "Listening for requests at: " + base() + "/\n";
    ASSERT_TRUE(testsupport::waitFor([&] { return host.out() == banner; }, std::chrono::seconds(60)))
        << host.out() << host.err();

    // The plug-in's process reaches this process's variables over the bus.
    EXPECT_EQ(put("/VariableInformation", R"({"Tank2.Level": {"Value": "41"}})").status, 200);
    Poco::Dynamic::Var value;
    unsigned short quality = 0;
    getVariablePoint("Tank2.Level")->getValue(value, quality);
    EXPECT_EQ(value.convert<int>(), 41);
    EXPECT_EQ(valueOf("Tank2.Level"), "41");

    EXPECT_EQ(host.stop(), 0);
}
