// The compiled tables: their keys, shared blocks and policy lists, and, for the shell's own table,
// that every key holds exactly the bytes of its source file.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "assets/asset_table.h"
#include "support.h"

namespace vz::assets {
namespace {
namespace fs = std::filesystem;

std::map<std::string, std::string> contents(const AssetTable& table) {
  std::map<std::string, std::string> out;
  for_each(table, [&](std::string_view key, const std::string& bytes) {
    EXPECT_TRUE(out.emplace(std::string(key), bytes).second) << "key listed twice: " << key;
  });
  return out;
}

TEST(FixtureTable, KeysBlocksAndSharing) {
  const AssetTable& t = fixture_table();
  std::set<std::string> keys;
  for (const auto& [key, bytes] : contents(t))
    keys.insert(key);
  // ".hidden" is not among them: names beginning with "." are no pages.
  const std::set<std::string> expected = {"/index.html",
                                          "/static/index.html",
                                          "/splash.html",
                                          "/static/splash.html",
                                          "/static/docs/index.html",
                                          "/static/js/updater.js",
                                          "/static/logo.png",
                                          "/static/js/tests/sample.test.js",
                                          "/static/avatars/user.png",
                                          "/static/avatars/agent.png",
                                          "/static/中文.txt",
                                          "/static/empty.css",
                                          "/static/js/vendor/lib-1.0.min.js"};
  EXPECT_EQ(keys, expected);

  // Identical files share one block: the two top pages, and the two avatars of equal bytes.
  EXPECT_EQ(t.assets.entries.size(), 13u);
  EXPECT_EQ(t.assets.blocks.size(), 10u);
  EXPECT_EQ(test::block_of(t, "/index.html"), test::block_of(t, "/static/index.html"));
  EXPECT_EQ(test::block_of(t, "/splash.html"), test::block_of(t, "/static/splash.html"));
  EXPECT_EQ(test::block_of(t, "/static/avatars/user.png"),
            test::block_of(t, "/static/avatars/agent.png"));
  EXPECT_NE(test::block_of(t, "/index.html"), test::block_of(t, "/splash.html"));
  EXPECT_EQ(t.assets.disps.size(), 3u);  // one pair per five keys

  EXPECT_EQ(get(t, "/static/empty.css"), std::string());
  EXPECT_FALSE(get(t, "/static/.hidden"));
  EXPECT_FALSE(get(t, "/static/js/updater.js?v=3"));  // get takes keys, not requests
  EXPECT_FALSE(get(t, ""));
}

// A block that does not expand to its recorded length is never served, short or long.
TEST(FixtureTable, ABlockOfTheWrongLengthIsNotServed) {
  const AssetMap& real = fixture_table().assets;
  const AssetBlock good = real.blocks[test::block_of(fixture_table(), "/static/js/updater.js")];
  for (const uint32_t expanded : {good.expanded - 1, good.expanded + 1}) {
    const AssetBlock blocks[] = {{good.offset, good.stored, expanded}};
    const AssetEntry entries[] = {{0, 11, 0}};
    const AssetDisp disps[] = {{0, 0}};
    const AssetTable one{{7, disps, entries, "/index.html", blocks, real.data}, {}, {0, {}, {}}};
    EXPECT_FALSE(get(one, "/index.html")) << expanded;
    EXPECT_FALSE(serve(one, "/"));
  }
}

TEST(PolicyHashes, EmptyForEveryPage) {
  for (const AssetTable* t : {&fixture_table(), &embedded_table()}) {
    EXPECT_TRUE(t->global_hashes.empty());
    EXPECT_TRUE(t->page_hashes.entries.empty());
    for_each(*t, [&](std::string_view key, const std::string&) {
      EXPECT_TRUE(policy_hashes(*t, key).empty()) << key;
    });
  }
}

// Where each key of the shell's table comes from: every file under static/ (names beginning with
// "." aside) as "/static/" + its path, the two top pages also at the root, and the published
// libraries from node_modules.
std::map<std::string, fs::path> shell_sources() {
  const fs::path root = VZ_SOURCE_ROOT;
  std::map<std::string, fs::path> out = {
      {"/static/js/vendor/echarts-5.5.0.min.js", root / "node_modules/echarts/dist/echarts.min.js"},
      {"/static/js/vendor/marked-15.0.12.min.js", root / "node_modules/marked/marked.min.js"},
      {"/static/js/vendor/purify-3.2.6.min.js", root / "node_modules/dompurify/dist/purify.min.js"},
      {"/static/js/vendor/mammoth.browser.min.js",
       root / "node_modules/mammoth/mammoth.browser.min.js"},
      {"/static/fonts/InterVariable.woff2",
       root / "node_modules/inter-ui/variable/InterVariable.woff2"},
      {"/static/fonts/Inter-Regular.woff2", root / "node_modules/inter-ui/web/Inter-Regular.woff2"},
      {"/static/fonts/Inter-SemiBold.woff2",
       root / "node_modules/inter-ui/web/Inter-SemiBold.woff2"},
      {"/static/fonts/Inter-Bold.woff2", root / "node_modules/inter-ui/web/Inter-Bold.woff2"},
  };
  const fs::path pages = root / "static";
  for (auto it = fs::recursive_directory_iterator(pages); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename().string().starts_with('.')) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string rel = it->path().lexically_relative(pages).generic_string();
    out["/static/" + rel] = it->path();
    if (rel == "index.html" || rel == "splash.html") out["/" + rel] = it->path();
  }
  return out;
}

TEST(EmbeddedTable, EveryKeyIsTheBytesOfItsSourceFile) {
  const std::map<std::string, fs::path> sources = shell_sources();
  const std::map<std::string, std::string> served = contents(embedded_table());
  std::set<std::string> expected_keys, keys;
  for (const auto& [key, path] : sources)
    expected_keys.insert(key);
  for (const auto& [key, bytes] : served)
    keys.insert(key);
  ASSERT_EQ(keys, expected_keys) << "the table is older than static/: rebuild";

  std::set<std::string> distinct;
  for (const auto& [key, bytes] : served) {
    const std::string file = test::read_bytes(sources.at(key));
    // Compared as booleans: a mismatch of a megabyte library must not flood the log.
    EXPECT_EQ(bytes.size(), file.size()) << key;
    EXPECT_TRUE(bytes == file) << key;
    EXPECT_TRUE(get(embedded_table(), key) == file) << key;
    distinct.insert(file);
  }
  // Each distinct content is stored once, and keys of equal content share its block.
  EXPECT_EQ(embedded_table().assets.blocks.size(), distinct.size());
  std::map<std::string, uint32_t> block_of_content;
  for (const auto& [key, bytes] : served) {
    const auto [it, first] = block_of_content.emplace(bytes, test::block_of(embedded_table(), key));
    EXPECT_EQ(it->second, test::block_of(embedded_table(), key)) << key;
  }
}

// The decoder keeps scratch memory between requests; requests on several threads must not share it.
TEST(EmbeddedTable, RequestsOnSeveralThreadsEachGetTheirOwnBytes) {
  const std::string big = "/static/js/vendor/echarts-5.5.0.min.js";
  const std::string small = "/static/js/vendor/purify-3.2.6.min.js";
  const auto want_big = get(embedded_table(), big);
  const auto want_small = get(embedded_table(), small);
  ASSERT_TRUE(want_big && want_small);
  std::vector<int> good(4, 0);
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < good.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          good[t] += serve(embedded_table(), t % 2 ? big : small + "?v=1")->bytes ==
                     (t % 2 ? *want_big : *want_small);
        }
      });
    }
  }
  EXPECT_EQ(good, std::vector<int>(4, 3));
}

}  // namespace
}  // namespace vz::assets
