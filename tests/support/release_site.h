// A release host for the tests of the update and policy flows: an HTTPS server that answers the
// paths it was given (404 elsewhere) and counts what it was asked; and the helpers those tests
// share: files, Base64, and detached signatures made by the real minisign tool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_server.h"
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

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string base64(const std::string& bytes);

// The .minisig text that `minisign -S -s key` makes for `bytes`; the files go into `dir`.
// A failing minisign fails the calling test.
std::string minisign_sign(const std::string& bytes, const std::filesystem::path& key,
                          const std::filesystem::path& dir);

}  // namespace vz::test
