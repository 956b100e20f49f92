#include "rule/rule.h"

#include "rule/ScriptFunctions.h"

#include <duktape.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr const char* kScriptPath = "./project/rule.js";

// The engine heap of one run; destroyed with this object, which runs the
// finalizers of the objects still alive.
class ScriptHeap {
public:
    ScriptHeap() : context_(duk_create_heap_default()) {}
    ~ScriptHeap()
    {
        if (context_ != nullptr)
            duk_destroy_heap(context_);
    }
    ScriptHeap(const ScriptHeap&) = delete;
    ScriptHeap& operator=(const ScriptHeap&) = delete;

    duk_context* context() const { return context_; }

private:
    duk_context* context_;
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

enum class ReadResult { Read, NotOpened, ShortRead };

// Reads the whole file into `text`, followed by a NUL byte (the engine
// compiles the text up to its first NUL).
ReadResult readScript(const char* path, std::vector<char>& text)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file)
        return ReadResult::NotOpened;
    // Only a regular file has a size to read; anything else (a folder, a
    // device) would report a bogus one.
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode))
        return ReadResult::ShortRead;
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        return ReadResult::ShortRead;
    long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return ReadResult::ShortRead;
    try {
        text.assign(static_cast<size_t>(size) + 1, '\0');
    } catch (const std::bad_alloc&) {
        return ReadResult::ShortRead;
    }
    size_t read = std::fread(text.data(), 1, static_cast<size_t>(size), file.get());
    return read == static_cast<size_t>(size) ? ReadResult::Read : ReadResult::ShortRead;
}

// One line on standard output, flushed at once: the runtime's output is a
// pipe to the journal and the rule thread may never end.
void report(const char* line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

}  // namespace

void run_js()
{
    ScriptHeap heap;
    duk_context* ctx = heap.context();
    if (ctx == nullptr) {
        report("Failed to create a Duktape heap.\n");
        return;
    }
    register_script_functions(ctx);

    std::vector<char> script;
    switch (readScript(kScriptPath, script)) {
    case ReadResult::NotOpened:
        report("Failed to open the 'rule.js' file. Stopping execution.\n");
        return;
    case ReadResult::ShortRead:
        report("Failed to read the entire file.\n");
        return;
    case ReadResult::Read:
        break;
    }

    // One global program, as eval code, in protected mode: an uncaught
    // error ends the evaluation and is reported, never thrown out of here.
    if (duk_peval_string(ctx, script.data()) != 0) {
        std::printf("Error: %s\n", duk_safe_to_string(ctx, -1));
        std::fflush(stdout);
    }
    duk_pop(ctx);
}
