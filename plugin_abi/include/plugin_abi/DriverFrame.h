// The frame every runtime driver plug-in shares: the entry points of
// DriverEntryPoints.h, the plug-in statics (description, version, task map,
// message sink), the task and item bases and the binding of items to
// variables. A driver links the `driver_frame` object library and defines
// the two functions at the bottom of this header; the frame does the rest.
#pragma once

#include "plugin_abi/DriverEntryPoints.h"

#include <functional>
#include <string>

namespace driverframe {

// Base of every driver task: its TaskID and the message function the frame
// gives it when it enters the task map.
class FrameTask : public AbstractTask {
public:
    explicit FrameTask(unsigned taskId) : taskId_(taskId) {}

    unsigned taskId() const { return taskId_; }
    void setMessageFunction(std::function<void(const char*)> function) { messageFunction_ = std::move(function); }
    // Passes `text` to the sink bound at initialisation (description, TaskID).
    virtual void message(const char* text);

private:
    unsigned taskId_;
    std::function<void(const char*)> messageFunction_;
};

// Base of every driver item: keeps callables bound to its variable's
// setValue and getValue. An unbound item drops readings, and getValue
// leaves its arguments untouched.
class FrameItem : public AbstractItem {
public:
    void setValue(Poco::Dynamic::Var value, unsigned short& status) override;
    void getValue(Poco::Dynamic::Var& value, unsigned short& status) override;
    void adpaterDataEvent(DataEvent* event) override;

    bool isBound() const { return static_cast<bool>(setBinding_); }

protected:
    // What setValue does, for a value the caller already owns: no further
    // copy on the way to the variable (a reading of every item of every
    // poll passes here).
    void deliver(Poco::Dynamic::Var& value, unsigned short& status);

private:
    std::function<void(Poco::Dynamic::Var&, unsigned short&)> setBinding_;
    std::function<void(Poco::Dynamic::Var&, unsigned short&)> getBinding_;
};

// Binds `item` to the variable named `variableName` when the tag store
// knows it: the variable's adpaterIOEvent first, then the item's
// adpaterDataEvent. Returns whether it was bound.
bool bindItem(AbstractItem* item, const char* variableName);

// Enters a built task into the plug-in's task map under its TaskID (a later
// task of the same id replaces the entry; the earlier one never runs and is
// deleted by removeAllTask with the others) and
// gives it a message function bound to the description and its TaskID,
// using the sink current at this moment.
void enterTask(FrameTask* task);

// What one driver plug-in tells the frame about itself.
struct DriverDefinition {
    const char* description;  // getDriverDescription, and every task message
    const char* version;      // getDriverVersion
    const char* configFile;   // appended directly to driverInitialize's folder
    // driverExecute calls each task's init() right before its run() (a
    // device set-up sent once per execution); otherwise only run().
    bool initOnExecute = false;
    // Run by driverClose, the last call the plug-in receives (e.g. to
    // release a library the driver initialised); none by default.
    void (*close)() = nullptr;
    // driverStop stops every task on a thread of its own and returns when
    // all are stopped (a task whose stop waits for its device, e.g. for a
    // closing handshake, must not add its wait to the others'); otherwise
    // one task after another.
    bool stopSideBySide = false;
};

}  // namespace driverframe

// Defined once by each driver plug-in.
const driverframe::DriverDefinition& driverDefinition();
// Reads the configuration file at `path`, builds every task with its
// connection and items, binds each item (bindItem) and enters each task
// (enterTask) in file order. Throws platform::GException when the file
// cannot be read or parsed.
void buildDriverTasks(const std::string& path);
