#include "net/http_library.h"

#include <mutex>

#include "platform/shared_library.h"

#ifndef VZ_CURL_LIBRARY
#define VZ_CURL_LIBRARY "libcurl.so.4"
#endif
#ifndef VZ_SSL_LIBRARY
#define VZ_SSL_LIBRARY "libssl.so.3"
#endif
#ifndef VZ_CRYPTO_LIBRARY
#define VZ_CRYPTO_LIBRARY "libcrypto.so.3"
#endif

namespace vz::net {
namespace {

// Written once inside call_once and only read afterwards, so readers need no lock.
std::once_flag g_once;
HttpLibrary g_library;
std::string g_error;

template <class F>
util::Status find(const platform::SharedLibrary& library, const char* symbol, F& out) {
  auto address = platform::find_symbol(library, symbol);
  if (!address) return util::err(address.error());
  out = reinterpret_cast<F>(*address);
  return {};
}

}  // namespace

HttpLibraryNames built_http_library_names() {
  return {VZ_CURL_LIBRARY, VZ_SSL_LIBRARY, VZ_CRYPTO_LIBRARY};
}

namespace detail {

util::Result<HttpLibrary> load_http_library(const HttpLibraryNames& names) {
  // curl first: it brings the TLS library it was built on, and the two loads after it then
  // answer that same copy, whose objects curl hands to the trust-store callback.
  auto curl = platform::load_shared_library(names.curl);
  if (!curl) return util::err(curl.error());
  auto ssl = platform::load_shared_library(names.ssl);
  if (!ssl) return util::err(ssl.error());
  auto crypto = platform::load_shared_library(names.crypto);
  if (!crypto) return util::err(crypto.error());

  HttpLibrary lib{};
  auto& c = lib.curl;
  auto& o = lib.crypto;
  const util::Status steps[] = {
      find(*curl, "curl_global_init", c.global_init),
      find(*curl, "curl_easy_init", c.easy_init),
      find(*curl, "curl_easy_cleanup", c.easy_cleanup),
      find(*curl, "curl_easy_reset", c.easy_reset),
      find(*curl, "curl_easy_setopt", c.easy_setopt),
      find(*curl, "curl_easy_getinfo", c.easy_getinfo),
      find(*curl, "curl_easy_perform", c.easy_perform),
      find(*curl, "curl_easy_strerror", c.easy_strerror),
      find(*curl, "curl_slist_append", c.slist_append),
      find(*curl, "curl_slist_free_all", c.slist_free_all),
      find(*curl, "curl_url", c.url),
      find(*curl, "curl_url_cleanup", c.url_cleanup),
      find(*curl, "curl_url_set", c.url_set),
      find(*curl, "curl_url_get", c.url_get),
      find(*curl, "curl_free", c.free),
      find(*crypto, "OPENSSL_init_crypto", o.init_crypto),
      find(*crypto, "ERR_clear_error", o.clear_error),
      find(*crypto, "BIO_new_mem_buf", o.bio_new_mem_buf),
      find(*crypto, "BIO_free", o.bio_free),
      find(*crypto, "PEM_read_bio_X509", o.pem_read_bio_x509),
      find(*crypto, "X509_free", o.x509_free),
      find(*crypto, "X509_STORE_new", o.store_new),
      find(*crypto, "X509_STORE_free", o.store_free),
      find(*crypto, "X509_STORE_up_ref", o.store_up_ref),
      find(*crypto, "X509_STORE_add_cert", o.store_add_cert),
      find(*crypto, "X509_STORE_load_file", o.store_load_file),
      find(*crypto, "X509_STORE_load_path", o.store_load_path),
      find(*crypto, "X509_STORE_get0_objects", o.store_get0_objects),
      find(*crypto, "X509_OBJECT_get0_X509", o.object_get0_x509),
      find(*crypto, "OPENSSL_sk_num", o.sk_num),
      find(*crypto, "OPENSSL_sk_value", o.sk_value),
      find(*ssl, "SSL_CTX_set1_cert_store", o.ssl_ctx_set1_cert_store),
  };
  for (const auto& step : steps)
    if (!step) return util::err(step.error());
  return lib;
}

}  // namespace detail

util::Result<const HttpLibrary*> http_library() {
  std::call_once(g_once, [] {
    auto lib = detail::load_http_library(built_http_library_names());
    if (!lib) {
      g_error = "the HTTP library cannot be loaded: " + lib.error();
      return;
    }
    // Transfers run on pool threads that can outlive main(); tearing the TLS library down in an
    // exit handler would free its tables under a handshake still running there. The process's
    // end reclaims everything anyway. Must come before anything else initialises OpenSSL.
    lib->crypto.init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (const CURLcode rc = lib->curl.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      g_error =
          std::string("the HTTP library cannot be initialised: ") + lib->curl.easy_strerror(rc);
      return;
    }
    g_library = *lib;
  });
  if (!g_error.empty()) return util::err(g_error);
  return &g_library;
}

const HttpLibrary& loaded_http_library() {
  return g_library;
}

}  // namespace vz::net
