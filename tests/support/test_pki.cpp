/*
 * Writes a throw-away certificate authority and two server identities signed by it as PEM files
 * into a folder. make_cert builds either a self-signed authority, when given no issuer, or a leaf
 * signed by the authority; make_test_pki calls it once for the authority and once per identity
 * through a local lambda. OpenSSL objects are held by unique_ptrs with freeing deleters, and each
 * checked step throws std::runtime_error through check, so a partly built set is freed on the way
 * out.
 */
#include "tests/support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/socket_util.h"

namespace vz::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  // Each call makes a new EC key on the P-256 curve.
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Naming the issuer and subject lets the "hash" and "keyid" extension values be computed from
  // the subject's and the issuer's keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               const char* san) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The value 2 selects X.509 version 3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago to 24 hours ahead, so a small clock difference does not make a fresh
  // certificate count as not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer the certificate names itself as issuer, and the caller must pass its own key as
  // issuer_key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Signing covers everything set above, so every extension must be added before this line.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "wb"));
  check(f != nullptr, "open certificate file");
  check(PEM_write_X509(f.get(), cert) == 1, "write certificate");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "wb"));
  check(f != nullptr, "open key file");
  // No cipher is given, so the key is written unencrypted and a server can load it without a
  // passphrase.
  check(PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir) {
  detail::init_openssl();
  TestPki pki;
  const Key ca_key = new_key();
  // A name of its own, not the build's extra CA's: a folder of hashed authorities is looked up by
  // the issuer's name only when no authority of that name is already held.
  const Cert ca =
      make_cert(ca_key.get(), "Vovezaraza Unit Test CA", nullptr, ca_key.get(), 1, nullptr);
  pki.ca_cert = dir / "ca.pem";
  write_cert(pki.ca_cert, ca.get());

  // Serials 2 and 3 keep both identities apart from the authority's serial 1.
  const auto identity = [&](const char* stem, const char* cn, long serial, const char* san) {
    const Key key = new_key();
    const Cert cert = make_cert(key.get(), cn, ca.get(), ca_key.get(), serial, san);
    TlsIdentity id;
    id.cert = dir / (std::string(stem) + ".pem");
    id.key = dir / (std::string(stem) + ".key");
    write_cert(id.cert, cert.get());
    write_key(id.key, key.get());
    return id;
  };
  pki.server = identity("server", "127.0.0.1", 2, "IP:127.0.0.1,DNS:localhost");
  pki.wrong_host = identity("wrong-host", "wrong-host.invalid", 3, "DNS:wrong-host.invalid");
  return pki;
}

}  // namespace vz::test
