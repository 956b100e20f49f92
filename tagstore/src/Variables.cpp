/*
 * Keeps a tag's value and quality together under one mutex, so that readers get a matching pair.
 * AnyVariable is fed through setValue and passes writes to the bound driver item, while
 * VirtualVariable is plain memory that reports good quality. Bind an item before writing to an
 * AnyVariable, or the write is refused.
 */
#include "tagstore/TagStore.h"
#include "tagstore/ValueSlot.h"

#include <utility>

using Poco::Dynamic::Var;

AbstractVariable::~AbstractVariable() = default;

BasicVariable::BasicVariable(_VAR_TYPE type, _Data_ACCESS access, Var initial, unsigned short quality)
    : value_(std::move(initial)), quality_(quality), type_(type), access_(access)
{
}

// The bindings keep the bare pointer, so the item must outlive their use.
void BasicVariable::adpaterIOEvent(IOEvent* item)
{
    // Through the item's interface, so a driver's override is reached.
    readBinding_ = [item](Var& v) { return item->read(v); };
    writeBinding_ = [item](const Var& v) { return item->write(v); };
}

_VAR_TYPE BasicVariable::getDataType()
{
    return type_;
}

_Data_ACCESS BasicVariable::getAccess()
{
    return access_;
}

// Quality starts uncertain until setValue or an accepted write changes it, except with access 1,
// where the initial value counts as good.
AnyVariable::AnyVariable(unsigned short type, unsigned short access, Var initial)
    : BasicVariable(type, access, std::move(initial), access == 1 ? QUALITY_GOOD : QUALITY_UNCERTAIN)
{
}

void AnyVariable::setValue(Var& value, unsigned short& quality)
{
    Poco::FastMutex::ScopedLock lock(mutex_);
    // The swap hands the previous value back to the caller. With any other quality the last good
    // value stays and only the quality changes.
    if (quality == QUALITY_GOOD)
        value_.swap(value);
    quality_ = quality;
}

void AnyVariable::getValue(Var& value, unsigned short& quality)
{
    Poco::FastMutex::ScopedLock lock(mutex_);
    copyValue(value, value_);
    quality = quality_;
}

bool AnyVariable::readItem(Var&)
{
    return false;
}

bool AnyVariable::writeItem(Var value)
{
    if (access_ == 0 || !writeBinding_)
        return false;
    // The driver may block on its connection: call it outside the mutex.
    bool accepted = writeBinding_(value);
    if (accepted) {
        Poco::FastMutex::ScopedLock lock(mutex_);
        value_ = std::move(value);
        quality_ = QUALITY_GOOD;
    }
    return accepted;
}

VirtualVariable::VirtualVariable(unsigned short type, unsigned short access, Var initial)
    : BasicVariable(type, access, std::move(initial), QUALITY_GOOD)
{
}

void VirtualVariable::setValue(Var& value, unsigned short& quality)
{
    Poco::FastMutex::ScopedLock lock(mutex_);
    // Unlike AnyVariable, this copies, so the caller keeps its value, and the quality passed in is
    // overwritten.
    copyValue(value_, value);
    quality = QUALITY_GOOD;
}

void VirtualVariable::getValue(Var& value, unsigned short& quality)
{
    Poco::FastMutex::ScopedLock lock(mutex_);
    copyValue(value, value_);
    quality = QUALITY_GOOD;
}

bool VirtualVariable::readItem(Var& value)
{
    Poco::FastMutex::ScopedLock lock(mutex_);
    value = value_;
    return true;
}

bool VirtualVariable::writeItem(Var value)
{
    Poco::FastMutex::ScopedLock lock(mutex_);
    value_ = std::move(value);
    return true;
}
