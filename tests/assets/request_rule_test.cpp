// The request rule on the fixture table: which key a request is answered with, its bytes, its type
// and whether it carries the policy header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/asset_content_type.h"
#include "assets/asset_request.h"
#include "assets/asset_table.h"
#include "assets/asset_validator.h"
#include "support.h"

namespace vz::assets {
namespace {

const std::filesystem::path kFixture = VZ_ASSET_FIXTURE;

// The fixture file behind a key of the fixture table.
std::filesystem::path source_of(const std::string& key) {
  if (key == "/index.html" || key == "/splash.html") return kFixture / key.substr(1);
  if (key == "/static/js/vendor/lib-1.0.min.js") return VZ_ASSET_FIXTURE_EXTRA;
  return kFixture / std::filesystem::u8path(key.substr(std::string("/static/").size()));
}

constexpr const char* kHtml = "text/html; charset=utf-8";

struct RuleCase {
  std::string request;
  std::string served;
  std::string type;
};

TEST(RequestRule, ServesTheFirstMatchingKey) {
  const std::vector<RuleCase> cases = {
      // the main page
      {"/", "/index.html", kHtml},
      {"", "/index.html", kHtml},
      {"/?v=58", "/index.html", kHtml},
      {"/index.html/", "/index.html", kHtml},
      // the start-up page under its three names
      {"splash.html", "/splash.html", kHtml},
      {"/splash.html", "/splash.html", kHtml},
      {"/static/splash.html", "/static/splash.html", kHtml},
      {"/splash", "/splash.html", kHtml},
      // query and fragment are never part of a key
      {"/static/js/updater.js?v=3", "/static/js/updater.js", "text/javascript; charset=utf-8"},
      {"/static/js/updater.js#top", "/static/js/updater.js", "text/javascript; charset=utf-8"},
      {"/static/js/updater.js?v=3#top", "/static/js/updater.js", "text/javascript; charset=utf-8"},
      // a folder serves its index page
      {"/static", "/static/index.html", kHtml},
      {"/static/", "/static/index.html", kHtml},
      {"/static/docs", "/static/docs/index.html", kHtml},
      {"/static/docs/", "/static/docs/index.html", kHtml},
      // unknown paths get the main page, HTML whatever was asked for
      {"/static/missing.png", "/index.html", kHtml},
      {"/static/js/missing.js", "/index.html", kHtml},
      {"/Static/logo.png", "/index.html", kHtml},
      // only one trailing "/" and one leading "/" go
      {"/splash.html//", "/index.html", kHtml},
      {"//splash.html", "/index.html", kHtml},
      {"//", "/index.html", kHtml},
      // percent escapes are decoded, after the trailing "/" was removed
      {"/static/%6Cogo.png", "/static/logo.png", "image/png"},
      {"/static/%6cogo.png", "/static/logo.png", "image/png"},
      {"/static/%E4%B8%AD%E6%96%87.txt", "/static/中文.txt", "application/octet-stream"},
      {"%2Fsplash.html", "/splash.html", kHtml},
      {"/static/logo.png%2F", "/index.html", kHtml},
      // broken escapes and ill-formed UTF-8 only miss
      {"/static/%FF.png", "/index.html", kHtml},
      {"/static/logo.png%", "/index.html", kHtml},
      {"/static/logo.png%4", "/index.html", kHtml},
      {"/static/%G0logo.png", "/index.html", kHtml},
      {"/%00", "/index.html", kHtml},
      // shipped although no page loads them; files of other types
      {"/static/js/tests/sample.test.js", "/static/js/tests/sample.test.js",
       "text/javascript; charset=utf-8"},
      {"/static/avatars/agent.png", "/static/avatars/agent.png", "image/png"},
      {"/static/empty.css", "/static/empty.css", "text/css; charset=utf-8"},
      {"/static/js/vendor/lib-1.0.min.js", "/static/js/vendor/lib-1.0.min.js",
       "text/javascript; charset=utf-8"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE("request \"" + c.request + "\"");
    const auto served = serve(fixture_table(), c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.served);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->bytes, test::read_bytes(source_of(c.served)));
    EXPECT_EQ(wants_csp(*served), c.type == kHtml);
  }
}

TEST(RequestRule, SplashUnderEveryNameIsTheSameBytes) {
  const auto a = serve(fixture_table(), "splash.html");
  const auto b = serve(fixture_table(), "/static/splash.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_NE(a->bytes, serve(fixture_table(), "/")->bytes);
}

TEST(RequestRule, FormsTheFirstKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"a/b", "/a/b"},
      {"//x", "//x"},
      {"/x//", "/x/"},
      {"/a%2Fb", "/a/b"},
      {"/a+b", "/a+b"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      // one U+FFFD per ill-formed subpart, never a raw invalid byte
      {"/a%FFb",
       "/a\xEF\xBF\xBD"
       "b"},
      {"/%C3", "/\xEF\xBF\xBD"},
      {"/%E4%B8", "/\xEF\xBF\xBD"},
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%", "/%"},
      {"/%zz", "/%zz"},
  };
  for (const auto& [request, key] : cases) {
    EXPECT_EQ(request_key(request), key) << "request \"" << request << "\"";
  }
}

TEST(RequestRule, WithoutAMainPageAnUnknownPathIsNotFound) {
  const AssetTable empty{{0, {}, {}, "", {}, ""}, {}, {0, {}, {}}};
  EXPECT_FALSE(serve(empty, "/"));
  EXPECT_FALSE(serve(empty, "/static/logo.png"));
  EXPECT_FALSE(get(empty, "/index.html"));
  int calls = 0;
  for_each(empty, [&](std::string_view, const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ContentType, ByExtensionElseByLeadingBytes) {
  struct Case {
    std::string key;
    std::string bytes;
    std::string type;
  };
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  const std::vector<Case> cases = {
      {"/index.html", "", "text/html; charset=utf-8"},
      {"/static/Page.HTML", "", "text/html; charset=utf-8"},
      {"/static/tokens.css", "", "text/css; charset=utf-8"},
      {"/static/js/a.js", "", "text/javascript; charset=utf-8"},
      {"/static/data.json", "", "application/json; charset=utf-8"},
      {"/static/logo.png", "", "image/png"},
      {"/static/img/icon.svg", "", "image/svg+xml"},
      {"/static/fonts/InterVariable.woff2", "", "font/woff2"},
      {"/favicon.ico", "", "image/x-icon"},
      {"/static/notes.txt", "plain words", "application/octet-stream"},
      {"/static/archive.tar.gz", "", "application/octet-stream"},
      // the extension wins over the bytes
      {"/static/fake.css", png, "text/css; charset=utf-8"},
      // a dot in a folder name is no extension
      {"/static/v1.2/logo", png, "image/png"},
      {"/static/font", "wOF2rest", "font/woff2"},
      {"/static/icon", std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"/static/page", "<!DOCTYPE html><html>", "application/octet-stream"},
      {"/static/none", "", "application/octet-stream"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(content_type(c.key, c.bytes), c.type) << c.key;
}

TEST(ContentSecurityPolicy, OnlyForPages) {
  EXPECT_TRUE(wants_csp({"/index.html", "", ""}));
  EXPECT_TRUE(wants_csp({"/static/Page.HTML", "", ""}));
  EXPECT_FALSE(wants_csp({"/static/js/updater.js", "", ""}));
  EXPECT_FALSE(wants_csp({"/static/html", "", ""}));
  EXPECT_FALSE(wants_csp({"/static/page.html.js", "", ""}));
}

// The validator: a tag of the bytes, and the If-None-Match values that name it.
TEST(Validator, IfNoneMatchNamesTheTagOfTheSameBytes) {
  const std::string tag = entity_tag("body { font-family: Inter; }");
  EXPECT_EQ(tag, entity_tag("body { font-family: Inter; }"));
  EXPECT_NE(tag, entity_tag("body { font-family: Inter;  }"));
  EXPECT_EQ(tag.size(), 18u);
  struct Case {
    std::string header;
    bool names;
  };
  const Case cases[] = {
      {tag, true},
      {"W/" + tag, true},
      {"\"a\", " + tag, true},
      {" \"a\" ,\t" + tag + " ", true},
      {"*", true},
      {"", false},
      {"\"a\"", false},
      {tag.substr(1, 16), false},
      {tag + "x", false},
      {",,", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(none_match_names(c.header, tag), c.names) << c.header;
}

}  // namespace
}  // namespace vz::assets
