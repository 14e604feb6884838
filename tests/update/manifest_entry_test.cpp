// The manifest re-read against real local servers.
#include "update/manifest_entry.h"

#include <gtest/gtest.h>

#include "parallel_dl/target_key.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace vz::update {
namespace {

using parallel_dl::kTargetKey;

using test::HttpServer;
using test::Request;
using test::Response;

// The smallest manifest read_manifest_entry accepts: a text version and an object entry for the
// target with a text url.
const char* kGood = R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://x/pkg"}}})";

TEST(ManifestEntry, ReadsOnlyTheExactShape) {
  // Pins the target key so that the literal manifests in these tests name the platform actually
  // looked up.
  EXPECT_EQ(kTargetKey, "linux-x86_64");
  const auto good = read_manifest_entry(nlohmann::json::parse(kGood), kTargetKey);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->url, "https://x/pkg");
  EXPECT_EQ(good->version, "0.3.0");
  // Each breaks one part of the shape: a numeric version, a missing version, platforms as an
  // array, no entry for the target, an entry that is not an object, a null url, and a top-level
  // array.
  const char* bad[] = {
      R"({"version":3,"platforms":{"linux-x86_64":{"url":"u"}}})",
      R"({"platforms":{"linux-x86_64":{"url":"u"}}})",
      R"({"version":"1","platforms":[]})",
      R"({"version":"1","platforms":{"windows-x86_64":{"url":"u"}}})",
      R"({"version":"1","platforms":{"linux-x86_64":"u"}})",
      R"({"version":"1","platforms":{"linux-x86_64":{"url":null}}})",
      R"(["version","platforms"])",
  };
  for (const char* text : bad)
    EXPECT_FALSE(read_manifest_entry(nlohmann::json::parse(text), kTargetKey)) << text;
}

// A handler that answers every request with the same status and body.
test::Handler answer(int status, std::string body) {
  return [status, body](const Request&) {
    Response r;
    r.status = status;
    r.body = body;
    return r;
  };
}

class FetchPlatformUrl : public ::testing::Test {
 protected:
  // Clears the proxy variables so requests to the local servers go out directly.
  void SetUp() override { test::clear_proxy_env(env_); }
  test::ScopedEnv env_;
};

TEST_F(FetchPlatformUrl, MovesOnUntilAManifestNamesTheTarget) {
  HttpServer no_target(
      answer(200, R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"w"}}})"));
  HttpServer not_json(answer(200, "<html>"));
  HttpServer good(answer(200, kGood));
  const auto entry = fetch_platform_url(
      kTargetKey,
      {no_target.url("/latest.json"), not_json.url("/latest.json"), good.url("/l.json")});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->url, "https://x/pkg");
  // The walk stops at the first manifest that names the target, and that server is asked only
  // once.
  EXPECT_EQ(good.request_count(), 1u);
}

TEST_F(FetchPlatformUrl, ErrorStatusWithAUsableBodyCountsAndEndsTheWalk) {
  HttpServer failing(answer(503, kGood));
  HttpServer second(answer(200, kGood));
  // The 503 is ignored because its body reads as a manifest, so the walk ends there and the second
  // server is never asked.
  const auto entry = fetch_platform_url(kTargetKey, {failing.url("/a"), second.url("/b")});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->version, "0.3.0");
  EXPECT_EQ(second.request_count(), 0u);
}

// kGood with `depth` - 1 arrays nested in a member of another name (depth counts the manifest
// object itself), padded with white space to `size` bytes when that is larger.
std::string shaped(size_t depth, size_t size = 0) {
  // For example, shaped(2) gives {"x":[],"version":...}, an array inside the manifest object;
  // shaped(64) nests 63 arrays. Padding is added after the closing brace.
  std::string text = R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "," +
                     std::string(kGood).substr(1);
  if (text.size() < size) text.append(size - text.size(), ' ');
  return text;
}

TEST_F(FetchPlatformUrl, ManifestPastItsLimitsIsUnreadable) {
  test::TempDir dir;
  const auto pki = test::make_test_pki(dir.path());
  const std::string other =
      R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"https://x/other"}}})";
  HttpServer plain(answer(200, kGood));
  const struct {
    const char* name;
    Response first;
    bool first_read;
  } cases[] = {
      {"1 MiB exactly", Response::with_status(200, shaped(2, 1 << 20)), true},
      {"one byte more", Response::with_status(200, shaped(2, (1 << 20) + 1)), false},
      {"nested 64 deep", Response::with_status(200, shaped(64)), true},
      {"nested 65 deep", Response::with_status(200, shaped(65)), false},
      {"endless body",
       [] {
         Response r;
         r.endless = true;
         r.body = std::string(16384, ' ');
         return r;
       }(),
       false},
      {"a number past a double where nothing is read",
       Response::with_status(200, R"({"size":1e400,)" + std::string(kGood).substr(1)), true},
      {"a number past a double as the url",
       Response::with_status(200,
                             R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":-1e400}}})"),
       false},
      {"https redirected to http", Response::redirect(plain.url("/latest.json")), false},
  };
  for (const auto& c : cases) {
    // Serves over TLS with the test PKI, and extra_ca_file lets the client trust it.
    HttpServer first([&](const Request&) { return c.first; }, pki.server);
    HttpServer second(answer(200, other));
    const auto entry = fetch_platform_url(kTargetKey, {first.url("/latest.json"), second.url("/l")},
                                          {.extra_ca_file = pki.ca_cert});
    ASSERT_TRUE(entry) << c.name;
    // When the first manifest is unreadable, the entry comes from the second server, whose url
    // differs.
    EXPECT_EQ(entry->url, c.first_read ? "https://x/pkg" : "https://x/other") << c.name;
    // Reading must stop early, even for the endless body: fewer than 64 MiB may be sent.
    EXPECT_LT(first.body_bytes_sent(), 64u << 20) << c.name;
  }
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(FetchPlatformUrl, NothingWhenNoAddressAnswers) {
  std::string gone_a, gone_b;
  {
    // The servers close at the end of this block, so both addresses are dead when they are
    // fetched.
    HttpServer a(answer(200, kGood)), b(answer(200, kGood));
    gone_a = a.url("/latest.json");
    gone_b = b.url("/latest.json");
  }
  EXPECT_FALSE(fetch_platform_url(kTargetKey, {gone_a, gone_b}));
  // An empty list of addresses also yields nothing.
  EXPECT_FALSE(fetch_platform_url(kTargetKey, {}));
}

}  // namespace
}  // namespace vz::update
