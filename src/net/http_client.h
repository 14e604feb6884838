// The shell's HTTP client (HTTP/1.1 and HTTP/2, TLS under the process-wide policy of
// tls_policy.h). A client is built from its time-outs and serves one request at a time; requests
// carry no header of the shell's own making (no user agent) beyond the ones a caller adds.
//
// Sending and reading are told apart: `get`/`head` answer once the final response's status line and
// headers have arrived, or fail ("send" failure: no connection, time-out before the headers, TLS or
// address error, a proxy refusal). A transfer that breaks after those headers still gives a
// response, and its error comes from `read_body` ("read" failure).
//
// Redirects are followed (at most 10), hop by hop: from an https address to https only (a redirect
// to plain http fails the request), from an http address to http or https, and once a hop is on
// https the rest of the chain stays there. The scheme of an address is the one curl reads in it
// ("https:/host/…" with one slash is https), for the first address and for every redirect. The
// overall time-out holds for the whole chain.
//
// Every GET has a body limit (kMaxBodyBytes unless the caller names a smaller one): a response
// that announces a longer body stops at its headers, and a body without a length stops as soon as
// it passes the limit; either way the send succeeds and `read_body` fails.
//
// Proxies come from the environment, chosen for each hop by its own address:
// `http_proxy`/`HTTP_PROXY` for http addresses, `https_proxy`/`HTTPS_PROXY` for https,
// `all_proxy`/`ALL_PROXY` for both, `no_proxy`/`NO_PROXY` for exceptions; the lower-case name wins
// when both are set.
//
// A request ends within its client's time-outs whatever the name server does: the connect limit
// covers the name lookup, and a lookup still running then is left behind, not waited for.
//
// A running request polls the cancel state of the runtime task that sent it (runtime.h): aborting
// the task stops the transfer within about a second, and the request fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vz::net {

struct HttpClientOptions {
  // Limit for setting up the connection (TCP, proxy tunnel, TLS handshake).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Limit for the whole request, from sending it until its body has been read.
  std::optional<std::chrono::milliseconds> total_timeout;
  // A transfer that receives nothing for this long ends; a slow one that keeps receiving goes on.
  std::optional<std::chrono::milliseconds> read_timeout;
  // PEM file of one more trusted certificate authority, beside the system's (tests).
  std::optional<std::filesystem::path> extra_ca_file;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The body size limit of a request that names none: generous for an update package, and a bound
// on what a host can make the shell hold where no size is known beforehand.
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 30;

// The read failure of a body stopped at its limit: "the response body (N bytes) exceeds the limit
// of L bytes", with its length as far as known.
std::string body_limit_text(std::uint64_t length, std::uint64_t limit);

// The standard reason phrase of a status code ("Not Found"), empty for an unknown code.
std::string_view reason_phrase(int status);
// The status code and its standard reason phrase: "206 Partial Content"; the bare number for a code
// without one.
std::string status_text(int status);

class HttpResponse {
 public:
  int status() const { return status_; }
  // The value of the first header of that name (matched without regard to case), as received
  // (outer blanks removed; the bytes are not checked for any character set).
  std::optional<std::string> header(std::string_view name) const;
  const HttpHeaders& headers() const { return headers_; }
  // Set when the body was stopped at the request's size limit: its length as far as it is known
  // (the announced Content-Length, or the bytes that had arrived when the read stopped). The body
  // is then not kept, and read_body() fails.
  std::optional<std::uint64_t> oversize_length() const { return oversize_length_; }
  // The whole body; the error of a transfer that broke after the headers had arrived. Moves the
  // body out: a second call answers an empty body.
  util::Result<std::string> read_body();

 private:
  friend class HttpClient;
  int status_ = 0;
  HttpHeaders headers_;
  std::string body_;
  std::optional<std::string> body_error_;
  std::optional<std::uint64_t> oversize_length_;
};

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // `max_body`: the most body bytes this request may read; past it the transfer is stopped.
  util::Result<HttpResponse> get(std::string_view url, const HttpHeaders& headers = {},
                                 std::uint64_t max_body = kMaxBodyBytes);
  util::Result<HttpResponse> head(std::string_view url, const HttpHeaders& headers = {});

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  friend util::Result<HttpClient> build_http_client(const HttpClientOptions&);
  util::Result<HttpResponse> send(bool head, std::string_view url, const HttpHeaders& headers,
                                  std::uint64_t max_body);
  std::unique_ptr<Impl> impl_;
};

// Builds a client; fails when the HTTP library cannot be loaded or cannot make a handle, or the
// extra CA file cannot be read. The first client installs the TLS policy (tls_policy.h).
util::Result<HttpClient> build_http_client(const HttpClientOptions& options);

}  // namespace vz::net
