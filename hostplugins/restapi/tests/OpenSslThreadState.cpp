// OpenSSL keeps an error queue and a random generator per thread and frees
// them when the thread ends. The HTTP library's pool threads that run the
// TLS handshakes live until the process ends, after the leak check has
// looked, so that per-thread state is not reported as leaked. OpenSSL is
// built without frame pointers: only the full unwinder sees the frames the
// suppressions name.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:ERR_clear_error\n"
           "leak:EVP_RAND_CTX_new\n";
}

extern "C" __attribute__((visibility("default"))) const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
