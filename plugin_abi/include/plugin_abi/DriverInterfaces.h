// The interfaces every runtime driver plug-in implements: tasks (one unit
// of work with its own thread), items (one field value bound to one
// variable) and connecters (one link to a device or peer).
#pragma once

#include "tagstore/TagStore.h"

#include <functional>

#define PLUGIN_API __attribute__((visibility("default")))

class AbstractTask {
public:
    // Prepares the task before it runs.
    virtual void init() = 0;
    // Starts the task's thread and returns at once.
    virtual void run() = 0;
    // Asks the thread to end and waits until it has ended.
    virtual void stop() = 0;
    virtual ~AbstractTask() = default;
};

class AbstractItem : public IOEvent {
public:
    // Hands a reading to the bound variable (taken by copy, so the item may
    // convert it first).
    virtual void setValue(Poco::Dynamic::Var value, unsigned short& status) = 0;
    // Fetches the bound variable's current value and status.
    virtual void getValue(Poco::Dynamic::Var& value, unsigned short& status) = 0;
    // Binds the item to its variable.
    virtual void adpaterDataEvent(DataEvent* event) = 0;
    virtual ~AbstractItem() = default;
};

class AbstractConnecter {
public:
    virtual bool connect() = 0;
    virtual void disconnect() = 0;
    virtual bool isConnect() = 0;
    virtual ~AbstractConnecter() = default;
};

// The message sink every runtime plug-in can be given through
// registerMessage: (plug-in description, task id, message text).
using MessageSink = std::function<void(const char* description, unsigned taskId, const char* text)>;
