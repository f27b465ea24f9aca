#include "net/curl_api.h"

#include <dlfcn.h>

#include <string>

#include "base/log.h"

namespace qv::net::curlapi {

namespace {

// Stand-ins when libcurl is missing: no handle is ever made, so the rest
// is never called with one.
CURLcode noGlobalInit(long) { return CURLE_FAILED_INIT; }
// The null handle is how callers learn that no transfer can start, so they must test it before
// going on.
CURL* noEasy() { return nullptr; }
void noEasyCleanup(CURL*) {}
CURLcode noEasySetopt(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode noEasyGetinfo(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
// Gives real text rather than null, since the client builds a std::string straight from this
// result.
const char* noEasyStrerror(CURLcode) { return "libcurl no disponible"; }
CURLSH* noShare() { return nullptr; }
CURLSHcode noShareSetopt(CURLSH*, CURLSHoption, ...) { return CURLSHE_INVALID; }
CURLSHcode noShareCleanup(CURLSH*) { return CURLSHE_INVALID; }
curl_slist* noSlistAppend(curl_slist*, const char*) { return nullptr; }
void noSlistFreeAll(curl_slist*) {}
CURLM* noMulti() { return nullptr; }
// Serves as both multi_add_handle and multi_remove_handle, which have the same signature.
CURLMcode noMultiHandle(CURLM*, CURL*) { return CURLM_BAD_HANDLE; }
CURLMcode noMultiPerform(CURLM*, int*) { return CURLM_BAD_HANDLE; }
CURLMcode noMultiPoll(CURLM*, curl_waitfd[], unsigned int, int, int*) { return CURLM_BAD_HANDLE; }
CURLMsg* noMultiInfoRead(CURLM*, int*) { return nullptr; }
CURLMcode noMultiCleanup(CURLM*) { return CURLM_BAD_HANDLE; }
const char* noMultiStrerror(CURLMcode) { return "libcurl no disponible"; }

// Filled by position: the order must follow the fields of Api exactly. Neighbours with equal
// signatures, such as the two noMultiHandle entries, would be swapped without a compile error.
constexpr Api kMissing = {noGlobalInit,   noEasy,          noEasyCleanup,  noEasySetopt,   noEasyGetinfo,
                          noEasyStrerror, noShare,         noShareSetopt,  noShareCleanup, noSlistAppend,
                          noSlistFreeAll, noMulti,         noMultiHandle,  noMultiHandle,  noMultiPerform,
                          noMultiPoll,    noMultiInfoRead, noMultiCleanup, noMultiStrerror};

// F is deduced from the field, and dlsym knows nothing of types, so the caller must pair each name
// with the field of the matching signature. A symbol that is not found leaves out null and returns
// false.
template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

Api load() {
  // The library the build was made against (its soname), never a path
  // taken from outside.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // dlerror clears the message as it returns it and may give null, so it is called once and its
    // result kept.
    const char* why = ::dlerror();
    base::Log(std::string("libcurl no disponible: ") + (why ? why : "no se pudo cargar"));
    return kMissing;
  }
  // lib is never closed, because the pointers stored here lead into it.
  Api a{};
  // The chain stops at the first name not found, leaving later fields null; that partial table is
  // dropped below in favour of kMissing. A function added to Api needs an entry both here and in
  // kMissing.
  const bool ok = bind(lib, "curl_global_init", a.global_init) && bind(lib, "curl_easy_init", a.easy_init) &&
                  bind(lib, "curl_easy_cleanup", a.easy_cleanup) && bind(lib, "curl_easy_setopt", a.easy_setopt) &&
                  bind(lib, "curl_easy_getinfo", a.easy_getinfo) && bind(lib, "curl_easy_strerror", a.easy_strerror) &&
                  bind(lib, "curl_share_init", a.share_init) && bind(lib, "curl_share_setopt", a.share_setopt) &&
                  bind(lib, "curl_share_cleanup", a.share_cleanup) && bind(lib, "curl_slist_append", a.slist_append) &&
                  bind(lib, "curl_slist_free_all", a.slist_free_all) && bind(lib, "curl_multi_init", a.multi_init) &&
                  bind(lib, "curl_multi_add_handle", a.multi_add_handle) &&
                  bind(lib, "curl_multi_remove_handle", a.multi_remove_handle) &&
                  bind(lib, "curl_multi_perform", a.multi_perform) && bind(lib, "curl_multi_poll", a.multi_poll) &&
                  bind(lib, "curl_multi_info_read", a.multi_info_read) &&
                  bind(lib, "curl_multi_cleanup", a.multi_cleanup) &&
                  bind(lib, "curl_multi_strerror", a.multi_strerror);
  if (!ok) {
    base::Log("libcurl no disponible: faltan funciones");
    return kMissing;
  }
  // Once, before any handle: it is not safe beside other threads' transfers.
  a.global_init(CURL_GLOBAL_DEFAULT);
  return a;
}

}  // namespace

const Api& Get() {
  static const Api api = load();
  return api;
}

}  // namespace qv::net::curlapi
