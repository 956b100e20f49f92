// libcurl, loaded into the process when a transfer is first asked for, so a
// program that sends no request maps neither it nor the many libraries it
// pulls in. The types are libcurl's own (<curl/curl.h>); the functions are
// called through CurlFunctions.
#pragma once

#include <curl/curl.h>

#include <string>

namespace curlloader {

// The libcurl functions this program calls, with libcurl's signatures.
struct CurlFunctions {
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

// Deleters for std::unique_ptr: a transfer handle and a list of strings,
// given back through the library that made them.
struct EasyCleanup {
    const CurlFunctions* curl;
    void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
struct ListCleanup {
    const CurlFunctions* curl;
    void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

// A libcurl opened by name (a file name searched as the dynamic linker
// does, or a path), its functions resolved and the library initialised
// (curl_global_init). When that fails, the reason is said once on standard
// error, naming the library, and functions() is null. A library that was
// loaded stays loaded for the life of the process.
class CurlLibrary {
public:
    explicit CurlLibrary(const std::string& name);
    CurlLibrary(const CurlLibrary&) = delete;
    CurlLibrary& operator=(const CurlLibrary&) = delete;

    const CurlFunctions* functions() const { return loaded_ ? &functions_ : nullptr; }

private:
    CurlFunctions functions_{};
    bool loaded_ = false;
};

// The process's libcurl, "libcurl.so.4", loaded at the first call (once,
// whichever threads call); null when it cannot be loaded.
const CurlFunctions* curl();

}  // namespace curlloader
