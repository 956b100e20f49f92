/*
 * Gives scaled and bit variables their shared read path: getValue fetches the reference's current
 * value, passes it through the subclass's derive and reports the reference's quality.
 */
#include "tagstore/ScaledVariables.h"

#include <utility>

using Poco::Dynamic::Var;

DerivedVariable::DerivedVariable(AbstractVariable* reference, _VAR_TYPE type, _Data_ACCESS access, Var initial,
                                 unsigned short quality)
    : BasicVariable(type, access, std::move(initial), quality), reference_(reference)
{
}

void DerivedVariable::setValue(Var&, unsigned short&) {}

void DerivedVariable::getValue(Var& value, unsigned short& quality)
{
    if (!reference_) {
        quality = QUALITY_BAD;
        return;
    }
    // Lock order: this variable first, then the reference inside its getValue.
    Poco::FastMutex::ScopedLock lock(mutex_);
    Var current;
    unsigned short referenceQuality = QUALITY_UNCERTAIN;
    reference_->getValue(current, referenceQuality);
    // derive runs whatever the quality is; if it throws, quality, value_ and value all still hold
    // what they held before.
    Var derived = derive(current);
    quality = referenceQuality;
    if (referenceQuality == QUALITY_GOOD)
        value_ = std::move(derived);
    value = value_;
}
