// Owning handles for the HTTP library's objects: every transfer path, including its early error
// returns, gives them back through these and never by hand. And the two calls of curl that take
// their value through a variadic argument, typed so that a wrong kind of value does not compile.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <type_traits>

namespace vz::net {

struct CurlEasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlText = std::unique_ptr<char, CurlFree>;  // a text curl allocated

// curl_easy_setopt for the kinds of value curl takes: a long, a curl_off_t, or a pointer (data,
// text or callback). A narrower integer would reach curl's variadic read as the wrong size, so it
// does not compile.
template <class T>
CURLcode set_option(CURL* easy, CURLoption option, T value) {
  static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                "curl options take a long, a curl_off_t or a pointer");
  return curl_easy_setopt(easy, option, value);
}

// curl_easy_getinfo; `out` is where curl writes the value.
template <class T>
CURLcode get_info(CURL* easy, CURLINFO info, T* out) {
  return curl_easy_getinfo(easy, info, out);
}

}  // namespace vz::net
