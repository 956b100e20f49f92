// What the fuzz targets share: one input cut into parts, a working folder
// per fuzzing process, files written from parts, and the variables of every
// data type that the value paths write into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// The input cut at NUL bytes into exactly `count` parts: missing parts are
// empty, the last part keeps any further NUL bytes.
std::vector<std::string> splitParts(const uint8_t* data, size_t size, size_t count);

// Length-prefixed chunks: a 16-bit little-endian length, then that many
// bytes (fewer at the end of the input). Reads one chunk per call.
class ChunkReader {
public:
    ChunkReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::string next();
    uint8_t byte();

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A temporary folder made once per process and removed when it ends.
class Workspace {
public:
    explicit Workspace(const std::string& name);
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative, with its folders created.
    std::string file(const std::string& relative) const;
    // Writes `content` to file(relative), replacing what was there.
    void write(const std::string& relative, const std::string& content) const;
    // Removes everything below path().
    void clear() const;

private:
    std::string path_;
};

// The data type codes of the tag store, bool (1) to string (12).
constexpr unsigned short kFirstType = 1;
constexpr unsigned short kStringType = 12;
constexpr unsigned short kLastType = kStringType;
// Registers one read-write memory variable per data type ("v1" .. "v12"),
// a driver-fed one per type ("a1" .. "a12"), a scaled variable over each
// numeric memory variable ("s2" .. "s11") and a bit variable over each
// integer one ("b2" .. "b9"). Replaces whatever the registry held.
void registerTypedVariables();

// Sends standard output to /dev/null: the code under test reports to it.
void silenceStdout();

}  // namespace fuzz
