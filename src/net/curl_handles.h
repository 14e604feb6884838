// Owning handles for the HTTP library's objects: every transfer path, including its early error
// returns, gives them back through these and never by hand.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace vz::net {

struct CurlEasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

}  // namespace vz::net
