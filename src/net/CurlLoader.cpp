// libcurl is loaded when the first network job starts, not when the launcher starts: the
// library and the two dozen libraries it needs would otherwise be mapped and relocated before
// every application launch. These definitions stand in for the libcurl functions the download
// thread calls and forward to the real ones.
#include "platform/SharedLibrary.h"

#include <curl/curl.h>

#include <cstdarg>
#include <mutex>

namespace {

struct CurlApi
{
    bool loaded = false;
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLM* (*multi_init)() = nullptr;
    CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
    CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
    CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
    CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
    CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
    CURLSH* (*share_init)() = nullptr;
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
    CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...) = nullptr;
    CURLcode (*easy_pause)(CURL*, int) = nullptr;
};

template <typename Fn> bool Resolve(const TSharedLibrary& library, const char* name, Fn& fn)
{
    fn = reinterpret_cast<Fn>(library.symbol(name));
    return fn != nullptr;
}

const CurlApi& Api()
{
    static CurlApi api;
    static std::once_flag once;
    std::call_once(once, [] {
        TSharedLibrary library;
        if (!library.loadSystem("libcurl.so.4"))
            return;
        api.loaded = Resolve(library, "curl_global_init", api.global_init) &&
                     Resolve(library, "curl_easy_init", api.easy_init) &&
                     Resolve(library, "curl_easy_setopt", api.easy_setopt) &&
                     Resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
                     Resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
                     Resolve(library, "curl_slist_append", api.slist_append) &&
                     Resolve(library, "curl_slist_free_all", api.slist_free_all) &&
                     Resolve(library, "curl_multi_init", api.multi_init) &&
                     Resolve(library, "curl_multi_add_handle", api.multi_add_handle) &&
                     Resolve(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
                     Resolve(library, "curl_multi_perform", api.multi_perform) &&
                     Resolve(library, "curl_multi_poll", api.multi_poll) &&
                     Resolve(library, "curl_multi_info_read", api.multi_info_read) &&
                     Resolve(library, "curl_multi_cleanup", api.multi_cleanup) &&
                     Resolve(library, "curl_multi_wakeup", api.multi_wakeup) &&
                     Resolve(library, "curl_share_init", api.share_init) &&
                     Resolve(library, "curl_share_setopt", api.share_setopt) &&
                     Resolve(library, "curl_multi_setopt", api.multi_setopt) &&
                     Resolve(library, "curl_easy_pause", api.easy_pause);
        // The library stays loaded for the rest of the process, as a linked one would.
        library.keepLoaded();
    });
    return api;
}

// Every option value and every information target is a long, a curl_off_t, a data or a
// function pointer: one machine word in an integer register on the 64-bit Linux ABIs, so the
// word is passed on unchanged.
static_assert(sizeof(void*) == 8 && sizeof(long) == 8 && sizeof(curl_off_t) == 8);

} // namespace

// The declarations in curl.h put an enumeration before the "...", which the compiler flags for
// va_start; enumerations are passed as int, so reading the following word is well defined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"

extern "C" {

CURLcode curl_global_init(long flags)
{
    return Api().loaded ? Api().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void)
{
    return Api().loaded ? Api().easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    if (!Api().loaded || !handle)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    void* value = va_arg(args, void*);
    va_end(args);
    return Api().easy_setopt(handle, option, value);
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    if (!Api().loaded || !handle)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* target = va_arg(args, void*);
    va_end(args);
    return Api().easy_getinfo(handle, info, target);
}

void curl_easy_cleanup(CURL* handle)
{
    if (Api().loaded && handle)
        Api().easy_cleanup(handle);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text)
{
    return Api().loaded ? Api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list)
{
    if (Api().loaded && list)
        Api().slist_free_all(list);
}

CURLM* curl_multi_init(void)
{
    return Api().loaded ? Api().multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy)
{
    return Api().loaded ? Api().multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy)
{
    return Api().loaded ? Api().multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running)
{
    return Api().loaded ? Api().multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs, int* ready)
{
    return Api().loaded ? Api().multi_poll(multi, extra, count, timeoutMs, ready) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued)
{
    return Api().loaded ? Api().multi_info_read(multi, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi)
{
    return Api().loaded && multi ? Api().multi_cleanup(multi) : CURLM_OK;
}

CURLSH* curl_share_init(void)
{
    return Api().loaded ? Api().share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...)
{
    if (!Api().loaded || !share)
        return CURLSHE_INVALID;
    va_list args;
    va_start(args, option);
    void* value = va_arg(args, void*);
    va_end(args);
    return Api().share_setopt(share, option, value);
}

CURLMcode curl_multi_wakeup(CURLM* multi)
{
    return Api().loaded ? Api().multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...)
{
    if (!Api().loaded || !multi)
        return CURLM_BAD_HANDLE;
    va_list args;
    va_start(args, option);
    void* value = va_arg(args, void*);
    va_end(args);
    return Api().multi_setopt(multi, option, value);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask)
{
    return Api().loaded && handle ? Api().easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}
}

#pragma GCC diagnostic pop
