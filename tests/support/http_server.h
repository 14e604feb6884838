// Test support: real HTTP/1.1 servers on 127.0.0.1 (plain or TLS) that tests start themselves.
//
// Library vz_test_support (link it, include "tests/support/<file>.h"):
//   http_server.h   HttpServer: a server on an ephemeral port that answers each request with a
//                   Handler; the Response can leave out Content-Length, break the body off, pace
//                   it, stall before it, stream it without end or never answer at all. Counts
//                   requests and keeps them.
//   file_server.h   file_handler(): a Handler that serves one byte string with Range support (or
//                   deliberately without), for download tests.
//   silent_server.h SilentServer: accepts connections and never answers (time-out tests).
//   forward_proxy.h ForwardProxy: an HTTP proxy (absolute-form GET and CONNECT tunnels) that only
//                   reaches 127.0.0.1/localhost and records what it was asked.
//   test_pki.h      make_test_pki(): a test CA with a server identity for 127.0.0.1/localhost and
//                   one for a wrong host name.
//   scoped_env.h    ScopedEnv and clear_proxy_env(): environment changes undone at scope end.
//   temp_dir.h      TempDir: a fresh folder under the temporary folder, removed at scope end.
//   files.h         read_file(), write_file(), lines_of(): whole files as bytes, text as lines.
//   release_site.h  ReleaseSite: a release host over TLS; minisign signatures, Base64, the key
//                   the test build trusts, and ReleaseHostsTest, the update and policy fixture.
//
// Servers run their own threads; a Handler may be called from several threads at once. Stopping
// (or destroying) a server closes every connection it holds and joins its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vz::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header by name, any case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // as sent; an absolute-form target is cut to its path
  Headers headers;
  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct Response {
  int status = 200;
  std::string reason;  // empty: the usual phrase of the status (or "Status")
  Headers headers;
  std::string body;  // not sent for HEAD
  // Adds Content-Length with the body's size unless `headers` already holds one. For HEAD the
  // body still gives the length, as for the GET it stands for.
  bool send_length = true;
  // Sends only this many body bytes, then closes the connection: a body that breaks off.
  std::optional<size_t> cut_after;
  // Body pace in bytes per second; 0 sends it at once.
  size_t bytes_per_second = 0;
  // Pause between the headers and the body.
  std::chrono::milliseconds stall_before_body{0};
  // Reads the request and then never answers; the connection is held until the server stops.
  bool hang = false;
  // Sends `body` again and again as chunks of a chunked body that never ends, until the client
  // goes away or the server stops (no Content-Length; `send_length` is not looked at).
  bool endless = false;

  static Response with_status(int status, std::string body = "") {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Response redirect(std::string location, int status = 302) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

using Handler = std::function<Response(const Request&)>;

struct TlsIdentity {
  std::filesystem::path cert;  // PEM certificate (chain)
  std::filesystem::path key;   // PEM private key
  // Narrowing of what the server accepts, to test a client's TLS policy; empty/false: OpenSSL's
  // defaults.
  bool tls12_only = false;
  std::string tls12_ciphers;  // OpenSSL cipher list for TLS 1.2
  std::string groups;         // key-exchange groups, e.g. "P-521"
};

class HttpServer {
 public:
  // Listens at once on 127.0.0.1 on a free port; TLS when `tls` is given.
  explicit HttpServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (https for TLS) followed by `path`.
  std::string url(std::string_view path = "") const;

  size_t request_count() const;
  std::vector<Request> requests() const;
  // Connections accepted and not yet closed.
  size_t open_connections() const { return open_.load(); }
  // Body bytes written to every client so far.
  uint64_t body_bytes_sent() const { return body_sent_.load(); }

  // Closes the listener and every connection; idempotent.
  void stop();

 private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> conn);
  bool write_response(Conn& conn, const Request& req, const Response& res);
  bool write_endless(Conn& conn, const Request& req, const Response& res);

  Handler handler_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept opaque here
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};
  std::atomic<uint64_t> body_sent_{0};
  mutable std::mutex m_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vz::test
