// The HTTP client against real servers on 127.0.0.1: TLS trust and policy, time-outs, headers,
// send versus body failures, proxies from the environment, cancellation.
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "rt/runtime.h"
#include "tests/support/file_server.h"
#include "tests/support/files.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/silent_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace vz::net {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::Request;
using test::Response;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_proxy_env(env_);
    pki_ = test::make_test_pki(dir_.path());
  }
  HttpClient client(HttpClientOptions o = {}) {
    if (!o.extra_ca_file) o.extra_ca_file = pki_.ca_cert;
    auto c = build_http_client(o);
    EXPECT_TRUE(c.ok()) << c.error();
    return std::move(c).value();
  }
  static test::Handler hello() {
    return [](const Request&) {
      Response r;
      r.headers = {{"X-Answer", "forty two"}, {"Content-Type", "text/plain"}};
      r.body = "hello";
      return r;
    };
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  test::TestPki pki_;
};

TEST_F(HttpClientTest, HttpsWithTheTestCaGivesStatusHeadersByNameAndBody) {
  HttpServer server(hello(), pki_.server);
  auto res = client().get(server.url("/x"));
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status(), 200);
  EXPECT_EQ(res->header("x-answer"), "forty two");
  EXPECT_EQ(res->header("X-ANSWER"), "forty two");
  EXPECT_EQ(res->header("content-length"), "5");
  EXPECT_FALSE(res->header("x-missing"));
  auto body = res->read_body();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "hello");
  // No header of the client's own making: in particular no user agent.
  EXPECT_FALSE(server.requests().at(0).header("user-agent"));
}

TEST_F(HttpClientTest, RefusesAServerItHasNoReasonToTrust) {
  HttpServer right(hello(), pki_.server);
  HttpServer wrong_name(hello(), pki_.wrong_host);
  // Without the test CA the system's authorities do not know the server.
  HttpClientOptions no_ca;
  no_ca.extra_ca_file = std::nullopt;
  auto untrusted = build_http_client(no_ca);
  ASSERT_TRUE(untrusted.ok());
  EXPECT_FALSE(untrusted->get(right.url("/")).ok());
  // A certificate of the trusted CA, but for another host name.
  auto mismatch = client().get(wrong_name.url("/"));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(wrong_name.request_count(), 0u);
}

// A company CA given the way other programs take it: SSL_CERT_FILE and SSL_CERT_DIR in place of
// the system's file and folder, as OpenSSL's default paths are, and curl's CURL_CA_BUNDLE.
TEST_F(HttpClientTest, TrustsAuthoritiesNamedByTheEnvironment) {
  HttpServer server(hello(), pki_.server);
  const auto hashed = dir_.path() / "hashed";
  std::filesystem::create_directories(hashed);
  std::filesystem::copy_file(pki_.ca_cert, hashed / "company-ca.pem");
  ASSERT_EQ(std::system(("openssl rehash " + hashed.string() + " >/dev/null 2>&1").c_str()), 0);
  const auto elsewhere = dir_.path() / "other";  // a folder without the CA
  std::filesystem::create_directories(elsewhere);
  struct Case {
    const char* variable;
    std::string value;
    bool trusted;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", pki_.ca_cert.string(), true},
      {"SSL_CERT_DIR", hashed.string(), true},
      {"SSL_CERT_DIR", elsewhere.string() + ":" + hashed.string(), true},
      {"CURL_CA_BUNDLE", pki_.ca_cert.string(), true},
      {"SSL_CERT_DIR", elsewhere.string(), false},
      {"SSL_CERT_FILE", (dir_.path() / "absent.pem").string(), false},
  };
  HttpClientOptions no_ca;
  no_ca.extra_ca_file = std::nullopt;
  for (const auto& c : cases) {
    test::ScopedEnv env;
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"})
      env.unset(v);
    env.set(c.variable, c.value);
    auto built = build_http_client(no_ca);
    ASSERT_TRUE(built.ok()) << built.error();
    auto res = built->get(server.url("/"));
    EXPECT_EQ(res.ok(), c.trusted)
        << c.variable << "=" << c.value << (res.ok() ? "" : ": " + res.error());
  }
  // The policy of suites and groups holds for such an authority as for any: a server that offers
  // only a group outside it is refused.
  test::ScopedEnv env("SSL_CERT_FILE", pki_.ca_cert.string());
  auto id = pki_.server;
  id.groups = "P-521";
  HttpServer narrow(hello(), id);
  auto built = build_http_client(no_ca);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_FALSE(built->get(narrow.url("/")).ok());
}

TEST_F(HttpClientTest, NegotiatesOnlyWhatTheTlsPolicyAllows) {
  struct Case {
    const char* name;
    bool tls12_only;
    const char* ciphers;
    const char* groups;
    bool ok;
  };
  const Case cases[] = {
      {"TLS 1.3 default", false, "", "", true},
      {"TLS 1.2 ECDHE-ECDSA AES-128-GCM", true, "ECDHE-ECDSA-AES128-GCM-SHA256", "", true},
      {"TLS 1.2 ECDHE-ECDSA CHACHA20", true, "ECDHE-ECDSA-CHACHA20-POLY1305", "", true},
      {"TLS 1.2 CBC suite", true, "ECDHE-ECDSA-AES128-SHA256", "", false},
      {"TLS 1.2 AES-256-CCM", true, "ECDHE-ECDSA-AES256-CCM", "", false},
      {"group P-384 only", false, "", "P-384", true},
      {"group P-521 only", false, "", "P-521", false},
      {"group ffdhe2048 only", false, "", "ffdhe2048", false},
  };
  for (const auto& c : cases) {
    auto id = pki_.server;
    id.tls12_only = c.tls12_only;
    id.tls12_ciphers = c.ciphers;
    id.groups = c.groups;
    HttpServer server(hello(), id);
    auto res = client().get(server.url("/"));
    EXPECT_EQ(res.ok(), c.ok) << c.name << (res.ok() ? "" : ": " + res.error());
  }
}

TEST_F(HttpClientTest, ServerThatNeverAnswersEndsAtTheTotalTimeOut) {
  test::SilentServer silent;
  HttpClientOptions o;
  o.connect_timeout = 5s;
  o.total_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto res = client(o).get(silent.url("http", "/"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.ok());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  EXPECT_GE(silent.accepted(), 1u);
  // The same over TLS: the handshake itself never completes.
  auto tls = client(o).get(silent.url("https", "/"));
  EXPECT_FALSE(tls.ok());
}

// A name server that takes every query and never answers (a VPN that dropped): a UDP socket on
// port 53 of a loopback address that nothing else uses, which never reads what queues up.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, kAddress, &a.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  bool bound() const { return bound_; }
  static constexpr const char* kAddress = "127.53.0.1";

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Runs `body` on a thread of its own inside a mount namespace of its own (threads it starts, such
// as curl's resolver thread, join it) where /etc/resolv.conf names only `name_server`: the rest of
// the machine keeps its resolver. An empty answer is the reason it cannot be done here.
template <class F>
std::string with_name_server(const std::filesystem::path& dir, const char* name_server, F body) {
  const auto conf = dir / "resolv.conf";
  test::write_file(conf, std::string("nameserver ") + name_server + "\n");
  return std::async(std::launch::async,
                    [&]() -> std::string {
                      if (::unshare(CLONE_NEWNS) != 0) return "no mount namespace (needs root)";
                      // Private first, so that the bind below never shows outside this namespace.
                      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                          ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
                        return "cannot bind a resolv.conf of the test's own";
                      body();
                      return "";
                    })
      .get();
}

TEST_F(HttpClientTest, ASilentNameServerDoesNotOutlastTheTimeOuts) {
  // A name that only the name server could answer (glibc reads /etc/hosts first).
  const std::string host = "release.vz-silent-resolver.test";
  std::ifstream hosts("/etc/hosts");
  ASSERT_EQ(std::string(std::istreambuf_iterator<char>(hosts), {}).find(host), std::string::npos);
  SilentNameServer silent;
  if (!silent.bound()) GTEST_SKIP() << "cannot bind UDP port 53 of " << SilentNameServer::kAddress;

  struct Case {
    const char* name;
    HttpClientOptions options;
    std::chrono::milliseconds limit;
  };
  HttpClientOptions manifest;  // the manifest client's limits, scaled down
  manifest.connect_timeout = 1500ms;
  manifest.total_timeout = 2500ms;
  HttpClientOptions download;  // the download client's: no overall limit
  download.connect_timeout = 1500ms;
  download.read_timeout = 30s;
  const Case cases[] = {{"connect and total", manifest, 1500ms},
                        {"connect and per read", download, 1500ms}};
  std::vector<std::string> failures;
  const auto skipped = with_name_server(dir_.path(), SilentNameServer::kAddress, [&] {
    for (const auto& c : cases) {
      for (const char* scheme : {"http", "https"}) {
        const auto start = std::chrono::steady_clock::now();
        auto res = client(c.options).get(std::string(scheme) + "://" + host + "/latest.json");
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        // Generous against a busy machine: without the fix each takes the resolver's full
        // retries, about 10 s.
        if (res.ok() || took > c.limit + 3000ms)
          failures.push_back(std::string(c.name) + " " + scheme + ": " +
                             std::to_string(took.count()) + " ms, " +
                             (res.ok() ? "answered" : res.error()));
      }
    }
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

TEST_F(HttpClientTest, SendFailuresAndBodyFailuresAreToldApart) {
  HttpServer server([](const Request& req) {
    Response r;
    r.body = std::string(100000, 'b');
    if (req.target == "/cut") r.cut_after = 1000;
    if (req.target == "/stall") r.stall_before_body = 3s;
    return r;
  });
  // Headers arrived, then the body broke off: the send succeeded, reading fails.
  auto cut = client().get(server.url("/cut"));
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut->status(), 200);
  EXPECT_FALSE(cut->read_body().ok());

  // Headers arrived, then nothing: the per-read limit ends the body read.
  HttpClientOptions o;
  o.read_timeout = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto stall = client(o).get(server.url("/stall"));
  ASSERT_TRUE(stall.ok()) << stall.error();
  auto body = stall->read_body();
  ASSERT_FALSE(body.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms) << body.error();

  // Nobody listens: the send fails.
  const uint16_t closed_port = [] {
    HttpServer gone([](const Request&) { return Response{}; });
    return gone.port();
  }();
  EXPECT_FALSE(client().get("http://127.0.0.1:" + std::to_string(closed_port) + "/").ok());
  // Not an address this client can use.
  EXPECT_FALSE(client().get("ftp://127.0.0.1/x").ok());
  EXPECT_FALSE(client().get("not an address").ok());
}

TEST_F(HttpClientTest, HeadRangeAndRedirects) {
  const auto content = test::patterned_bytes(1000);
  const auto files = test::file_handler(content);
  HttpServer server([&](const Request& req) {
    if (req.target == "/old") {
      Response r;
      r.status = 302;
      r.headers = {{"Location", "/file"}, {"X-Hop", "1"}};
      return r;
    }
    return files(req);
  });
  auto c = client();
  auto head = c.head(server.url("/file"));
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->header("Content-Length"), "1000");
  EXPECT_EQ(head->read_body().value(), "");

  auto part = c.get(server.url("/file"), {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->status(), 206);
  EXPECT_EQ(part->read_body().value(), content->substr(10, 10));

  auto moved = c.get(server.url("/old"));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status(), 200);
  EXPECT_FALSE(moved->header("x-hop"));  // headers are the final answer's
  EXPECT_EQ(moved->read_body().value(), *content);
}

TEST_F(HttpClientTest, HttpsStaysHttpsThroughRedirects) {
  HttpServer plain(hello());
  std::string tls_url;
  HttpServer tls(
      [&](const Request& req) {
        if (req.target == "/down") return Response::redirect(plain.url("/x"));
        // Spellings of plain http that curl reads as such.
        if (req.target == "/down-upper")
          return Response::redirect("HTTP" + plain.url("/x").substr(4));
        if (req.target == "/down-one-slash")
          return Response::redirect("http:/" + plain.url("/x").substr(7), 301);
        if (req.target == "/up") return Response::redirect(tls_url + "/x");
        return hello()(req);
      },
      pki_.server);
  tls_url = tls.url();
  HttpServer to_tls([&](const Request& req) {
    if (req.target == "/up-and-down") return Response::redirect(tls.url("/down"));
    if (req.target == "/loop") return Response::redirect("/loop");
    return Response::redirect(tls.url("/x"));
  });

  // A request that started on https never goes on over plain http: it fails at the redirect. The
  // scheme is what curl reads in the address: one to three slashes, in any case.
  const std::string authority = tls.url().substr(8);  // "127.0.0.1:PORT"
  for (const std::string& start :
       {tls.url("/down"), "HTTPS://" + authority + "/down", "https:/" + authority + "/down",
        "HTTPS:/" + authority + "/down", "https:///" + authority + "/down", tls.url("/down-upper"),
        tls.url("/down-one-slash")}) {
    const size_t asked = tls.request_count();
    auto down = client().get(start);
    EXPECT_FALSE(down.ok()) << start;
    auto head = client().head(start);
    EXPECT_FALSE(head.ok()) << start;
    EXPECT_EQ(tls.request_count(), asked + 2) << start;  // it did reach the https server
  }
  EXPECT_EQ(plain.request_count(), 0u);
  // https to https, and plain http up to https, are followed.
  for (const std::string& start : {tls.url("/up"), "https:/" + authority + "/up"}) {
    auto up = client().get(start);
    ASSERT_TRUE(up.ok()) << start << ": " << up.error();
    EXPECT_EQ(up->read_body().value(), "hello");
  }
  auto upgraded = client().get(to_tls.url("/"));
  ASSERT_TRUE(upgraded.ok()) << upgraded.error();
  EXPECT_EQ(upgraded->read_body().value(), "hello");
  // Once a hop is on https the rest of the chain stays there, whatever the first address was.
  EXPECT_FALSE(client().get(to_tls.url("/up-and-down")).ok());
  EXPECT_EQ(plain.request_count(), 0u);
  // Ten redirects are followed, the eleventh fails the request.
  auto loop = client().get(to_tls.url("/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error(), "Maximum (10) redirects followed");
  EXPECT_EQ(to_tls.requests().back().target, "/loop");
}

TEST_F(HttpClientTest, BodyReadStopsAtTheRequestLimit) {
  HttpServer server([](const Request& req) {
    Response r;
    if (req.target == "/endless") {
      r.endless = true;
      r.body = std::string(16384, 'e');
    } else if (req.target == "/announced") {
      r.body = std::string(5'000'000, 'a');
    } else if (req.target == "/huge") {
      // Announces a body past the default limit and sends none of it.
      r.headers = {{"Content-Length", std::to_string(kMaxBodyBytes + 1)}};
    } else {
      r.body = std::string(1000, 'x');
    }
    return r;
  });
  HttpClientOptions o;
  o.total_timeout = 60s;

  // A chunked body without end: the read stops once it passes the limit, the connection is
  // dropped, and what the server managed to send is bounded by socket buffers, not by time.
  auto endless = client(o).get(server.url("/endless"), {}, 1 << 20);
  ASSERT_TRUE(endless.ok()) << endless.error();
  EXPECT_EQ(endless->status(), 200);
  ASSERT_TRUE(endless->oversize_length());
  EXPECT_GT(*endless->oversize_length(), uint64_t{1} << 20);
  EXPECT_LE(*endless->oversize_length(), (uint64_t{1} << 20) + (1 << 20));
  EXPECT_FALSE(endless->read_body().ok());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.open_connections() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.open_connections(), 0u);
  EXPECT_LT(server.body_bytes_sent(), 64u << 20);

  // A length announced past the limit fails before the body is read, naming that length.
  auto announced = client(o).get(server.url("/announced"), {}, 4'999'999);
  ASSERT_TRUE(announced.ok()) << announced.error();
  EXPECT_EQ(announced->oversize_length(), 5'000'000u);
  EXPECT_FALSE(announced->read_body().ok());

  // Without a limit of its own a request has the default one.
  auto huge = client(o).get(server.url("/huge"));
  ASSERT_TRUE(huge.ok()) << huge.error();
  EXPECT_EQ(huge->oversize_length(), kMaxBodyBytes + 1);
  EXPECT_FALSE(huge->read_body().ok());

  // A body of exactly the limit is read whole.
  auto exact = client(o).get(server.url("/exact"), {}, 1000);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_FALSE(exact->oversize_length());
  EXPECT_EQ(exact->read_body().value(), std::string(1000, 'x'));
}

TEST_F(HttpClientTest, StatusTextIsCodeAndStandardPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(206), "206 Partial Content");
  EXPECT_EQ(status_text(599), "599");
}

TEST_F(HttpClientTest, MissingExtraCaFileFailsTheBuild) {
  HttpClientOptions o;
  o.extra_ca_file = dir_.path() / "absent.pem";
  EXPECT_FALSE(build_http_client(o).ok());
}

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironmentInEitherCase) {
  HttpServer plain(hello());
  HttpServer tls(hello(), pki_.server);
  struct Case {
    const char* variable;
    bool https;
    const char* expect_line_start;  // empty: no proxy used
  };
  const Case cases[] = {
      {"HTTP_PROXY", false, "GET http://127.0.0.1:"},
      {"http_proxy", false, "GET http://127.0.0.1:"},
      {"HTTPS_PROXY", true, "CONNECT 127.0.0.1:"},
      {"https_proxy", true, "CONNECT 127.0.0.1:"},
      {"ALL_PROXY", true, "CONNECT 127.0.0.1:"},
      {"all_proxy", false, "GET http://127.0.0.1:"},
      {"HTTPS_PROXY", false, ""},  // an https proxy is not used for http
  };
  for (const auto& c : cases) {
    test::ForwardProxy proxy;
    test::ScopedEnv env;
    env.set(c.variable, proxy.url());
    auto res = client().get((c.https ? tls : plain).url("/via"));
    ASSERT_TRUE(res.ok()) << c.variable << ": " << res.error();
    EXPECT_EQ(res->read_body().value(), "hello");
    const auto lines = proxy.request_lines();
    if (*c.expect_line_start) {
      ASSERT_EQ(lines.size(), 1u) << c.variable;
      EXPECT_EQ(lines[0].rfind(c.expect_line_start, 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.variable;
    }
  }
  // NO_PROXY exempts a host, also from an upper-case HTTP_PROXY.
  test::ForwardProxy proxy;
  test::ScopedEnv env;
  env.set("HTTP_PROXY", proxy.url());
  env.set("NO_PROXY", "127.0.0.1");
  ASSERT_TRUE(client().get(plain.url("/direct")).ok());
  EXPECT_TRUE(proxy.request_lines().empty());
}

// The proxy is chosen for each hop by its own scheme: an http address that redirects to https goes
// through the http proxy for the first hop only, and the https hop takes the https proxy or none.
TEST_F(HttpClientTest, TheProxyIsChosenHopByHopAfterRedirects) {
  HttpServer tls(hello(), pki_.server);
  HttpServer plain([&](const Request& req) {
    if (req.target == "/pkg") return Response::redirect(tls.url("/pkg"));
    return hello()(req);
  });
  struct Case {
    std::vector<const char*> http_vars;   // set to the http proxy
    std::vector<const char*> https_vars;  // set to the https proxy
    bool https_hop_via_https_proxy;
  };
  const Case cases[] = {
      {{"HTTP_PROXY"}, {}, false},
      {{"http_proxy"}, {}, false},
      {{"HTTP_PROXY"}, {"HTTPS_PROXY"}, true},
      {{"http_proxy", "HTTP_PROXY"}, {"https_proxy"}, true},
  };
  for (const auto& c : cases) {
    test::ForwardProxy http_proxy;
    test::ForwardProxy https_proxy;
    test::ScopedEnv env;
    std::string name;
    for (const char* v : c.http_vars) {
      env.set(v, http_proxy.url());
      name += std::string(v) + " ";
    }
    for (const char* v : c.https_vars) {
      env.set(v, https_proxy.url());
      name += std::string(v) + " ";
    }
    // A client each: the proxy records the first request line of a connection only.
    for (const bool head : {false, true}) {
      auto res = head ? client().head(plain.url("/pkg"))
                      : client().get(plain.url("/pkg"), {{"Range", "bytes=0-2"}});
      ASSERT_TRUE(res.ok()) << name << res.error();
      EXPECT_EQ(res->status(), 200) << name;
    }
    const std::string first_hop = "GET " + plain.url("/pkg") + " HTTP/1.1";
    const std::string first_head = "HEAD " + plain.url("/pkg") + " HTTP/1.1";
    const auto via_http = http_proxy.request_lines();
    EXPECT_EQ(std::count(via_http.begin(), via_http.end(), first_hop), 1) << name;
    EXPECT_EQ(std::count(via_http.begin(), via_http.end(), first_head), 1) << name;
    for (const auto& line : via_http)
      EXPECT_EQ(line.find("CONNECT"), std::string::npos) << name << line;
    const auto via_https = https_proxy.request_lines();
    if (c.https_hop_via_https_proxy) {
      ASSERT_FALSE(via_https.empty()) << name;
      for (const auto& line : via_https)
        EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " HTTP/1.1") << name;
    } else {
      EXPECT_TRUE(via_https.empty()) << name;
    }
  }
  // Both requests of every case reached the https host.
  EXPECT_EQ(tls.request_count(), std::size(cases) * 2);
}

TEST_F(HttpClientTest, AbortingTheTaskStopsItsTransfer) {
  const auto content = test::patterned_bytes(10'000'000);
  HttpServer server(test::file_handler(content, {.bytes_per_second = 200'000}));
  rt::Runtime runtime;
  auto task = runtime.spawn([&]() -> util::Result<size_t> {
    auto c = build_http_client({});
    if (!c) return util::err(c.error());
    auto res = c->get(server.url("/big"));
    if (!res) return util::err(res.error());
    auto body = res->read_body();
    if (!body) return util::err(body.error());
    return body->size();
  });
  while (server.body_bytes_sent() < 100'000)
    std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  task.abort();
  auto result = task.join();
  EXPECT_FALSE(result.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The server sees the connection go away instead of sending the remaining 49 s of data.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.open_connections() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.open_connections(), 0u);
  EXPECT_LT(server.body_bytes_sent(), 2'000'000u);
}

}  // namespace
}  // namespace vz::net
