// The HTTP library (libcurl) and the TLS library under it (OpenSSL), loaded into the process when
// the first HTTP client is built rather than with the program: the two and the dozen libraries
// they bring take some 15 ms of CPU to map, link and initialise, which the first window would
// wait for. The HTTP layer reaches every function it calls through the tables here; the program
// does not link either library.
#pragma once

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <type_traits>

#include "util/result.h"

namespace vz::net {

// The functions of each library, with the types their headers declare.
struct CurlFunctions {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

struct CryptoFunctions {
  decltype(&::OPENSSL_init_crypto) init_crypto;
  decltype(&::ERR_clear_error) clear_error;
  decltype(&::BIO_new_mem_buf) bio_new_mem_buf;
  decltype(&::BIO_free) bio_free;
  decltype(&::PEM_read_bio_X509) pem_read_bio_x509;
  decltype(&::X509_free) x509_free;
  decltype(&::X509_STORE_new) store_new;
  decltype(&::X509_STORE_free) store_free;
  decltype(&::X509_STORE_up_ref) store_up_ref;
  decltype(&::X509_STORE_add_cert) store_add_cert;
  decltype(&::X509_STORE_load_file) store_load_file;
  decltype(&::X509_STORE_load_path) store_load_path;
  decltype(&::X509_STORE_get0_objects) store_get0_objects;
  decltype(&::X509_OBJECT_get0_X509) object_get0_x509;
  decltype(&::OPENSSL_sk_num) sk_num;
  decltype(&::OPENSSL_sk_value) sk_value;
  decltype(&::SSL_CTX_set1_cert_store) ssl_ctx_set1_cert_store;
};

struct HttpLibrary {
  CurlFunctions curl;
  CryptoFunctions crypto;
};

// Where the libraries are found: their sonames, those the build was made against by default.
struct HttpLibraryNames {
  std::string curl;
  std::string ssl;
  std::string crypto;
};
HttpLibraryNames built_http_library_names();

// The libraries of the build, loaded and initialised once for the process (the first call does
// it, later ones answer the same); thread-safe. Initialising them is the TLS policy's set-up
// (install_tls_policy): the TLS library without its exit handler, then the HTTP library. The error
// names the library or function that could not be had.
util::Result<const HttpLibrary*> http_library();

// The library's table after a successful http_library(): only for code that runs once a client
// exists (a client cannot be built without it).
const HttpLibrary& loaded_http_library();

namespace detail {
// Loads the libraries of `names` and finds every function, without initialising anything.
util::Result<HttpLibrary> load_http_library(const HttpLibraryNames& names);
}  // namespace detail

// curl_easy_setopt through the loaded table, for the kinds of value curl takes: a long, a
// curl_off_t, or a pointer (data, text or callback). A narrower integer would reach curl's
// variadic read as the wrong size, so it does not compile.
template <class T>
CURLcode set_option(CURL* easy, CURLoption option, T value) {
  static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                "curl options take a long, a curl_off_t or a pointer");
  return loaded_http_library().curl.easy_setopt(easy, option, value);
}

// curl_easy_getinfo through the loaded table; `out` is where curl writes the value.
template <class T>
CURLcode get_info(CURL* easy, CURLINFO info, T* out) {
  return loaded_http_library().curl.easy_getinfo(easy, info, out);
}

}  // namespace vz::net
