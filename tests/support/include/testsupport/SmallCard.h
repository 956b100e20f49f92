// A small SD card for tests: a tmpfs of a given size mounted at an existing
// folder in a private mount namespace of the calling thread. Threads and
// child processes that thread starts afterwards see the card; the rest of
// the machine does not. `mounted` stays false for an empty folder and
// where mounting is not allowed (no privilege, a chroot): the test then
// skips.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <sched.h>
#include <sys/mount.h>

namespace testsupport {

class SmallCard {
public:
    SmallCard(const std::string& folder, const std::string& size) : folder_(folder)
    {
        mounted = !folder.empty() && ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallCard()
    {
        if (mounted)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallCard(const SmallCard&) = delete;
    SmallCard& operator=(const SmallCard&) = delete;

    // Fills the card with the file "filler" until writing fails, then
    // gives `room` bytes of it back.
    void fillLeaving(size_t room) const
    {
        const std::string filler = folder_ + "/filler";
        {
            std::ofstream out(filler, std::ios::binary);
            const std::string block(4096, 'f');
            while (out.write(block.data(), static_cast<std::streamsize>(block.size())))
                out.flush();
        }
        const auto size = std::filesystem::file_size(filler);
        std::filesystem::resize_file(filler, size > room ? size - room : 0);
    }
    // Removes the filler: the card has room again.
    void free() const { std::filesystem::remove(folder_ + "/filler"); }

    bool mounted = false;

private:
    std::string folder_;
};

}  // namespace testsupport
