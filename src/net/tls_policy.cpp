#include "net/tls_policy.h"

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "net/curl_handles.h"
#include "platform/paths.h"

#ifndef VZ_EXTRA_CA_FILE
#define VZ_EXTRA_CA_FILE ""
#endif

namespace vz::net {
namespace {

constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Filled once inside call_once and only read afterwards, so readers need no lock.
std::once_flag g_store_once;
util::Result<std::string> g_build_ca = std::string();
std::string g_system_file;  // where curl itself would read the system's bundle and folder
std::string g_system_folder;

// The authorities of one pair of places (bundle file, hashed folder), parsed once each: the
// system's pair, or the one the environment names. Never freed.
struct BaseStore {
  X509_STORE* store = nullptr;
  std::string error;
};
std::mutex g_bases_mutex;
using BaseStores = std::map<std::pair<std::string, std::string>, BaseStore>;
// Not destroyed at exit: transfers on pool threads that outlive main() may still verify against
// these stores.
BaseStores& base_stores() {
  static auto* stores = new BaseStores();
  return *stores;
}

bool add_pem(X509_STORE* store, const std::string& pem) {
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
}

// The folder lookup is lazy (one hashed file per issuer looked up), so adding it costs nothing. A
// list of folders separated by ":" is taken as OpenSSL takes SSL_CERT_DIR.
void add_folder(X509_STORE* store, const std::string& folder) {
  if (!folder.empty()) X509_STORE_load_path(store, folder.c_str());
  ERR_clear_error();
}

void find_system_places() {
  CurlEasy probe(curl_easy_init());
  const char* file = nullptr;
  const char* folder = nullptr;
  if (probe) {
    get_info(probe.get(), CURLINFO_CAINFO, &file);
    get_info(probe.get(), CURLINFO_CAPATH, &folder);
  }
  if (file) g_system_file = file;
  if (folder) g_system_folder = folder;
}

std::optional<std::string> set_env(const char* name) {
  auto value = platform::env_var(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The places to trust, as other programs on this machine take them. As curl does: CURL_CA_BUNDLE
// names the bundle in place of the system's; without it SSL_CERT_FILE and SSL_CERT_DIR stand in
// for the system's bundle and folder, each on its own, as they do for OpenSSL's default paths.
std::pair<std::string, std::string> trusted_places() {
  if (auto bundle = set_env("CURL_CA_BUNDLE")) return {*bundle, g_system_folder};
  auto file = set_env("SSL_CERT_FILE");
  auto folder = set_env("SSL_CERT_DIR");
  return {file.value_or(g_system_file), folder.value_or(g_system_folder)};
}

BaseStore build_base_store(const std::string& file, const std::string& folder) {
  BaseStore base;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) {
    base.error = "cannot create a certificate store";
    return base;
  }
  // A file that cannot be read adds nothing, as for OpenSSL's own default paths.
  if (!file.empty()) X509_STORE_load_file(store.get(), file.c_str());
  ERR_clear_error();
  if (!g_build_ca->empty() && !add_pem(store.get(), *g_build_ca)) {
    base.error = "the extra CA file " + std::string(VZ_EXTRA_CA_FILE) + " cannot be read";
    return base;
  }
  add_folder(store.get(), folder);
  base.store = store.release();
  return base;
}

// Runs inside curl for every new TLS connection, before the handshake: the connection verifies
// against the client's parsed store instead of reading the bundle again. Called from C: nothing may
// throw out of it.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) noexcept {
  auto* store = static_cast<X509_STORE*>(user);
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  // Takes its own reference.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace

util::Status install_tls_policy() {
  // Written once inside call_once and only read afterwards, so readers need no lock.
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    // Transfers run on pool threads that can outlive main(); tearing the TLS library down in an
    // exit handler would free its tables under a handshake still running there. The process's
    // end reclaims everything anyway. Must come before anything else initialises OpenSSL.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      error = std::string("the HTTP library cannot be initialised: ") + curl_easy_strerror(rc);
  });
  if (!error.empty()) return util::err(error);
  return {};
}

namespace detail {

util::Result<std::string> read_ca_file(const std::filesystem::path& path, std::string_view what) {
  const std::string named = std::string(what) + " " + path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::err("cannot read " + named);
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return util::err(named + " holds no PEM certificate");
  return text.str();
}

util::Result<TrustStore> make_trust_store(const std::vector<std::string>& extra_ca_pem) {
  if (auto installed = install_tls_policy(); !installed) return util::err(installed.error());
  // The authorities are parsed for the first client, on its thread, not at program start: the
  // system's bundle takes some 20 to 30 ms to parse, which the first window would wait for.
  std::call_once(g_store_once, [] {
    const std::string path = VZ_EXTRA_CA_FILE;
    if (!path.empty()) g_build_ca = read_ca_file(path, "the extra CA file");
    find_system_places();
  });
  if (!g_build_ca) return util::err(g_build_ca.error());
  const auto places = trusted_places();
  X509_STORE* base_store = nullptr;
  {
    std::lock_guard lock(g_bases_mutex);
    auto& stores = base_stores();
    auto it = stores.find(places);
    if (it == stores.end())
      it = stores.emplace(places, build_base_store(places.first, places.second)).first;
    if (!it->second.store) return util::err(it->second.error);
    base_store = it->second.store;
  }
  const auto release = [](void* s) { X509_STORE_free(static_cast<X509_STORE*>(s)); };
  if (extra_ca_pem.empty()) {
    X509_STORE_up_ref(base_store);
    return TrustStore(base_store, release);
  }
  // A store of the client's own: the base's certificates (shared references) and its extras.
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return util::err("cannot create a certificate store");
  const auto* objects = reinterpret_cast<const OPENSSL_STACK*>(X509_STORE_get0_objects(base_store));
  for (int i = 0; i < OPENSSL_sk_num(objects); ++i) {
    const auto* object = static_cast<const X509_OBJECT*>(OPENSSL_sk_value(objects, i));
    if (X509* cert = X509_OBJECT_get0_X509(object)) X509_STORE_add_cert(store.get(), cert);
  }
  for (const auto& pem : extra_ca_pem)
    if (!add_pem(store.get(), pem)) return util::err("an extra CA text holds no certificate");
  add_folder(store.get(), places.second);
  return TrustStore(store.release(), release);
}

util::Status apply_tls_policy(void* easy_handle, const TrustStore& trust) {
  CURL* easy = easy_handle;
  const long versions = long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_3};
  const char* no_file = nullptr;  // trust comes from the store below, never from curl's own files
  const std::pair<CURLcode, const char*> steps[] = {
      {set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L), "verify peer"},
      {set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L), "verify host"},
      {set_option(easy, CURLOPT_SSLVERSION, versions), "protocol versions"},
      {set_option(easy, CURLOPT_TLS13_CIPHERS, kTls13Suites), "TLS 1.3 suites"},
      {set_option(easy, CURLOPT_SSL_CIPHER_LIST, kTls12Suites), "TLS 1.2 suites"},
      {set_option(easy, CURLOPT_SSL_EC_CURVES, kGroups), "groups"},
      {set_option(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L), "proxy verify peer"},
      {set_option(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L), "proxy verify host"},
      {set_option(easy, CURLOPT_PROXY_SSLVERSION, versions), "proxy protocol versions"},
      {set_option(easy, CURLOPT_PROXY_TLS13_CIPHERS, kTls13Suites), "proxy TLS 1.3 suites"},
      {set_option(easy, CURLOPT_PROXY_SSL_CIPHER_LIST, kTls12Suites), "proxy TLS 1.2 suites"},
      {set_option(easy, CURLOPT_CAINFO, no_file), "CA file"},
      {set_option(easy, CURLOPT_CAPATH, no_file), "CA folder"},
      {set_option(easy, CURLOPT_PROXY_CAINFO, no_file), "proxy CA file"},
      {set_option(easy, CURLOPT_PROXY_CAPATH, no_file), "proxy CA folder"},
      {set_option(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L), "CA cache"},
      {set_option(easy, CURLOPT_SSL_CTX_FUNCTION, use_trust_store), "trust store"},
      {set_option(easy, CURLOPT_SSL_CTX_DATA, trust.get()), "trust store"},
  };
  for (const auto& [rc, what] : steps)
    if (rc != CURLE_OK)
      return util::err(std::string("TLS setting ") + what + ": " + curl_easy_strerror(rc));
  return {};
}

}  // namespace detail
}  // namespace vz::net
