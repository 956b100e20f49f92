/*
 * Gives the fuzz targets their input handling, scratch files and tag variables. splitParts and
 * ChunkReader turn raw bytes into strings and take input of any length, yielding empty strings or
 * zero bytes once it runs out. A Workspace makes its folder in the constructor, resolves files
 * below it and deletes it in the destructor. registerTypedVariables and silenceStdout change
 * process-wide state: the variable registry and standard output.
 */
#include "FuzzSupport.h"

#include "tagstore/ScaledVariables.h"
#include "tagstore/TagStore.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace fuzz {

std::vector<std::string> splitParts(const uint8_t* data, size_t size, size_t count)
{
    std::vector<std::string> parts(count);
    const char* text = reinterpret_cast<const char*>(data);
    size_t at = 0;
    for (size_t i = 0; i < count && at <= size; ++i) {
        size_t end = at;
        // The last part does not look for a NUL: "a\0b\0c" cut in two gives "a" and "b\0c".
        while (i + 1 < count && end < size && text[end] != '\0')
            ++end;
        if (i + 1 == count)
            end = size;
        parts[i].assign(text + at, end - at);
        // Steps over the NUL. After a part that ran to the end this is size + 1, which ends the
        // loop and leaves the remaining parts empty.
        at = end + 1;
    }
    return parts;
}

std::string ChunkReader::next()
{
    // A lone last byte is no length; it is dropped so that empty() turns true.
    if (at_ + 2 > size_) {
        at_ = size_;
        return {};
    }
    size_t length = data_[at_] | static_cast<size_t>(data_[at_ + 1]) << 8;
    at_ += 2;
    // Bytes 05 00 41 42 announce five but hold two, so the chunk is "AB".
    length = std::min(length, size_ - at_);
    std::string chunk(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return chunk;
}

uint8_t ChunkReader::byte()
{
    return at_ < size_ ? data_[at_++] : 0;
}

Workspace::Workspace(const std::string& name)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-" + name + "-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern names the real folder only after this call.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create the fuzz working folder " + pattern);
    path_ = pattern;
}

Workspace::~Workspace()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string Workspace::file(const std::string& relative) const
{
    const std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full.parent_path());
    return full.string();
}

void Workspace::write(const std::string& relative, const std::string& content) const
{
    std::ofstream out(file(relative), std::ios::binary | std::ios::trunc);
    out << content;
}

void Workspace::clear() const
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

void registerTypedVariables()
{
    removeAllVariable();
    for (unsigned short type = kFirstType; type <= kLastType; ++type) {
        const std::string code = std::to_string(type);
        addVariable(CreateVariable(1, type, 2, ""), ("v" + code).c_str());
        addVariable(CreateVariable(0, type, 2, ""), ("a" + code).c_str());
    }
    for (unsigned short type = 2; type <= 11; ++type) {
        ScaleVariable* scaled = CreateScaleVariable(("v" + std::to_string(type)).c_str(), 0.5f, 2);
        scaled->setScaling(0, 100, -10, 10);
        // The registry keeps a variable it accepts; a refused one is still this function's to
        // delete.
        if (!addVariable(scaled, ("s" + std::to_string(type)).c_str()))
            delete scaled;
    }
    for (unsigned short type = 2; type <= 9; ++type) {
        BitwiseVariable* bit = CreateBitwiseVariable(("v" + std::to_string(type)).c_str(), static_cast<unsigned char>(type));
        if (!addVariable(bit, ("b" + std::to_string(type)).c_str()))
            delete bit;
    }
}

void silenceStdout()
{
    // Text already buffered must go to the old output before the descriptor is replaced.
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

}  // namespace fuzz
