#include "tagstore/TagStore.h"
#include "tagstore/TextValue.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

using Poco::Dynamic::Var;

namespace {

// Filled at start-up before any plug-in runs and only read afterwards, so
// it takes no lock. Never destroyed: threads nobody joins (the rule engine,
// the D-Bus service) use the variables until the process ends.
std::unordered_map<std::string, std::unique_ptr<AbstractVariable>>& registry()
{
    static auto* table = new std::unordered_map<std::string, std::unique_ptr<AbstractVariable>>;
    return *table;
}

}  // namespace

Var setdefault(short& type, std::string text)
{
    Var value;
    if (textToValue(static_cast<unsigned short>(type), text, value))
        return value;
    // Reached only for types 1 to 11: a string always converts.
    return int32_t(0);
}

extern "C" {

AbstractVariable* getVariablePoint(const char* name)
{
    // The key is put in a buffer of the calling thread, which keeps its
    // capacity: a lookup allocates nothing and hashes the name once.
    thread_local std::string key;
    key.assign(name);
    auto it = registry().find(key);
    return it == registry().end() ? nullptr : it->second.get();
}

void getVariableAllNames(std::vector<std::string>& names)
{
    for (const auto& entry : registry())
        names.push_back(entry.first);
}

void getAllVariable(std::vector<AbstractVariable*>& variables)
{
    for (const auto& entry : registry())
        variables.push_back(entry.second.get());
}

bool addVariable(AbstractVariable* variable, const char* name)
{
    auto [it, inserted] = registry().try_emplace(name);
    if (inserted)
        it->second.reset(variable);
    return inserted;
}

AbstractVariable* CreateVariable(unsigned short kind, unsigned short type, unsigned short access,
                                 const char* defaultText)
{
    if (kind > 1)
        return nullptr;
    short code = static_cast<short>(type);
    Var initial = setdefault(code, defaultText);
    if (kind == 0)
        return new AnyVariable(type, access, std::move(initial));
    return new VirtualVariable(type, access, std::move(initial));
}

void removeAllVariable()
{
    registry().clear();
}

bool remoteVariableByName(const char* name)
{
    return registry().erase(name) > 0;
}

bool remoteVariableByPoint(AbstractVariable* variable)
{
    for (auto it = registry().begin(); it != registry().end(); ++it) {
        if (it->second.get() == variable) {
            registry().erase(it);
            return true;
        }
    }
    return false;
}

}  // extern "C"
