#include "curlloader/CurlLibrary.h"

#include <dlfcn.h>

#include <cstdio>

namespace curlloader {

namespace {

constexpr const char* kLibcurl = "libcurl.so.4";

// Points `function` at the library's `symbol`; false (with dlerror()'s
// reason in `reason`) when the library has none.
template <class Function>
bool resolve(void* library, const char* symbol, Function& function, std::string& reason)
{
    dlerror();
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
        const char* error = dlerror();
        reason = error != nullptr ? error : std::string(symbol) + " is null";
        return false;
    }
    function = reinterpret_cast<Function>(address);
    return true;
}

}  // namespace

CurlLibrary::CurlLibrary(const std::string& name)
{
    std::string reason;
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        reason = dlerror();
    } else {
        decltype(&curl_global_init) globalInit = nullptr;
        CurlFunctions& f = functions_;
        loaded_ = resolve(library, "curl_global_init", globalInit, reason) &&
                  resolve(library, "curl_easy_init", f.easy_init, reason) &&
                  resolve(library, "curl_easy_cleanup", f.easy_cleanup, reason) &&
                  resolve(library, "curl_easy_setopt", f.easy_setopt, reason) &&
                  resolve(library, "curl_easy_perform", f.easy_perform, reason) &&
                  resolve(library, "curl_easy_getinfo", f.easy_getinfo, reason) &&
                  resolve(library, "curl_easy_strerror", f.easy_strerror, reason) &&
                  resolve(library, "curl_slist_append", f.slist_append, reason) &&
                  resolve(library, "curl_slist_free_all", f.slist_free_all, reason);
        // libcurl's global set-up is not thread-safe: it runs here, once,
        // before any transfer handle exists.
        if (loaded_) {
            const CURLcode code = globalInit(CURL_GLOBAL_DEFAULT);
            loaded_ = code == CURLE_OK;
            if (!loaded_)
                reason = std::string("initialisation failed: ") + f.easy_strerror(code);
        }
        if (!loaded_)
            dlclose(library);
    }
    if (!loaded_)
        std::fprintf(stderr, "Cannot load %s (HTTP and mail transfers fail): %s\n", name.c_str(), reason.c_str());
}

const CurlFunctions* curl()
{
    // Built once: a thread that comes while another builds it waits for
    // it (the language's guarded initialisation of a local static). Never
    // unloaded, so no transfer still running at exit loses its library.
    static const CurlLibrary library(kLibcurl);
    return library.functions();
}

}  // namespace curlloader
