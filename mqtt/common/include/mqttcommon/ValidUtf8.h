// Text made valid UTF-8 for the JSON documents the MQTT plug-ins publish:
// variables and names may hold any bytes (a plain subscription stores a
// payload as it came), while a JSON document must be UTF-8 throughout.
#pragma once

#include <string>

// `text` with every ill-formed sequence replaced by U+FFFD, one for each
// maximal part of a sequence that could have started well (as Unicode
// recommends): "\xFF\xFE" gives two, a cut-off three-byte sequence one.
// Well-formed text comes back unchanged.
std::string validUtf8(const std::string& text);
