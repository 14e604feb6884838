// A release host for the tests of the update and policy flows: an HTTPS server that answers the
// paths it was given (404 elsewhere) and counts what it was asked; the helpers those tests share
// (Base64, detached signatures made by the real minisign tool, the key the test build trusts); and
// ReleaseHostsTest, the fixture both start from.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace vz::test {

class ReleaseSite {
 public:
  explicit ReleaseSite(const TlsIdentity& id);

  void route(const std::string& path, Handler h);
  void put(const std::string& path, Response r);
  // The answers in turn; the last one repeats.
  void put_sequence(const std::string& path, std::vector<Response> seq);

  std::string url(const std::string& path) const { return server_.url(path); }
  // Requests of a path (and method, when given), and of every path.
  size_t count(const std::string& path, const std::string& method = "") const;
  size_t count() const { return server_.request_count(); }
  std::vector<std::string> asked() const;  // request targets, in order
  // Body bytes written to every client so far.
  uint64_t body_bytes_sent() const { return server_.body_bytes_sent(); }
  uint16_t port() const { return server_.port(); }
  void stop() { server_.stop(); }

 private:
  Response answer(const Request& r);
  std::mutex m_;
  std::map<std::string, Handler> routes_;
  HttpServer server_;  // last: its threads use the members above
};

std::string base64(const std::string& bytes);

// The .minisig text that `minisign -S -s key` makes for `bytes`; the files go into `dir`.
// A failing minisign fails the calling test.
std::string minisign_sign(const std::string& bytes, const std::filesystem::path& key,
                          const std::filesystem::path& dir);

// The committed key pair the test build trusts: e2e.pub and e2e.key.
std::filesystem::path trusted_key_dir();

// An https address on 127.0.0.1 with `path` where nobody listens any more.
std::string dead_url(const std::string& path);

// The ground of the update and policy tests: no proxy from the machine, a test CA in a folder of
// the test's own, the trusted public key in Base64, and two release hosts `a_` and `b_` (of type
// `Site`, a ReleaseSite or a class derived from it).
template <class Site = ReleaseSite>
class ReleaseHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_proxy_env(env_vars_);
    pki_ = make_test_pki(dir_.path());
    pubkey_ = base64(read_file(trusted_key_dir() / "e2e.pub"));
    a_ = std::make_unique<Site>(pki_.server);
    b_ = std::make_unique<Site>(pki_.server);
  }

  // The .minisig text of `bytes` signed with `key`, by default the trusted one.
  std::string minisig(const std::string& bytes,
                      const std::filesystem::path& key = trusted_key_dir() / "e2e.key") {
    return minisign_sign(bytes, key, dir_.path());
  }

  ScopedEnv env_vars_;
  TempDir dir_;
  TestPki pki_;
  std::string pubkey_;
  std::unique_ptr<Site> a_, b_;
};

}  // namespace vz::test
