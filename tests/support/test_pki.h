// A throw-away certificate authority and server certificates for tests that talk TLS to their own
// servers on 127.0.0.1. Clients trust `ca_cert` through their own setting (never by turning
// certificate or host-name checks off).
#pragma once

#include <filesystem>

#include "tests/support/http_server.h"

namespace vz::test {

struct TestPki {
  std::filesystem::path ca_cert;  // PEM of the authority that signed both identities below
  TlsIdentity server;             // valid for IP 127.0.0.1 and DNS localhost
  TlsIdentity wrong_host;         // valid only for DNS wrong-host.invalid
};

// Makes a new authority (EC P-256, valid for a day) and the two identities in `dir`, which must
// exist. Throws std::runtime_error when OpenSSL fails.
TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace vz::test
