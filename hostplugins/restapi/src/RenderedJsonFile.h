// The JSON document of one file as the JSON library writes it, for the
// route that serves the file. Parsing a document takes many times its
// size, so a file is parsed once for each content it takes, not once per
// request: the text is kept while the file stays unchanged, and only one
// parse of the file runs at a time.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/stat.h>

class RenderedJsonFile {
public:
    explicit RenderedJsonFile(std::string path) : path_(std::move(path)) {}

    // The document as text; throws what WebJson::ReadFile throws for the
    // file as it is now.
    std::shared_ptr<const std::string> text();

private:
    // What tells one content of the file from another without reading it.
    struct Stamp {
        dev_t device;
        ino_t inode;
        off_t size;
        timespec modified;
        timespec changed;
    };
    // The outcome of one read of the file: its text or why it cannot be
    // served.
    struct Rendering {
        // None when the file changed while it was read, or could not be
        // examined: the rendering is then never taken for another request.
        std::optional<Stamp> stamp;
        // The file's timestamps cannot tell it from a later content of the
        // same size; it is served again only to requests that arrived
        // before it was read.
        bool recent = true;
        std::chrono::steady_clock::time_point readAt;
        std::shared_ptr<const std::string> text;
        std::exception_ptr failure;
    };

    static std::optional<Stamp> stampOf(const std::string& path);
    static bool same(const Stamp& a, const Stamp& b);
    bool servesRequestFrom(std::chrono::steady_clock::time_point arrived, const std::optional<Stamp>& now) const;
    void render(const std::optional<Stamp>& before);

    const std::string path_;
    // Held while the file is examined and, when it changed, read again.
    std::mutex mutex_;
    std::optional<Rendering> kept_;
};
