// The process-wide table of named, typed variables.
//
// libtagstore is linked by the runtime, the rule engine and every runtime
// plug-in, so one registry serves the whole process. Values are Poco
// dynamically typed values; a variable stores whatever holder its writer
// delivers and never converts it to its own data type.
#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/Mutex.h>

#include <functional>
#include <string>
#include <vector>

#define TAGSTORE_API __attribute__((visibility("default")))

// Data type code: 1 bool, 2 int8, 3 uint8, 4 int16, 5 uint16, 6 int32,
// 7 uint32, 8 int64, 9 uint64, 10 float, 11 double, 12 string. Other codes
// are stored as given; no conversion is defined for them.
typedef unsigned short _VAR_TYPE;
// Access code: 0 read only, 1 write, 2 read and write.
typedef unsigned short _Data_ACCESS;

enum VariableQuality : unsigned short {
    QUALITY_UNCERTAIN = 0,  // nothing read yet
    QUALITY_GOOD = 1,
    QUALITY_BAD = 2,  // communication lost; the last value is kept
};

// The part of a variable that a driver item calls.
class TAGSTORE_API DataEvent {
public:
    // A reading with its quality. The variable may take `value` over, as a
    // move would, leaving it holding some other value: a caller that needs
    // it afterwards passes a copy.
    virtual void setValue(Poco::Dynamic::Var& value, unsigned short& quality) = 0;
    virtual void getValue(Poco::Dynamic::Var& value, unsigned short& quality) = 0;

protected:
    ~DataEvent() = default;
};

// The item side that a variable drives (a driver's field value).
class TAGSTORE_API IOEvent {
public:
    virtual bool read(Poco::Dynamic::Var& value) = 0;
    virtual bool write(const Poco::Dynamic::Var& value) = 0;

protected:
    ~IOEvent() = default;
};

class TAGSTORE_API AbstractVariable : public DataEvent {
public:
    virtual bool readItem(Poco::Dynamic::Var& value) = 0;
    virtual bool writeItem(Poco::Dynamic::Var value) = 0;
    virtual void adpaterIOEvent(IOEvent* item) = 0;
    virtual _VAR_TYPE getDataType() = 0;
    virtual _Data_ACCESS getAccess() = 0;
    virtual ~AbstractVariable();
};

// State and behaviour every variable kind shares: its mutex, value, quality,
// codes and the bindings to a driver item.
class TAGSTORE_API BasicVariable : public AbstractVariable {
public:
    void adpaterIOEvent(IOEvent* item) override;
    _VAR_TYPE getDataType() override;
    _Data_ACCESS getAccess() override;

protected:
    BasicVariable(_VAR_TYPE type, _Data_ACCESS access, Poco::Dynamic::Var initial, unsigned short quality);

    Poco::FastMutex mutex_;
    Poco::Dynamic::Var value_;
    unsigned short quality_;
    _VAR_TYPE type_;
    _Data_ACCESS access_;
    std::function<bool(Poco::Dynamic::Var&)> readBinding_;
    std::function<bool(const Poco::Dynamic::Var&)> writeBinding_;
};

// A variable fed by a driver item. A good reading is taken over (swapped
// with the value held, no copy); with another quality only the quality is
// stored.
class TAGSTORE_API AnyVariable : public BasicVariable {
public:
    AnyVariable(unsigned short type, unsigned short access, Poco::Dynamic::Var initial);

    void setValue(Poco::Dynamic::Var& value, unsigned short& quality) override;
    void getValue(Poco::Dynamic::Var& value, unsigned short& quality) override;
    bool readItem(Poco::Dynamic::Var& value) override;
    bool writeItem(Poco::Dynamic::Var value) override;
};

// A memory-only variable; always of good quality.
class TAGSTORE_API VirtualVariable : public BasicVariable {
public:
    VirtualVariable(unsigned short type, unsigned short access, Poco::Dynamic::Var initial);

    void setValue(Poco::Dynamic::Var& value, unsigned short& quality) override;
    void getValue(Poco::Dynamic::Var& value, unsigned short& quality) override;
    bool readItem(Poco::Dynamic::Var& value) override;
    bool writeItem(Poco::Dynamic::Var value) override;
};

// The initial value of a variable of `type` from its default-value text,
// by the rules of textToValue (TextValue.h). A string variable (type 12)
// starts with its default text unchanged, which is what a project author
// writing a default expects. Text that holds no number, or one outside the
// range read, gives the 32-bit integer 0 whatever the type; an unknown type
// gives an empty value.
TAGSTORE_API Poco::Dynamic::Var setdefault(short& type, std::string text);

extern "C" {
// The variable registered under `name` (exact, case-sensitive), or null.
TAGSTORE_API AbstractVariable* getVariablePoint(const char* name);
// Appends every registered name / variable, in registry order.
TAGSTORE_API void getVariableAllNames(std::vector<std::string>& names);
TAGSTORE_API void getAllVariable(std::vector<AbstractVariable*>& variables);
// Registers and takes ownership; false (the caller keeps it) for a taken name.
TAGSTORE_API bool addVariable(AbstractVariable* variable, const char* name);
// kind 0 AnyVariable, 1 VirtualVariable, else null; not registered.
TAGSTORE_API AbstractVariable* CreateVariable(unsigned short kind, unsigned short type, unsigned short access,
                                              const char* defaultText);
TAGSTORE_API void removeAllVariable();
TAGSTORE_API bool remoteVariableByName(const char* name);
TAGSTORE_API bool remoteVariableByPoint(AbstractVariable* variable);
// Empties the registry and loads the project's variable files from `dir`
// (the file names are appended directly); whether TagStore.xml was read.
TAGSTORE_API bool initializeVariableByXML(const char* dir);
}
