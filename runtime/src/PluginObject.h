// One plug-in library of the runtime and its bound entry points.
//
// Opening the library happens in the constructor. A library is accepted
// only when it exports the marker getTALVIKLibrary and every entry point of
// its kind; otherwise the record is not loaded and does nothing. Libraries
// are opened with local symbol scope, so plug-ins that define the same
// globals (message sink, task map, ...) each keep their own, and are never
// unloaded once accepted.
#pragma once

#include <Poco/SharedLibrary.h>

#include <functional>
#include <string>
#include <vector>

class PluginObject {
public:
    virtual ~PluginObject();
    PluginObject(const PluginObject&) = delete;
    PluginObject& operator=(const PluginObject&) = delete;

    const std::string& path() const { return path_; }
    bool loaded() const { return loaded_; }
    bool initialised() const { return initialised_; }
    bool running() const { return running_; }

    // If loaded: initialised = the initialise entry's result.
    virtual void initialize() = 0;
    // If initialised: the execute (start) entry; running afterwards.
    virtual void execute() = 0;
    // If initialised: the stop entry; not running afterwards.
    virtual void stop() = 0;
    // The close entry.
    virtual void close() = 0;

protected:
    // Opens `path` and checks the marker and `entryPoints` in this order.
    PluginObject(std::string path, const std::vector<const char*>& entryPoints);

    // The address of a checked entry point; null when the record is not loaded.
    template <class Function>
    Function entry(const char* name)
    {
        return loaded_ ? reinterpret_cast<Function>(library_.getSymbol(name)) : nullptr;
    }

    // Runs one call into the library. An exception escaping it is printed
    // and swallowed (it must not end the runtime); returns whether the call
    // returned normally.
    bool guarded(const char* entryName, const std::function<void()>& call);

    bool initialised_ = false;
    bool running_ = false;

private:
    void reject();

    std::string path_;
    Poco::SharedLibrary library_;
    bool loaded_ = true;
};

// A driver plug-in ("./plugin/driver/"): driverInitialize, driverExecute,
// driverStop, driverClose are called; getAllTask, getTaskCount, getTask,
// removeAllTask, getDriverDescription, getDriverVersion must be present.
class DriverObject : public PluginObject {
public:
    explicit DriverObject(std::string path);

    void initialize() override;
    void execute() override;
    void stop() override;
    void close() override;

private:
    bool (*driverInitialize_)(const char*);
    void (*driverExecute_)();
    void (*driverStop_)();
    void (*driverClose_)();
};

// A server plug-in ("./plugin/server/"): serverInitialize, serverStart,
// serverStop, serverClose are called; getServerDescription and
// getServerVersion must be present.
class ServerObject : public PluginObject {
public:
    explicit ServerObject(std::string path);

    void initialize() override;
    void execute() override;
    void stop() override;
    void close() override;

private:
    bool (*serverInitialize_)(const char*);
    bool (*serverStart_)();
    void (*serverStop_)();
    void (*serverClose_)();
};
