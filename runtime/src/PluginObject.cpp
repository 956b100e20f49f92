/*
 * Opens a plug-in library, checks its exports and forwards lifecycle calls to the functions bound
 * from it. The base constructor settles whether the record is loaded before a derived constructor
 * binds its pointers, so binding can rely on that answer. A successful initialize opens the way
 * for execute and stop, while close needs only a loaded library. Calls to the bound entries go
 * through guarded, so an exception in a plug-in becomes a printed line.
 */
#include "PluginObject.h"

#include <Poco/Exception.h>

#include <iostream>

namespace {

const char* const marker = "getTALVIKLibrary";
const char* const driverFolder = ".//project//plugin//driver//";
const char* const serverFolder = ".//project//plugin//server//";

}  // namespace

PluginObject::PluginObject(std::string path, const std::vector<const char*>& entryPoints) : path_(std::move(path))
{
    try {
        library_.load(path_, Poco::SharedLibrary::SHLIB_LOCAL);
    } catch (const Poco::Exception& e) {
        // A file the loader cannot open is dropped like one that lacks an
        // entry point; the loader's reason goes to standard error.
        std::cerr << e.displayText() << std::endl;
        reject();
        return;
    }
    // The marker is tested before the entry points, so a foreign library is dropped silently while
    // a marked one lacking an entry is reported.
    if (!library_.hasSymbol(marker)) {
        // Not a plug-in of this system: ignored without a word.
        library_.unload();
        loaded_ = false;
        return;
    }
    for (const char* name : entryPoints) {
        if (!library_.hasSymbol(name)) {
            // One missing name rejects the whole library: a driver exporting nine of its ten names
            // is unloaded.
            library_.unload();
            reject();
            return;
        }
    }
}

// The library stays loaded: its code may still run on threads it started.
PluginObject::~PluginObject() = default;

void PluginObject::reject()
{
    std::cout << "Load" << path_ << " failed" << std::endl;
    loaded_ = false;
}

bool PluginObject::guarded(const char* entryName, const std::function<void()>& call)
{
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        std::cout << entryName << " of " << path_ << " failed: " << e.what() << std::endl;
    } catch (...) {
        std::cout << entryName << " of " << path_ << " failed" << std::endl;
    }
    return false;
}

// Symbol addresses carry no type, so each signature given here must match the plug-in's export
// exactly; nothing checks it.
DriverObject::DriverObject(std::string path)
    : PluginObject(std::move(path), {"driverInitialize", "driverExecute", "driverStop", "driverClose", "getAllTask",
                                     "getTaskCount", "getTask", "removeAllTask", "getDriverDescription",
                                     "getDriverVersion"}),
      driverInitialize_(entry<bool (*)(const char*)>("driverInitialize")),
      driverExecute_(entry<void (*)()>("driverExecute")),
      driverStop_(entry<void (*)()>("driverStop")),
      driverClose_(entry<void (*)()>("driverClose"))
{
}

// The assignment sits inside the guarded call: if driverInitialize throws, initialised_ keeps its
// earlier value, false on a first call.
void DriverObject::initialize()
{
    if (loaded())
        guarded("driverInitialize", [this] { initialised_ = driverInitialize_(driverFolder); });
}

void DriverObject::execute()
{
    if (!initialised_)
        return;
    // Running even when the entry failed part-way: some tasks may have
    // started, and only a later stop ends them.
    guarded("driverExecute", [this] { driverExecute_(); });
    running_ = true;
}

void DriverObject::stop()
{
    if (!initialised_)
        return;
    guarded("driverStop", [this] { driverStop_(); });
    // Cleared even when driverStop threw; initialised_ stays set, so execute can run again.
    running_ = false;
}

void DriverObject::close()
{
    // Tests loaded, not initialised, so a driver whose initialisation returned false still gets
    // its close call.
    if (loaded())
        guarded("driverClose", [this] { driverClose_(); });
}

ServerObject::ServerObject(std::string path)
    : PluginObject(std::move(path), {"serverInitialize", "serverStart", "serverStop", "serverClose",
                                     "getServerDescription", "getServerVersion"}),
      serverInitialize_(entry<bool (*)(const char*)>("serverInitialize")),
      serverStart_(entry<bool (*)()>("serverStart")),
      serverStop_(entry<void (*)()>("serverStop")),
      serverClose_(entry<void (*)()>("serverClose"))
{
}

void ServerObject::initialize()
{
    if (loaded())
        guarded("serverInitialize", [this] { initialised_ = serverInitialize_(serverFolder); });
}

void ServerObject::execute()
{
    if (!initialised_)
        return;
    guarded("serverStart", [this] { serverStart_(); });  // its result is not used
    // Set whether serverStart returned true, returned false or threw: running means a start was
    // attempted.
    running_ = true;
}

void ServerObject::stop()
{
    if (!initialised_)
        return;
    guarded("serverStop", [this] { serverStop_(); });
    running_ = false;
}

void ServerObject::close()
{
    if (loaded())
        guarded("serverClose", [this] { serverClose_(); });
}
