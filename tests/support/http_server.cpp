/*
 * Implements the test HTTP server. The constructor optionally builds a TLS context, then a
 * listener and an acceptor thread. Each accepted socket gets a Conn and its own thread running
 * serve. serve parses one request head after another, skips any Content-Length body, records the
 * request, calls the handler and writes the answer. A false result from the writer closes the
 * connection. stopping_ is polled by every loop, and stop shuts sockets down so threads blocked in
 * reads return.
 */
#include "tests/support/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "tests/support/socket_util.h"
#include "util/text.h"

namespace vz::test {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

const char* usual_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // A status not listed gets the phrase "Status" unless the Response names its own reason.
      return "Status";
  }
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  // Only the first match counts; names are compared case-insensitively in ASCII.
  for (const auto& [n, v] : headers)
    if (util::iequals_ascii(n, name)) return v;
  return std::nullopt;
}

struct HttpServer::Conn {
  std::mutex m;  // guards fd against a stop() that shuts it down from another thread
  int fd = -1;
  SSL* ssl = nullptr;
  std::string in;

  ~Conn() {
    if (ssl) SSL_free(ssl);
    close();
  }
  void close() {
    std::lock_guard lock(m);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void shutdown() {
    std::lock_guard lock(m);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Reads more input into `in`; false at end of stream or error.
  bool fill() {
    char buf[16384];
    ssize_t n;
    if (ssl) {
      // Any SSL_read result of zero or less ends input; EINTR is retried only on plain sockets.
      n = SSL_read(ssl, buf, sizeof buf);
    } else {
      do
        n = ::recv(fd, buf, sizeof buf, 0);
      while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool write(std::string_view data) {
    if (!ssl) return detail::send_all(fd, data);
    while (!data.empty()) {
      // SSL_write takes an int length, so data goes in pieces of at most 1 MiB, and partial writes
      // advance the view.
      const int n =
          SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

HttpServer::HttpServer(Handler handler, std::optional<TlsIdentity> tls)
    : handler_(std::move(handler)) {
  detail::ignore_sigpipe();
  if (tls) {
    detail::init_openssl();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Any failing setup step frees the context and throws, so a bad identity fails the test at
    // construction.
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        (tls->tls12_only && SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) ||
        (!tls->tls12_ciphers.empty() &&
         SSL_CTX_set_cipher_list(ctx, tls->tls12_ciphers.c_str()) != 1) ||
        (!tls->groups.empty() && SSL_CTX_set1_groups_list(ctx, tls->groups.c_str()) != 1)) {
      if (ctx) SSL_CTX_free(ctx);
      throw std::runtime_error("test server: cannot load the TLS identity");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = detail::listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpServer::url(std::string_view path) const {
  return std::string(ssl_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

size_t HttpServer::request_count() const {
  std::lock_guard lock(m_);
  return requests_.size();
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

void HttpServer::stop() {
  // exchange lets only the first call proceed, so the destructor after an explicit stop does
  // nothing more.
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_);
    for (auto& c : conns_)
      c->shutdown();
    // The threads are moved out and joined without holding m_, because serve takes m_ to record
    // requests and would otherwise deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    t.join();
  std::lock_guard lock(m_);
  // Connections are dropped only after every thread has ended, so no thread still uses one.
  conns_.clear();
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    // The 50 ms wait lets the loop see stopping_ soon after stop sets it.
    if (!detail::wait_readable(listen_fd_, 50)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lock(m_);
    conns_.push_back(conn);
    ++open_;
    threads_.emplace_back([this, conn] {
      serve(conn);
      // This releases the socket as soon as serve returns; the Conn itself stays in conns_ until
      // stop.
      conn->close();
      --open_;
    });
  }
}

void HttpServer::serve(std::shared_ptr<Conn> conn) {
  if (ssl_ctx_) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(conn->ssl, conn->fd);
    if (SSL_accept(conn->ssl) != 1) {
      ERR_clear_error();
      return;
    }
  }
  while (!stopping_) {
    size_t end;
    while ((end = conn->in.find("\r\n\r\n")) == std::string::npos) {
      // A head over 64 KiB or a failed read ends the connection.
      if (conn->in.size() > 65536 || !conn->fill()) return;
    }
    const std::string head = conn->in.substr(0, end);
    conn->in.erase(0, end + 4);

    Request req;
    size_t line_end = head.find("\r\n");
    const std::string_view line = std::string_view(head).substr(0, line_end);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (const auto scheme = req.target.find("://"); scheme != std::string::npos) {
      const auto path = req.target.find('/', scheme + 3);
      req.target = path == std::string::npos ? "/" : req.target.substr(path);
    }
    while (line_end != std::string::npos) {
      const size_t next = head.find("\r\n", line_end + 2);
      const std::string_view h = std::string_view(head).substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      // Lines without a colon are skipped; names and values lose surrounding spaces and tabs.
      if (const auto colon = h.find(':'); colon != std::string_view::npos)
        req.headers.emplace_back(std::string(trim(h.substr(0, colon))),
                                 std::string(trim(h.substr(colon + 1))));
      line_end = next;
    }
    if (const auto length = req.header("content-length")) {
      size_t n = 0;
      // A value that does not parse leaves n at 0, so no body is read. Body bytes that are read
      // are discarded.
      std::from_chars(length->data(), length->data() + length->size(), n);
      while (conn->in.size() < n)
        if (!conn->fill()) return;
      conn->in.erase(0, n);
    }
    {
      std::lock_guard lock(m_);
      // The request is recorded before the handler runs, so hanging or failing requests are
      // counted too.
      requests_.push_back(req);
    }

    Response res;
    try {
      res = handler_(req);
    } catch (const std::exception& e) {
      res = Response{};
      res.status = 500;
      res.body = e.what();
    }
    if (res.hang) {
      // The connection is held open without an answer; only stop ends the wait.
      while (!stopping_)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    if (!write_response(*conn, req, res)) return;
    const auto connection = req.header("connection");
    if (connection && util::iequals_ascii(*connection, "close")) return;
  }
}

bool HttpServer::write_response(Conn& conn, const Request& req, const Response& res) {
  if (res.endless) return write_endless(conn, req, res);
  // With a handler-supplied Transfer-Encoding header the body is still written verbatim, so the
  // handler must encode it itself.
  const bool has_length = find_header(res.headers, "content-length").has_value();
  const bool chunked = find_header(res.headers, "transfer-encoding").has_value();
  // Without a length the body ends where the connection does.
  const bool close_after = (!has_length && !res.send_length && !chunked) || res.cut_after;
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " +
                     (res.reason.empty() ? usual_reason(res.status) : res.reason) + "\r\n";
  for (const auto& [n, v] : res.headers)
    head += n + ": " + v + "\r\n";
  if (!has_length && res.send_length)
    head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  if (close_after) head += "Connection: close\r\n";
  head += "\r\n";
  if (!conn.write(head)) return false;
  // HEAD gets the headers only; with close_after set, its connection closes just as a GET's would.
  if (req.method == "HEAD") return !close_after;

  const auto deadline = std::chrono::steady_clock::now() + res.stall_before_body;
  // The stall is slept in 10 ms steps, so stop can cut it short.
  while (!stopping_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const size_t total = res.cut_after ? std::min(*res.cut_after, res.body.size()) : res.body.size();
  const size_t chunk =
      res.bytes_per_second ? std::max<size_t>(1, res.bytes_per_second / 20) : 1 << 20;
  const auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < total;) {
    if (stopping_) return false;
    const size_t n = std::min(chunk, total - sent);
    if (!conn.write(std::string_view(res.body).substr(sent, n))) return false;
    sent += n;
    // Bytes are counted per piece, so body_bytes_sent grows while a paced body is still on its
    // way.
    body_sent_ += n;
    if (res.bytes_per_second) {
      const auto due = start + std::chrono::microseconds(sent * 1000000 / res.bytes_per_second);
      std::this_thread::sleep_until(due);
    }
  }
  // When close_after is set this returns false, and serve closes the connection. That close is
  // what ends a body with no length, or a cut one.
  return !close_after;
}

bool HttpServer::write_endless(Conn& conn, const Request& req, const Response& res) {
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " +
                     (res.reason.empty() ? usual_reason(res.status) : res.reason) + "\r\n";
  for (const auto& [n, v] : res.headers)
    head += n + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  if (!conn.write(head)) return false;
  // A zero-size chunk would end a chunked body, so HEAD or an empty body stops after the headers
  // and the connection closes.
  if (req.method == "HEAD" || res.body.empty()) return false;
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", res.body.size());
  // The chunk is framed once and written again and again: a 5-byte body becomes "5\r\n", then the
  // body, then "\r\n".
  const std::string chunk = size_line + res.body + "\r\n";
  // Ends only when a write fails: the client stopped reading and closed its end.
  while (!stopping_) {
    if (!conn.write(chunk)) return false;
    body_sent_ += res.body.size();
  }
  // The result is always false, so serve closes the connection afterwards.
  return false;
}

}  // namespace vz::test
