// Owning handles for the HTTP library's objects: every transfer path, including its early error
// returns, gives them back through these and never by hand. Handles exist only once the library
// is loaded (http_library.h).
#pragma once

#include <memory>

#include "net/http_library.h"

namespace vz::net {

struct CurlEasyCleanup {
  void operator()(CURL* easy) const { loaded_http_library().curl.easy_cleanup(easy); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const { loaded_http_library().curl.slist_free_all(list); }
};
struct CurlUrlCleanup {
  void operator()(CURLU* url) const { loaded_http_library().curl.url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { loaded_http_library().curl.free(text); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlText = std::unique_ptr<char, CurlFree>;  // a text curl allocated

}  // namespace vz::net
