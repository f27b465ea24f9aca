#pragma once
// libcurl reached through the library loaded when the first transfer needs
// it rather than when the program starts: libcurl and what it brings (TLS,
// Kerberos, LDAP, SSH...) take longer to load than the program takes to
// start serving. Included by the outbound client only, after <curl/curl.h>:
// its calls keep their names and go through the loaded functions.

#include <curl/curl.h>

namespace qv::net::curlapi {

struct Api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  const char* (*multi_strerror)(CURLMcode);
};

// The functions, libcurl loaded (and initialised) the first time. When it
// cannot be loaded every transfer fails to start: the handles' makers
// give none, and the reason is logged once.
const Api& Get();

}  // namespace qv::net::curlapi

#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_share_setopt
#define curl_global_init qv::net::curlapi::Get().global_init
#define curl_easy_init qv::net::curlapi::Get().easy_init
#define curl_easy_cleanup qv::net::curlapi::Get().easy_cleanup
#define curl_easy_setopt qv::net::curlapi::Get().easy_setopt
#define curl_easy_getinfo qv::net::curlapi::Get().easy_getinfo
#define curl_easy_strerror qv::net::curlapi::Get().easy_strerror
#define curl_share_init qv::net::curlapi::Get().share_init
#define curl_share_setopt qv::net::curlapi::Get().share_setopt
#define curl_share_cleanup qv::net::curlapi::Get().share_cleanup
#define curl_slist_append qv::net::curlapi::Get().slist_append
#define curl_slist_free_all qv::net::curlapi::Get().slist_free_all
#define curl_multi_init qv::net::curlapi::Get().multi_init
#define curl_multi_add_handle qv::net::curlapi::Get().multi_add_handle
#define curl_multi_remove_handle qv::net::curlapi::Get().multi_remove_handle
#define curl_multi_perform qv::net::curlapi::Get().multi_perform
#define curl_multi_poll qv::net::curlapi::Get().multi_poll
#define curl_multi_info_read qv::net::curlapi::Get().multi_info_read
#define curl_multi_cleanup qv::net::curlapi::Get().multi_cleanup
#define curl_multi_strerror qv::net::curlapi::Get().multi_strerror
