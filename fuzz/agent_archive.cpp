// Uploaded archives: the input is a tar archive (first byte even) or a zip
// archive, listed and unpacked into a staging folder with the system's tar
// and unzip as the agent does. Whatever the archive holds, nothing may
// appear outside the staging folder and no link inside it.
#include "FuzzSupport.h"

#include "Archive.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

static fuzz::Workspace workspace("archive");

namespace {

size_t entryCount(const std::string& folder)
{
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        ++count;
    return count;
}

bool onlyPlainEntries(const std::filesystem::path& folder)
{
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error || it->is_symlink())
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    workspace.clear();
    const bool tar = (data[0] & 1) == 0;
    const std::string archive = tar ? "upload.tar" : "upload.zip";
    workspace.write("in/" + archive, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    const std::string stage = workspace.path() + "/stage/a/b";
    std::filesystem::create_directories(stage);
    const std::string path = workspace.path() + "/in/" + archive;
    agent::extractArchives({{path, !tar}}, stage);
    // Each folder above the staging folder still holds only what it held.
    const std::string root = workspace.path();
    if (entryCount(root) != 2 || entryCount(root + "/in") != 1 || entryCount(root + "/stage") != 1 ||
        entryCount(root + "/stage/a") != 1 || !onlyPlainEntries(stage)) {
        std::fprintf(stderr, "archive member left the staging folder or is a link\n");
        std::abort();
    }
    return 0;
}
