#include "platform/tls_policy.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#ifndef VZ_EXTRA_CA_FILE
#define VZ_EXTRA_CA_FILE ""
#endif

namespace vz::platform {
namespace {

constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

std::once_flag g_once;
// Filled once inside call_once and only read afterwards, so readers need no lock.
util::Result<std::string> g_build_ca = std::string();

util::Result<std::string> read_ca_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::err("cannot read the extra CA file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return util::err("the extra CA file " + path + " holds no PEM certificate");
  return text.str();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Runs inside curl for every new TLS connection, before the handshake. It only adds authorities to
// the context's store, so the system's trust and every check stay as they are. No exception may
// leave this function: it is called from C.
CURLcode add_extra_authorities(CURL*, void* ssl_ctx, void* user) noexcept {
  const auto* pems = static_cast<const std::vector<std::string>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  const auto add_all = [store](const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return false;
    bool any = false;
    for (;;) {
      std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      X509_STORE_add_cert(store, cert.get());  // the store takes its own reference
      any = true;
    }
    ERR_clear_error();  // the read that ends the loop leaves a "no start line" error behind
    return any;
  };
  const auto& build_ca = g_build_ca;
  if (build_ca.ok() && !build_ca->empty() && !add_all(*build_ca)) return CURLE_SSL_CACERT_BADFILE;
  if (pems) {
    for (const auto& pem : *pems)
      if (!add_all(pem)) return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

void install_tls_policy() {
  std::call_once(g_once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string path = VZ_EXTRA_CA_FILE;
    if (!path.empty()) g_build_ca = read_ca_file(path);
  });
}

namespace detail {

const util::Result<std::string>& build_extra_ca() {
  install_tls_policy();
  return g_build_ca;
}

util::Status apply_tls_policy(void* easy_handle, const std::vector<std::string>* extra_ca_pem) {
  CURL* easy = easy_handle;
  const auto set = [](CURLcode rc, const char* what) -> util::Status {
    if (rc != CURLE_OK)
      return util::err(std::string("TLS setting ") + what + ": " + curl_easy_strerror(rc));
    return {};
  };
  const long versions = long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_3};
  const std::pair<CURLcode, const char*> steps[] = {
      {curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L), "verify peer"},
      {curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L), "verify host"},
      {curl_easy_setopt(easy, CURLOPT_SSLVERSION, versions), "protocol versions"},
      {curl_easy_setopt(easy, CURLOPT_TLS13_CIPHERS, kTls13Suites), "TLS 1.3 suites"},
      {curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, kTls12Suites), "TLS 1.2 suites"},
      {curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, kGroups), "groups"},
      {curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L), "proxy verify peer"},
      {curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L), "proxy verify host"},
      {curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, versions), "proxy protocol versions"},
      {curl_easy_setopt(easy, CURLOPT_PROXY_TLS13_CIPHERS, kTls13Suites), "proxy TLS 1.3 suites"},
      {curl_easy_setopt(easy, CURLOPT_PROXY_SSL_CIPHER_LIST, kTls12Suites), "proxy TLS 1.2 suites"},
  };
  for (const auto& [rc, what] : steps)
    if (auto s = set(rc, what); !s) return s;

  const auto& build_ca = build_extra_ca();
  if (!build_ca) return util::err(build_ca.error());
  const bool extra = !build_ca->empty() || (extra_ca_pem && !extra_ca_pem->empty());
  if (extra) {
    // The store is extended per connection; curl's cache of parsed system authorities is shared
    // between connections of a handle, so it is switched off rather than extended in place.
    if (auto s = set(curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L), "CA cache"); !s)
      return s;
    if (auto s = set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_extra_authorities),
                     "extra authorities");
        !s)
      return s;
    void* user = const_cast<std::vector<std::string>*>(extra_ca_pem);  // read only in the callback
    if (auto s = set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, user), "extra authorities"); !s)
      return s;
  }
  return {};
}

}  // namespace detail
}  // namespace vz::platform
