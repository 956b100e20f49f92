// Text to typed value, by data type code: the number-reading rules every
// part of the runtime shares (decimal, optional leading white space and
// sign, trailing characters ignored, low bits kept when narrowing to 8, 16
// or 32 bits; a leading minus on an unsigned reading negates modulo 2^64).
#pragma once

#include "tagstore/TagStore.h"

// Converts `text` for data type `type` into `value`. Returns false, leaving
// `value` untouched, when the text holds no leading number or one outside
// the range read (signed 32-bit for 1, 2, 4, 6; unsigned 64-bit for 3, 5, 7,
// 9; signed 64-bit for 8; the float's range for 10 and 11). Type 12 gives
// the text unchanged; any other type an empty value.
TAGSTORE_API bool textToValue(unsigned short type, const std::string& text, Poco::Dynamic::Var& value);
