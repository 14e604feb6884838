#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "../support/scoped_env.h"
#include "assets/asset_table.h"
#include "bridge/access_list.h"
#include "main/build_settings.h"
#include "main/generated_context.h"

namespace vz::test {
namespace {

TEST(GeneratedContext, FixedValues) {
  const auto ctx = app::build_generated_context(assets::embedded_table());
  EXPECT_EQ(ctx.product_name, "Vovezaraza LLM");
  EXPECT_EQ(ctx.version, "0.2.19");
  EXPECT_EQ(ctx.version, app::build::kVersion);  // project() in CMakeLists.txt
  EXPECT_EQ(ctx.semver.major, 0u);
  EXPECT_EQ(ctx.semver.minor, 2u);
  EXPECT_EQ(ctx.semver.patch, 19u);
  EXPECT_TRUE(ctx.semver.pre_release.empty());
  EXPECT_EQ(ctx.identifier, "com.vovezaraza.app");
  ASSERT_EQ(ctx.bridge_scripts.size(), 7u);
  EXPECT_NE(ctx.bridge_scripts[0].find("window.__VOVEZARAZA__"), std::string::npos);
  EXPECT_EQ(ctx.access, &bridge::main_window_access_list());
  EXPECT_EQ(ctx.access->entries.size(), 101u);
}

// The window shows the picture the installation gives the desktop, byte for byte.
TEST(GeneratedContext, WindowIconIsTheInstalledPng) {
  std::ifstream in(VZ_SOURCE_ROOT "/data/com.vovezaraza.app.png", std::ios::binary);
  ASSERT_TRUE(in);
  const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(app::build_generated_context(assets::embedded_table()).icon_png, png);
}

TEST(GeneratedContext, SecurityPolicyText) {
  EXPECT_EQ(app::security_policy_text(),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
            "'unsafe-inline'; connect-src 'self' http://127.0.0.1:* http://localhost:* "
            "http://vovezaraza.localhost https://vovezaraza.localhost vovezaraza://localhost;");
}

TEST(GeneratedContext, UpdaterSettingsComeFromTheBuild) {
  const auto ctx = app::build_generated_context(assets::embedded_table());
  ASSERT_TRUE(ctx.updater) << ctx.updater.error();
  const auto& up = *ctx.updater;
  ASSERT_EQ(up.endpoints.size(), 2u);
  EXPECT_EQ(up.endpoints[0] + ";" + up.endpoints[1], app::build::kUpdateEndpoints);
  for (const auto& e : up.endpoints)
    EXPECT_EQ(e.rfind("https://", 0), 0u);
  // The download host first, the code-hosting release page second.
  EXPECT_NE(up.endpoints[1].find("/releases/download/updates/latest.json"), std::string::npos);
  EXPECT_EQ(up.pubkey, app::build::kUpdatePubkey);
  EXPECT_EQ(up.install_mode, "passive");
  // The download re-reads the same manifests, in the same order.
  EXPECT_EQ(ctx.manifest_addresses, up.endpoints);
}

// The end-to-end tests run their release hosts on ports they pick and hand the addresses to a
// test build at start; a release build keeps its own whatever the environment says.
TEST(GeneratedContext, OnlyTestBuildsTakeTheEndpointsFromTheEnvironment) {
  ScopedEnv env;
  env.set("VOVEZARAZA_TEST_UPDATE_ENDPOINTS",
          "https://127.0.0.1:1/a/latest.json;https://localhost:2/b/latest.json");
  const std::vector<std::string> given = {"https://127.0.0.1:1/a/latest.json",
                                          "https://localhost:2/b/latest.json"};
  const auto ctx = app::build_generated_context(assets::embedded_table());
  ASSERT_TRUE(ctx.updater);
  const auto& endpoints = ctx.updater->endpoints;
  EXPECT_EQ(endpoints, ctx.manifest_addresses);
  if (app::build::kTestHooks)
    EXPECT_EQ(endpoints, given);
  else
    EXPECT_NE(endpoints, given);
}

}  // namespace
}  // namespace vz::test
