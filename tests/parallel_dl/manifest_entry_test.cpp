// The manifest re-read against real local servers.
#include "parallel_dl/manifest_entry.h"

#include <gtest/gtest.h>

#include "parallel_dl/target_key.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"

namespace vz::parallel_dl {
namespace {

using test::HttpServer;
using test::Request;
using test::Response;

const char* kGood = R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://x/pkg"}}})";

TEST(ManifestEntry, ReadsOnlyTheExactShape) {
  EXPECT_EQ(kTargetKey, "linux-x86_64");
  // kGood has the only accepted shape: a string version, plus a platforms object whose entry for
  // the key holds a string url.
  const auto good = read_manifest_entry(nlohmann::json::parse(kGood), kTargetKey);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->url, "https://x/pkg");
  EXPECT_EQ(good->version, "0.3.0");
  // Each text breaks one part of that shape: a numeric or missing version, platforms as an array,
  // no entry for the key, an entry that is not an object, a null url, or a top-level array.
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

// Status and body are captured by value, so the handler owns them for as long as the server keeps
// it.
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
  // Proxy variables are cleared so requests reach the local servers directly.
  void SetUp() override { test::clear_proxy_env(env_); }
  test::ScopedEnv env_;
};

TEST_F(FetchPlatformUrl, MovesOnUntilAManifestNamesTheTarget) {
  HttpServer no_target(
      answer(200, R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"w"}}})"));
  HttpServer not_json(answer(200, "<html>"));
  HttpServer good(answer(200, kGood));
  // Addresses are tried in order. A manifest without the key and a body that is not JSON are both
  // passed over, and the good server is asked exactly once.
  const auto entry = fetch_platform_url(
      kTargetKey,
      {no_target.url("/latest.json"), not_json.url("/latest.json"), good.url("/l.json")});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->url, "https://x/pkg");
  EXPECT_EQ(good.request_count(), 1u);
}

TEST_F(FetchPlatformUrl, ErrorStatusWithAUsableBodyCountsAndEndsTheWalk) {
  // The 503 answer's body is still read as a manifest. Because it names the target, the walk stops
  // there and the second server is never asked.
  HttpServer failing(answer(503, kGood));
  HttpServer second(answer(200, kGood));
  const auto entry = fetch_platform_url(kTargetKey, {failing.url("/a"), second.url("/b")});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->version, "0.3.0");
  EXPECT_EQ(second.request_count(), 0u);
}

TEST_F(FetchPlatformUrl, NothingWhenNoAddressAnswers) {
  std::string gone_a, gone_b;
  {
    HttpServer a(answer(200, kGood)), b(answer(200, kGood));
    gone_a = a.url("/latest.json");
    gone_b = b.url("/latest.json");
  }
  // Both servers were destroyed when their scope ended, so each address fails to connect. An empty
  // address list also yields nothing.
  EXPECT_FALSE(fetch_platform_url(kTargetKey, {gone_a, gone_b}));
  EXPECT_FALSE(fetch_platform_url(kTargetKey, {}));
}

}  // namespace
}  // namespace vz::parallel_dl
