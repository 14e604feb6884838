// The version policy check against real local HTTPS servers (a test CA made here), documents signed
// with the real minisign tool and the committed test key.
#include "policy/policy_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands/check_policy.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/http_server.h"
#include "tests/support/release_site.h"
#include "tests/support/silent_server.h"

namespace vz::policy {
namespace {

using namespace std::chrono_literals;
using test::Request;
using test::Response;

// With min_supported 0.1.0 below the app version 0.2.19 that env() sets, and nothing blocked, this
// document yields "allow".
const char* kAllowDoc = R"({"issued_at":"2026-03-01","min_supported":"0.1.0","blocked":[]})";
// This document blocks 0.2.19, the exact version env() gives the app, so it yields "blocked" with
// reason "security". Its non-ASCII message must come back byte for byte through fetch, cache and
// verdict, as checked in the blocking-document test.
const char* kBlockDoc =
    "{\n  \"min_supported\": \"0.1.0\",\n  \"blocked\": [{\"version\": \"0.2.19\", \"reason\": "
    "\"security\", \"message\": \"此版本存在安全问题\"}]\n}\n";
// min_supported 0.3.0 is above 0.2.19, so this document yields "upgrade_required" with reason
// "min_supported".
const char* kUpgradeDoc = R"({"min_supported":"0.3.0"})";

using test::base64;
using test::read_file;
using test::write_file;

// One release host; the policy pair lives beside its "latest.json".
class Site : public test::ReleaseSite {
 public:
  using ReleaseSite::ReleaseSite;
  // This is the updater address. The check cuts it at the last slash, so "/updates/latest.json"
  // leads to the "/updates/policy.json" pair served below.
  std::string endpoint() const { return url("/updates/latest.json"); }
  // Each call replaces both routes. A later serve therefore overrides an earlier pair, which the
  // refresh test relies on.
  void serve(const std::string& doc, const std::string& sig) {
    put("/updates/policy.json", Response::with_status(200, doc));
    put("/updates/policy.json.sig", Response::with_status(200, sig));
  }
};

// Keeps the verdict together with everything the check wrote to stderr, so tests can compare exact
// log lines.
struct Outcome {
  util::Result<PolicyVerdict> verdict;
  std::string log;
};

class PolicyCheck : public test::ReleaseHostsTest<Site> {
 protected:
  // Signs with the committed test key, so the signature verifies against pubkey_ unless env() is
  // given another key.
  std::string sign(const std::string& text) { return minisig(text); }

  // Builds the shared settings: app version 0.2.19, the given endpoints, the cache file under the
  // test directory, and the test CA as extra trust for the local HTTPS sites. value_or replaces
  // only a missing key, so passing "" really yields an empty key.
  PolicyCheckEnv env(std::vector<std::string> endpoints, std::optional<std::string> key = {}) {
    PolicyCheckEnv e;
    e.app_version = "0.2.19";
    e.updater = read_updater_config(
        {{"updater", {{"endpoints", endpoints}, {"pubkey", key.value_or(pubkey_)}}}});
    e.cache_path = cache_path();
    e.extra_ca_file = pki_.ca_cert;
    return e;
  }
  std::filesystem::path cache_path() const { return dir_.path() / "policy_cache.json"; }

  // Writes a cache record whose signature matches its payload, so the check accepts it unless the
  // file is altered afterwards.
  void seed_cache(const std::string& doc, const std::string& cached_at = "2026-03-01T08:05:09Z") {
    write_file(cache_path(), serialize_policy_cache({cached_at, doc, sign(doc)}));
  }

  // An address where nothing answers, so every fetch from it fails.
  static std::string dead_endpoint() { return test::dead_url("/updates/latest.json"); }

  // Captures stderr around a single check_policy call. The caller's state decides whether a
  // remembered verdict can be answered without fetching.
  static Outcome run(const PolicyCheckEnv& e, PolicyState& state, bool refresh = true) {
    testing::internal::CaptureStderr();
    auto v = check_policy(refresh, state, e);
    return {std::move(v), testing::internal::GetCapturedStderr()};
  }
  // A fresh PolicyState each time, so no verdict remembered by an earlier run can stand in for
  // this check.
  static Outcome run(const PolicyCheckEnv& e) {
    PolicyState state;
    return run(e, state);
  }
};

// `text` followed by line feeds up to `size` bytes (JSON and minisign both allow them at the end).
std::string padded(std::string text, size_t size) {
  // resize only ever grows the text here. For example, kUpgradeDoc is 25 bytes, so padding it to 1
  // << 20 appends 1048551 line feeds.
  text.resize(std::max(size, text.size()), '\n');
  return text;
}

// Logged when there is neither a verified fetch nor a usable cache, and the check then allows.
constexpr const char* kNoUsable =
    "[policy] no usable policy (offline & no cache), allowing (fail-open)\n";
// Logged when a fetched pair fails verification; the cache is consulted next.
constexpr const char* kBadSig =
    "[policy] fetched policy failed signature check, falling back to cache\n";

// Each case gets fresh sites and no cache file, then runs one check. asked_of_b counts requests
// reaching the second site: 2 means the walk reached it (document plus signature), 0 means it
// stopped before it.
TEST_F(PolicyCheck, WalkOfTheAddressesAndTheCache) {
  struct Case {
    const char* name;
    std::function<PolicyCheckEnv()> setup;
    const char* action;
    const char* source;
    std::string log;
    size_t asked_of_b;
  };
  const std::string dead = dead_endpoint();
  // A plain-http host with a good pair that blocks this version: never to be reached.
  const std::string blocking_sig = sign(kBlockDoc);
  // This server answers every path with a blocking pair. The final assertion that it received no
  // request shows an HTTPS-to-HTTP redirect is refused before it is followed.
  test::HttpServer plain([&](const Request& req) {
    return Response::with_status(200, req.target == "/policy.json" ? kBlockDoc : blocking_sig);
  });
  const Case cases[] = {
      {"first down, second good",
       [&] {
         b_->serve(kAllowDoc, sign(kAllowDoc));
         return env({dead, b_->endpoint()});
       },
       "allow", "network", "[policy] allow (source=network)\n", 2},
      {"404 document still asks for its signature, then the next address",
       [&] {
         // Only the signature route exists on a_, so the document request gets a 404, yet the
         // signature is still requested and the walk moves on to b_.
         a_->put("/updates/policy.json.sig", Response::with_status(200, sign(kAllowDoc)));
         b_->serve(kBlockDoc, sign(kBlockDoc));
         return env({a_->endpoint(), b_->endpoint()});
       },
       "blocked", "network", "[policy] blocked (source=network, reason=security)\n", 2},
      {"signature answered 500: next address",
       [&] {
         a_->serve(kAllowDoc, sign(kAllowDoc));
         // Putting after serve replaces only the signature route with a 500, leaving a good
         // document in place.
         a_->put("/updates/policy.json.sig", Response::with_status(500, "x"));
         b_->serve(kUpgradeDoc, sign(kUpgradeDoc));
         return env({a_->endpoint(), b_->endpoint()});
       },
       "upgrade_required", "network",
       "[policy] upgrade_required (source=network, reason=min_supported)\n", 2},
      {"signature body not UTF-8: next address",
       [&] {
         // A trailing 0xFF makes the signature body invalid UTF-8. Unlike a signature that fails
         // verification, this moves on to the next address.
         a_->serve(kAllowDoc, sign(kAllowDoc) + "\xff");
         b_->serve(kUpgradeDoc, sign(kUpgradeDoc));
         return env({a_->endpoint(), b_->endpoint()});
       },
       "upgrade_required", "network",
       "[policy] upgrade_required (source=network, reason=min_supported)\n", 2},
      {"wrong signature on the first stops the walk; the cache decides",
       [&] {
         seed_cache(kUpgradeDoc);
         // The signature belongs to another document, so verification fails on a_. b_, although it
         // holds a good pair, is never asked, and the seeded cache decides.
         a_->serve(kAllowDoc, sign(kBlockDoc));
         b_->serve(kAllowDoc, sign(kAllowDoc));
         return env({a_->endpoint(), b_->endpoint()});
       },
       "upgrade_required", "cache",
       std::string(kBadSig) + "[policy] upgrade_required (source=cache, reason=min_supported)\n",
       0},
      {"good signature over a document that is not JSON: the cache decides silently",
       [&] {
         seed_cache(kBlockDoc);
         // The signature is valid, so kBadSig is not logged, but the unparsable document still
         // ends the walk without asking b_.
         a_->serve("{not json", sign("{not json"));
         return env({a_->endpoint(), b_->endpoint()});
       },
       "blocked", "cache", "[policy] blocked (source=cache, reason=security)\n", 0},
      {"offline with no cache",
       [&] {
         return env({dead, dead});
       },
       "allow", "none", kNoUsable, 0},
      {"offline, cache written long ago: used unchanged",
       [&] {
         // A record dated at the epoch is still used, so the age of the cache never expires it.
         seed_cache(kUpgradeDoc, "1970-01-01T00:00:00Z");
         return env({dead});
       },
       "upgrade_required", "cache",
       "[policy] upgrade_required (source=cache, reason=min_supported)\n", 0},
      {"offline, cache payload altered by one byte",
       [&] {
         seed_cache(kUpgradeDoc);
         auto text = read_file(cache_path());
         // Changing min_supported inside the cached payload breaks its signature, so the record is
         // refused and the check fails open.
         text.replace(text.find("0.3.0"), 5, "0.3.1");
         write_file(cache_path(), text);
         return env({dead});
       },
       "allow", "none", kNoUsable, 0},
      {"offline, cache without cached_at",
       [&] {
         // A record holding only payload and sig lacks cached_at and counts as no cache, even
         // though its signature is good.
         write_file(cache_path(),
                    nlohmann::json{{"payload", kUpgradeDoc}, {"sig", sign(kUpgradeDoc)}}.dump());
         return env({dead});
       },
       "allow", "none", kNoUsable, 0},
      {"empty key: every pair and the cache fail their check",
       [&] {
         seed_cache(kBlockDoc);
         a_->serve(kAllowDoc, sign(kAllowDoc));
         // With an empty key, the fetched pair fails (kBadSig) and then the cache fails too
         // (kNoUsable). As with any bad signature, b_ is not asked.
         return env({a_->endpoint(), b_->endpoint()}, "");
       },
       "allow", "none", std::string(kBadSig) + kNoUsable, 0},
      {"document of exactly 1 MiB is read",
       [&] {
         // 1 << 20 is 1048576 bytes: a document exactly at the limit is accepted, so b_ is never
         // asked.
         const std::string doc = padded(kUpgradeDoc, 1 << 20);
         a_->serve(doc, sign(doc));
         return env({a_->endpoint(), b_->endpoint()});
       },
       "upgrade_required", "network",
       "[policy] upgrade_required (source=network, reason=min_supported)\n", 0},
      {"document over 1 MiB: next address",
       [&] {
         // One byte past the limit, 1048577 bytes, is refused and the next address is tried.
         const std::string doc = padded(kAllowDoc, (1 << 20) + 1);
         a_->serve(doc, sign(doc));
         b_->serve(kUpgradeDoc, sign(kUpgradeDoc));
         return env({a_->endpoint(), b_->endpoint()});
       },
       "upgrade_required", "network",
       "[policy] upgrade_required (source=network, reason=min_supported)\n", 2},
      {"signature over 4 KiB: next address",
       [&] {
         // 4097 bytes is one past 4 KiB (4096), so the signature is refused.
         a_->serve(kAllowDoc, padded(sign(kAllowDoc), 4097));
         b_->serve(kUpgradeDoc, sign(kUpgradeDoc));
         return env({a_->endpoint(), b_->endpoint()});
       },
       "upgrade_required", "network",
       "[policy] upgrade_required (source=network, reason=min_supported)\n", 2},
      {"https redirected to plain http: next address",
       [&] {
         // Both routes redirect from HTTPS to the plain-HTTP server. The fetch refuses them
         // without contacting it and moves on to b_.
         a_->put("/updates/policy.json", Response::redirect(plain.url("/policy.json")));
         a_->put("/updates/policy.json.sig", Response::redirect(plain.url("/policy.json.sig")));
         b_->serve(kUpgradeDoc, sign(kUpgradeDoc));
         return env({a_->endpoint(), b_->endpoint()});
       },
       "upgrade_required", "network",
       "[policy] upgrade_required (source=network, reason=min_supported)\n", 2},
      {"signed blocking document with a number beyond double range in another member",
       [&] {
         // 1e400 overflows a double. Members the check does not use must not make the document
         // fail, and the blocked entry's version "*" blocks 0.2.19 here with reason "eol".
         const std::string doc = R"({"x":1e400,"y":[-1e400],"blocked":[{"version":"*",)"
                                 R"("reason":"eol","n":1e400}]})";
         a_->serve(doc, sign(doc));
         return env({a_->endpoint(), b_->endpoint()});
       },
       "blocked", "network", "[policy] blocked (source=network, reason=eol)\n", 0},
      {"endpoint without any slash gives no address: straight to the cache",
       [&] {
         seed_cache(kBlockDoc);
         // "latest.json" has no slash, so it yields no policy address. No request is made and the
         // cache decides.
         return env({"latest.json"});
       },
       "blocked", "cache", "[policy] blocked (source=cache, reason=security)\n", 0},
  };
  // New sites start with empty routes and request counts, and removing the file means only the
  // case's setup can create a cache.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a_ = std::make_unique<Site>(pki_.server);
    b_ = std::make_unique<Site>(pki_.server);
    std::filesystem::remove(cache_path());
    const auto e = c.setup();
    // Taken before the run. For any source but "network", the file must come out unchanged, so
    // only a verified fetch writes the cache.
    const std::string cache_before = read_file(cache_path());
    const auto out = run(e);
    // Checked with ASSERT because the lines after it dereference the verdict.
    ASSERT_TRUE(out.verdict.ok()) << out.verdict.error();
    EXPECT_EQ(out.verdict->action, c.action);
    EXPECT_EQ(out.verdict->source, c.source);
    EXPECT_EQ(out.verdict->app_version, "0.2.19");
    EXPECT_EQ(out.log, c.log);
    EXPECT_EQ(b_->count(), c.asked_of_b);
    // A network verdict rewrites the cache with a new cached_at, so its contents are not compared.
    if (std::string(c.source) != "network") {
      EXPECT_EQ(read_file(cache_path()), cache_before);
    }
  }
  // Counted once over all cases: the plain-HTTP host must never have been reached.
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(PolicyCheck, DocumentWithoutEndIsCutAtItsLimit) {
  // An endless response keeps sending its 16384 spaces without ever finishing. The check has to
  // stop at its size caps, treat both bodies as failed and go on to b_.
  Response endless;
  endless.endless = true;
  endless.body = std::string(16384, ' ');
  a_->put("/updates/policy.json", endless);
  a_->put("/updates/policy.json.sig", endless);
  b_->serve(kUpgradeDoc, sign(kUpgradeDoc));
  const auto out = run(env({a_->endpoint(), b_->endpoint()}));
  ASSERT_TRUE(out.verdict.ok());
  EXPECT_EQ(out.verdict->source, "network");
  EXPECT_EQ(out.verdict->action, "upgrade_required");
  // Two bodies stopped just past their caps; socket buffers bound the rest.
  EXPECT_LT(a_->body_bytes_sent(), 64u << 20);
}

TEST_F(PolicyCheck, ADocumentAnsweredWith404StillHasItsSignatureAsked) {
  // A single address and no cache: after the 404 document and its signature, nothing is usable, so
  // the source is "none".
  a_->put("/updates/policy.json.sig", Response::with_status(200, sign(kAllowDoc)));
  const auto out = run(env({a_->endpoint()}));
  EXPECT_EQ(a_->asked(),
            (std::vector<std::string>{"/updates/policy.json", "/updates/policy.json.sig"}));
  EXPECT_EQ(out.verdict->source, "none");
}

TEST_F(PolicyCheck, VerifiedBlockingDocumentIsCachedAndAppliesOffline) {
  const std::string sig = sign(kBlockDoc);
  a_->serve(kBlockDoc, sig);
  const auto e = env({a_->endpoint()});
  const auto online = run(e);
  ASSERT_TRUE(online.verdict.ok());
  EXPECT_EQ(online.verdict->action, "blocked");
  EXPECT_EQ(online.verdict->source, "network");
  EXPECT_EQ(online.verdict->reason, "security");
  EXPECT_EQ(online.verdict->message, "此版本存在安全问题");
  EXPECT_EQ(online.verdict->min_supported, "0.1.0");
  // The file holds the document and signature exactly as fetched.
  const auto cache = read_policy_cache(read_file(cache_path()));
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(cache->payload, kBlockDoc);
  EXPECT_EQ(cache->sig, sig);
  // The check stores cached_at as a 20-character timestamp, the same shape as seed_cache's
  // default.
  EXPECT_EQ(cache->cached_at.size(), 20u);

  // With a_ stopped, the next fetch fails, so only the cache written by the first run can produce
  // "blocked".
  a_->stop();
  const auto offline = run(e);
  ASSERT_TRUE(offline.verdict.ok());
  EXPECT_EQ(offline.verdict->action, "blocked");
  EXPECT_EQ(offline.verdict->source, "cache");
  EXPECT_EQ(offline.log, "[policy] blocked (source=cache, reason=security)\n");
}

TEST_F(PolicyCheck, CacheWriteFailureIsIgnored) {
  a_->serve(kAllowDoc, sign(kAllowDoc));
  auto e = env({a_->endpoint()});
  // The parent directory does not exist, so writing the cache fails. The network verdict must
  // still be returned, and the directory is not created.
  e.cache_path = dir_.path() / "not-yet-created" / "policy_cache.json";
  const auto out = run(e);
  ASSERT_TRUE(out.verdict.ok());
  EXPECT_EQ(out.verdict->source, "network");
  EXPECT_FALSE(std::filesystem::exists(*e.cache_path));
  // With no cache path at all, the check fetches and answers as usual.
  e.cache_path.reset();
  EXPECT_EQ(run(e).verdict->source, "network");
}

// Only a regular file is the cache: a FIFO at its name is no cache, is never waited on, neither
// to read it offline nor to write it after a fetch, and stays as it is.
TEST_F(PolicyCheck, AFifoAtTheCachesNameIsNoCacheAndIsNeverWaitedOn) {
  a_->serve(kAllowDoc, sign(kAllowDoc));
  // The online case still finds a FIFO at the cache's name when it writes after the fetch; the
  // FIFO must neither be waited on nor replaced.
  const struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    const char* source;
    std::string log;
  } cases[] = {
      {"offline", {dead_endpoint()}, "none", kNoUsable},
      {"online", {a_->endpoint()}, "network", "[policy] allow (source=network)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(cache_path());
    ASSERT_EQ(::mkfifo(cache_path().c_str(), 0600), 0);
    const auto e = env(c.endpoints);
    // Running the check on another thread turns a hang on opening the FIFO into a timeout instead
    // of a test that never ends.
    auto check = std::async(std::launch::async, [&] { return run(e); });
    const bool answered = check.wait_for(20s) == std::future_status::ready;
    if (!answered) {
      // Lets an open that waits for the other end go, so that the test can fail.
      const int other = ::open(cache_path().c_str(), O_RDWR);
      std::this_thread::sleep_for(100ms);
      ::close(other);
    }
    // Collecting the result before asserting means the worker thread has finished before any early
    // return.
    const auto out = check.get();
    ASSERT_TRUE(answered) << "waited on the FIFO";
    ASSERT_TRUE(out.verdict.ok());
    EXPECT_EQ(out.verdict->source, c.source);
    EXPECT_EQ(out.log, c.log);
    // Still a FIFO: the check neither removed nor replaced it.
    EXPECT_TRUE(std::filesystem::is_fifo(cache_path()));
  }
}

TEST_F(PolicyCheck, TheCacheOfTheLargestDocumentIsReadBackAndAFileFarLargerIsNoCache) {
  // 1 MiB, the most a fetch takes; in the cache every line feed is escaped, so twice that.
  const std::string doc = padded(kUpgradeDoc, 1 << 20);
  a_->serve(doc, sign(doc));
  const auto e = env({a_->endpoint()});
  EXPECT_EQ(run(e).verdict->source, "network");
  // Each of the roughly one million line feeds is stored escaped as two characters, so the record
  // exceeds 2 MiB.
  EXPECT_GT(std::filesystem::file_size(cache_path()), 2u << 20);
  a_->stop();
  EXPECT_EQ(run(e).verdict->source, "cache");
  // The same record with white space after it, past anything a fetch can leave: read no further.
  write_file(cache_path(), padded(read_file(cache_path()), 16u << 20));
  const auto out = run(e);
  EXPECT_EQ(out.verdict->source, "none");
  EXPECT_EQ(out.log, kNoUsable);
}

TEST_F(PolicyCheck, IncompleteSettingsAllowWithoutAnyRequest) {
  // The three settings are an empty object, endpoints that are not strings, and no pubkey. None is
  // complete, so the check allows without fetching.
  const nlohmann::json settings[] = {
      nlohmann::json::object(),
      {{"updater", {{"endpoints", {1, 2}}, {"pubkey", pubkey_}}}},
      {{"updater", {{"endpoints", {a_->endpoint()}}}}},
  };
  for (const auto& s : settings) {
    auto e = env({a_->endpoint()});
    e.updater = read_updater_config(s);
    const auto out = run(e);
    ASSERT_TRUE(out.verdict.ok());
    EXPECT_EQ(out.verdict->action, "allow");
    EXPECT_EQ(out.verdict->source, "none");
    EXPECT_EQ(out.verdict->min_supported, "");
    EXPECT_EQ(out.log, "[policy] updater config incomplete, allowing (fail-open)\n");
  }
  EXPECT_EQ(a_->count(), 0u);
}

TEST_F(PolicyCheck, RemembersItsVerdictUntilRefresh) {
  a_->serve(kAllowDoc, sign(kAllowDoc));
  const auto e = env({a_->endpoint()});
  PolicyState state;
  // refresh=false with an empty state still performs the check: two requests, one for the document
  // and one for the signature.
  const auto first = run(e, state, false);
  ASSERT_TRUE(first.verdict.ok());
  EXPECT_EQ(first.verdict->source, "network");
  EXPECT_EQ(a_->count(), 2u);

  a_->serve(kBlockDoc, sign(kBlockDoc));
  // The site now serves a blocking pair, but the remembered allow is returned with no log and no
  // request.
  const auto second = run(e, state, false);
  ASSERT_TRUE(second.verdict.ok());
  EXPECT_EQ(second.verdict->action, "allow");
  EXPECT_EQ(second.log, "");
  EXPECT_EQ(a_->count(), 2u);  // answered from memory

  // refresh=true fetches again (two more requests) and stores the new verdict in place of the old
  // one.
  const auto refreshed = run(e, state, true);
  EXPECT_EQ(refreshed.verdict->action, "blocked");
  EXPECT_EQ(a_->count(), 4u);
  EXPECT_EQ(run(e, state, false).verdict->action, "blocked");  // replaced
  EXPECT_EQ(a_->count(), 4u);

  // A fail-open verdict is remembered like any other.
  std::filesystem::remove(cache_path());
  PolicyState offline_state;
  const auto offline_env = env({dead_endpoint()});
  EXPECT_EQ(run(offline_env, offline_state, false).verdict->source, "none");
  const auto again = run(offline_env, offline_state, false);
  EXPECT_EQ(again.verdict->source, "none");
  EXPECT_EQ(again.log, "");
}

TEST_F(PolicyCheck, PoisonedLockAnswersItsErrorWithOrWithoutRefresh) {
  a_->serve(kAllowDoc, sign(kAllowDoc));
  const auto e = env({a_->endpoint()});
  PolicyState state;
  // Leaving the guard's scope by an exception poisons state.verdict, as the Guarded tests show.
  try {
    auto held = state.verdict.lock();
    throw std::runtime_error("a holder panics");
  } catch (const std::runtime_error&) {
  }
  // Without refresh, the poisoned lock is reported at once and no request is made.
  const auto remembered = run(e, state, false);
  ASSERT_FALSE(remembered.verdict.ok());
  EXPECT_EQ(remembered.verdict.error(), "policy verdict lock poisoned");
  EXPECT_EQ(a_->count(), 0u);

  const auto refreshed = run(e, state, true);
  ASSERT_FALSE(refreshed.verdict.ok());
  EXPECT_EQ(refreshed.verdict.error(), "policy verdict lock poisoned");
  // With refresh, both requests happen before the lock is taken to store the result, and only then
  // is the error returned.
  EXPECT_EQ(a_->count(), 2u);  // the check itself ran first
}

TEST_F(PolicyCheck, RequestsGoThroughAProxyFromTheEnvironment) {
  a_->serve(kAllowDoc, sign(kAllowDoc));
  test::ForwardProxy proxy;
  // The local variable env hides the member function, which is why the call below uses this->env.
  test::ScopedEnv env;
  env.set("HTTPS_PROXY", proxy.url());
  const auto out = run(this->env({a_->endpoint()}));
  ASSERT_TRUE(out.verdict.ok());
  EXPECT_EQ(out.verdict->source, "network");
  const auto lines = proxy.request_lines();
  ASSERT_FALSE(lines.empty());
  // The first line the proxy sees is a CONNECT tunnel to the site's port, so HTTPS_PROXY was
  // honoured.
  EXPECT_EQ(lines[0], "CONNECT 127.0.0.1:" + std::to_string(a_->port()) + " HTTP/1.1");
}

TEST_F(PolicyCheck, EndpointsThatNeverAnswerFallBackToTheCacheWithin32Seconds) {
  seed_cache(kUpgradeDoc);
  // These servers accept connections but never answer, so each fetch must end on its own timeout.
  test::SilentServer first, second;
  const auto e = env({first.url("https", "/latest.json"), second.url("https", "/u/latest.json")});
  const auto start = std::chrono::steady_clock::now();
  const auto out = run(e);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.verdict.ok());
  EXPECT_EQ(out.verdict->source, "cache");
  // Both addresses were tried (each accepted at least one connection), and the fallback to the
  // cache still came in under 32 s in total.
  EXPECT_LT(took, 32s);
  EXPECT_GE(first.accepted(), 1u);
  EXPECT_GE(second.accepted(), 1u);
}

TEST_F(PolicyCheck, CommandAnswersTheVerdictAsAJsonObject) {
  a_->serve(kUpgradeDoc, sign(kUpgradeDoc));
  PolicyState state;
  testing::internal::CaptureStderr();
  // Stderr is captured only to keep the log out of the test output.
  const auto reply = commands::check_policy(false, state, env({a_->endpoint()}));
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The page receives the six members in the verdict's own order.
  EXPECT_EQ(reply->dump(),
            R"({"action":"upgrade_required",)"
            R"("message":"当前版本 v0.2.19 过旧（政策最低支持 v0.3.0），请升级后继续使用。",)"
            R"("reason":"min_supported","min_supported":"0.3.0","app_version":"0.2.19",)"
            R"("source":"network"})");
  try {
    auto held = state.verdict.lock();
    throw std::runtime_error("panic");
  } catch (const std::runtime_error&) {
  }
  // The command passes the lock error through unchanged instead of a JSON reply.
  const auto poisoned = commands::check_policy(false, state, env({a_->endpoint()}));
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "policy verdict lock poisoned");
}

}  // namespace
}  // namespace vz::policy
