#include "net/http_client.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "net/curl_handles.h"
#include "net/tls_policy.h"
#include "platform/paths.h"
#include "rt/runtime.h"
#include "util/text.h"

namespace vz::net {
namespace {

constexpr long kMaxRedirects = 10;
constexpr std::uint64_t kMaxRedirectBody = std::uint64_t{1} << 20;

std::string_view trim_ows(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

// What one transfer collects. Only curl's callbacks write it, on the thread that runs the
// transfer, so it needs no lock.
struct Transfer {
  bool head = false;
  HttpHeaders headers;
  int block_status = 0;
  // True once the headers of the response that the caller gets (not an interim 1xx, not a redirect
  // that curl follows) have ended: from then on a failure is a body failure.
  bool final_headers = false;
  std::string body;
  // The request's body limit, the body bytes of the final response so far, and the body's length
  // as far as known once it passed the limit.
  std::uint64_t max_body = 0;
  std::uint64_t received = 0;
  std::uint64_t redirect_body = 0;  // of the current redirect answer, which is not kept
  std::optional<std::uint64_t> oversize;
  std::chrono::steady_clock::time_point last_receive;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::shared_ptr<rt::CancelState> cancel;
  std::string abort_reason;
};

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return util::iequals_ascii(h.first, name); });
}

std::string oversize_text(const Transfer& t) {
  return body_limit_text(*t.oversize, t.max_body);
}

// False when the final response announces a body past the request's limit: the transfer stops
// before any of it is read.
bool end_of_header_block(Transfer& t) {
  const int s = t.block_status;
  const bool interim = s >= 100 && s < 200;
  const bool followed = s >= 300 && s < 400 && s != 304 && has_header(t.headers, "location");
  if (interim || followed) return true;
  t.final_headers = true;
  if (t.head) return true;
  for (const auto& [name, value] : t.headers) {
    if (!util::iequals_ascii(name, "content-length")) continue;
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc() || end != value.data() + value.size()) break;  // curl judges it
    if (length > t.max_body) {
      t.oversize = length;
      t.abort_reason = oversize_text(t);
      return false;
    }
    // Within the limit the announced length is trusted with memory up front.
    t.body.reserve(static_cast<size_t>(length));
    break;
  }
  return true;
}

// The callbacks below are called from C: nothing may throw out of them.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    t.last_receive = std::chrono::steady_clock::now();
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after an interim answer or a redirect): forget the earlier one.
      t.headers.clear();
      t.body.clear();
      t.received = 0;
      t.redirect_body = 0;
      t.final_headers = false;
      t.block_status = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        const auto code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t.block_status);
      }
      return n;
    }
    if (trim_ows(line).empty()) {
      if (!t.final_headers && !end_of_header_block(t)) return 0;
      return n;
    }
    if (t.final_headers) return n;  // trailers of a chunked body
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                           std::string(trim_ows(line.substr(colon + 1))));
    return n;
  } catch (...) {
    t.abort_reason = "out of memory while reading the response headers";
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    t.last_receive = std::chrono::steady_clock::now();
    if (!t.final_headers) {
      // The body of a redirect that is followed: nobody reads it, but its length is bounded too.
      t.redirect_body += n;
      if (t.redirect_body <= kMaxRedirectBody) return n;
      t.abort_reason = "a redirect's body passes " + std::to_string(kMaxRedirectBody) + " bytes";
      return n == 0 ? 1 : 0;
    }
    t.received += n;
    if (t.received > t.max_body) {
      // Stop as soon as the body passes what the caller can use; what came so far is dropped.
      t.oversize = t.received;
      t.abort_reason = oversize_text(t);
      std::string().swap(t.body);
      return n == 0 ? 1 : 0;
    }
    t.body.append(data, n);
    return n;
  } catch (...) {
    t.abort_reason = "out of memory while reading the response body";
    return n == 0 ? 1 : 0;
  }
}

// curl calls this at least about once a second while a transfer runs, also while no data arrives:
// the place to notice an aborted task and a stalled transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  try {
    if (t.cancel && t.cancel->cancelled()) {
      t.abort_reason = "the request was cancelled";
      return 1;
    }
    if (t.read_timeout && std::chrono::steady_clock::now() - t.last_receive > *t.read_timeout) {
      t.abort_reason = "no data received for " + std::to_string(t.read_timeout->count()) + " ms";
      return 1;
    }
  } catch (...) {
    t.abort_reason = "the request was cancelled";
    return 1;
  }
  return 0;
}

// The scheme curl speaks for `url`, read by curl's own URL parser with the flags of the parse a
// transfer makes of its address: "https:/host/…" (one slash) and "HTTPS://" are https, as curl
// takes them. Empty when curl cannot read the address; the transfer then fails on its own.
std::string scheme_of(const std::string& url) {
  const CurlUrl parsed(curl_url());
  if (!parsed) return {};
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
  const CurlText owned(scheme);
  return owned.get();
}

// curl reads only the lower-case http_proxy (the upper-case name can be set by a web server for
// its CGI children); the shell is no CGI program, so HTTP_PROXY counts as well. no_proxy/NO_PROXY
// is still honoured by curl for a proxy given this way.
std::optional<std::string> upper_case_http_proxy(std::string_view scheme) {
  if (!util::iequals_ascii(scheme, "http")) return std::nullopt;
  const auto lower = platform::env_var("http_proxy");
  if (lower && !lower->empty()) return std::nullopt;
  auto upper = platform::env_var("HTTP_PROXY");
  if (!upper || upper->empty()) return std::nullopt;
  return upper;
}

}  // namespace

std::string body_limit_text(std::uint64_t length, std::uint64_t limit) {
  return "the response body (" + std::to_string(length) + " bytes) exceeds the limit of " +
         std::to_string(limit) + " bytes";
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string status_text(int status) {
  const auto phrase = reason_phrase(status);
  std::string text = std::to_string(status);
  if (!phrase.empty()) text.append(" ").append(phrase);
  return text;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (util::iequals_ascii(n, name)) return v;
  return std::nullopt;
}

util::Result<std::string> HttpResponse::read_body() {
  if (body_error_) return util::err(*body_error_);
  return std::exchange(body_, std::string());
}

struct HttpClient::Impl {
  HttpClientOptions options;
  detail::TrustStore trust;  // parsed at build time; every connection of the client uses it
  CurlEasy easy;
  std::mutex busy;  // one transfer at a time on the handle
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

util::Result<HttpResponse> HttpClient::get(std::string_view url, const HttpHeaders& headers,
                                           std::uint64_t max_body) {
  return send(false, url, headers, max_body);
}

util::Result<HttpResponse> HttpClient::head(std::string_view url, const HttpHeaders& headers) {
  return send(true, url, headers, 0);
}

util::Result<HttpResponse> HttpClient::send(bool head, std::string_view url,
                                            const HttpHeaders& headers, std::uint64_t max_body) {
  std::lock_guard lock(impl_->busy);
  CURL* easy = impl_->easy.get();
  // Reset drops every option of the previous request but keeps the handle's open connections.
  curl_easy_reset(easy);

  Transfer t;
  t.head = head;
  t.max_body = max_body;
  t.read_timeout = impl_->options.read_timeout;
  t.cancel = rt::this_task::cancel_state();
  t.last_receive = std::chrono::steady_clock::now();

  CurlSlist header_list;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown) return util::err("out of memory while building the request headers");
    // The append returns the head of the list: the one already owned, or a new one for the first.
    (void)header_list.release();
    header_list.reset(grown);
  }

  char errbuf[CURL_ERROR_SIZE] = {};
  const auto& opt = impl_->options;
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = set_option(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  // Redirects are followed here, one hop at a time, so that each hop gets the proxy of its own
  // scheme: curl, following them itself, would keep a proxy set for the first address.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM-based name-lookup time-outs
  // A name lookup runs on a thread of curl's that cannot be interrupted; at the end of a transfer
  // that timed out curl would otherwise wait for it, and a name server that never answers keeps
  // it for as long as the C library's resolver retries (tens of seconds). Left on its own, the
  // thread ends when the lookup does and frees what it holds.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (head) {
    set(CURLOPT_NOBODY, 1L);
    // A HEAD answer has no body to delimit: its Content-Length is only information for the caller,
    // who judges the value itself, so curl must not refuse the whole answer over an odd one.
    set(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  }
  if (header_list) set(CURLOPT_HTTPHEADER, header_list.get());
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, &t);
  if (opt.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, long(opt.connect_timeout->count()));
  if (rc != CURLE_OK) return util::err(std::string("request setting: ") + curl_easy_strerror(rc));
  if (auto s = detail::apply_tls_policy(easy, impl_->trust); !s) return util::err(s.error());

  // The overall limit holds for the whole chain of hops, not for each.
  const auto started = std::chrono::steady_clock::now();
  std::string hop_url(url);
  bool on_https = false;
  for (long redirects = 0;; ++redirects) {
    const std::string scheme = scheme_of(hop_url);
    // A request that has been on https stays there: a hop to plain http fails the request, in
    // curl's own words. An address whose scheme cannot be read gets the strict list too.
    on_https = on_https || !util::iequals_ascii(scheme, "http");
    const auto proxy = upper_case_http_proxy(scheme);
    errbuf[0] = '\0';
    set(CURLOPT_URL, hop_url.c_str());
    set(CURLOPT_PROTOCOLS_STR, on_https ? "https" : "http,https");
    // None given: curl reads the environment for this hop's scheme itself.
    set(CURLOPT_PROXY, proxy ? proxy->c_str() : static_cast<const char*>(nullptr));
    if (opt.total_timeout) {
      const auto left = *opt.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started);
      if (left.count() <= 0)
        return util::err("Operation timed out after " + std::to_string(opt.total_timeout->count()) +
                         " milliseconds");
      set(CURLOPT_TIMEOUT_MS, long(left.count()));
    }
    if (rc != CURLE_OK) return util::err(std::string("request setting: ") + curl_easy_strerror(rc));

    rc = curl_easy_perform(easy);

    if (rc != CURLE_OK) {
      std::string text;
      if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_WRITE_ERROR) text = t.abort_reason;
      if (text.empty()) text = std::string(trim_ows(errbuf));
      if (text.empty()) text = curl_easy_strerror(rc);
      if (!t.final_headers) return util::err(std::move(text));
      HttpResponse partial;
      partial.status_ = t.block_status;
      partial.headers_ = std::move(t.headers);
      partial.body_error_ = std::move(text);
      partial.oversize_length_ = t.oversize;
      return partial;
    }
    if (!t.final_headers) {
      // A redirect (the header callback told it from a final answer): the next hop is the address
      // curl resolved from its Location.
      char* next = nullptr;
      get_info(easy, CURLINFO_REDIRECT_URL, &next);
      if (!next) return util::err("a redirect without a usable Location");
      if (redirects == kMaxRedirects)
        return util::err("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      hop_url = next;
      continue;
    }
    HttpResponse response;
    long code = 0;
    get_info(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status_ = static_cast<int>(code);
    response.headers_ = std::move(t.headers);
    response.body_ = std::move(t.body);
    return response;
  }
}

util::Result<HttpClient> build_http_client(const HttpClientOptions& options) {
  if (auto installed = install_tls_policy(); !installed) return util::err(installed.error());
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->options = options;
  std::vector<std::string> extra_ca;
  if (options.extra_ca_file) {
    auto pem = detail::read_ca_file(*options.extra_ca_file, "the CA file");
    if (!pem) return util::err(pem.error());
    extra_ca.push_back(std::move(*pem));
  }
  auto trust = detail::make_trust_store(extra_ca);
  if (!trust) return util::err(trust.error());
  impl->trust = std::move(*trust);
  impl->easy.reset(curl_easy_init());
  if (!impl->easy) return util::err("cannot create an HTTP handle");
  return HttpClient(std::move(impl));
}

}  // namespace vz::net
