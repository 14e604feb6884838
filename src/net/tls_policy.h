// The one TLS policy of the process: every HTTP client of the shell applies it, so no request can
// negotiate an older protocol, a weaker suite or another key-exchange group than these.
//
//   protocols  TLS 1.2 and TLS 1.3
//   suites     TLS 1.3: TLS_AES_256_GCM_SHA384, TLS_AES_128_GCM_SHA256,
//   TLS_CHACHA20_POLY1305_SHA256
//              TLS 1.2: ECDHE-ECDSA and ECDHE-RSA with AES-256-GCM, AES-128-GCM, CHACHA20-POLY1305
//   groups     X25519, P-256, P-384
//   trust      the system's certificate authorities, or the ones the environment names in
//              their place (CURL_CA_BUNDLE; else SSL_CERT_FILE, SSL_CERT_DIR), plus the build's
//              extra CA file (test builds only); certificate and host-name checks are always on
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vz::net {

// Sets the HTTP and TLS libraries up for the whole process, once: the TLS library without its
// exit handler, then the HTTP library. Every client builder calls it before its client exists, so
// no request is made before it; later calls do nothing but answer how the first went. The program
// start does not: the set-up runs with the first client, on its thread, not before the first
// window. The trusted authorities are read for the first client too (make_trust_store).
util::Status install_tls_policy();

namespace detail {

// The text of a PEM file of trusted authorities; fails when it cannot be read or holds no
// certificate, the error naming the file as `what` (e.g. "the CA file") and its path.
util::Result<std::string> read_ca_file(const std::filesystem::path& path, std::string_view what);

// The authorities one client trusts: the system's bundle and folder (or the environment's, read
// when the client is built), the build's extra CA, and the client's own extra PEM texts; each
// pair of bundle and folder is parsed once for the process. Shared by every connection of the
// client (and, without extras, by every client), so no connection parses the system bundle again.
// Opaque here (an X509_STORE) so that this header stays free of the TLS library.
using TrustStore = std::shared_ptr<void>;
util::Result<TrustStore> make_trust_store(const std::vector<std::string>& extra_ca_pem);

// Applies the policy and the trust store to one transfer handle (a CURL*, opaque for the same
// reason). The store must outlive the handle's transfers. Fails when the library refuses a setting.
util::Status apply_tls_policy(void* easy_handle, const TrustStore& trust);

}  // namespace detail
}  // namespace vz::net
