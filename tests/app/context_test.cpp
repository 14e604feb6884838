#include <gtest/gtest.h>

#include "../support/scoped_env.h"
#include "main/access_list.h"
#include "main/asset_table.h"
#include "main/build_settings.h"
#include "main/generated_context.h"

namespace vz::test {
namespace {

TEST(GeneratedContext, FixedValues) {
  const auto ctx = app::build_generated_context(assets::embedded_table());
  EXPECT_EQ(ctx.product_name, "Vovezaraza LLM");
  EXPECT_EQ(ctx.version, "0.2.19");
  EXPECT_EQ(ctx.semver.major, 0u);
  EXPECT_EQ(ctx.semver.minor, 2u);
  EXPECT_EQ(ctx.semver.patch, 19u);
  EXPECT_EQ(ctx.identifier, "com.vovezaraza.app");
  EXPECT_EQ(ctx.authors, "Vovezaraza");
  EXPECT_EQ(ctx.description, "Vovezaraza LLM Desktop Client");
  EXPECT_EQ(ctx.package_name, "vovezaraza-desktop");
  EXPECT_EQ(ctx.external_bin, "sidecar/vovezaraza-server");
  EXPECT_FALSE(ctx.declares_windows);
  EXPECT_FALSE(ctx.modify_csp);
  EXPECT_FALSE(ctx.freeze_prototype);
  EXPECT_FALSE(ctx.asset_protocol);
  EXPECT_EQ(ctx.icon_rgba.size(), 32u * 32u * 4u);
  ASSERT_EQ(ctx.bridge_scripts.size(), 7u);
  EXPECT_NE(ctx.bridge_scripts[0].find("window.__VOVEZARAZA__"), std::string::npos);
  EXPECT_EQ(ctx.access, &access::main_window_access_list());
  EXPECT_EQ(ctx.access->entries.size(), 101u);
}

TEST(GeneratedContext, SecurityPolicyText) {
  EXPECT_EQ(app::security_policy_text(),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
            "'unsafe-inline'; connect-src 'self' http://127.0.0.1:* http://localhost:* "
            "http://vovezaraza.localhost https://vovezaraza.localhost vovezaraza://localhost;");
}

TEST(GeneratedContext, UpdaterSettingsComeFromTheBuild) {
  const auto ctx = app::build_generated_context(assets::embedded_table());
  const auto& up = ctx.plugins.at("updater");
  ASSERT_TRUE(up.at("endpoints").is_array());
  ASSERT_EQ(up.at("endpoints").size(), 2u);
  std::string joined =
      up.at("endpoints")[0].get<std::string>() + ";" + up.at("endpoints")[1].get<std::string>();
  EXPECT_EQ(joined, app::build::kUpdateEndpoints);
  for (const auto& e : up.at("endpoints"))
    EXPECT_EQ(e.get<std::string>().rfind("https://", 0), 0u);
  // The download host first, the code-hosting release page second.
  EXPECT_NE(up.at("endpoints")[1].get<std::string>().find("/releases/download/updates/latest.json"),
            std::string::npos);
  EXPECT_EQ(up.at("pubkey"), app::build::kUpdatePubkey);
  EXPECT_EQ(up.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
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
  const auto endpoints = ctx.plugins.at("updater").at("endpoints").get<std::vector<std::string>>();
  EXPECT_EQ(endpoints, app::release_manifest_addresses());
  if (app::build::kTestHooks)
    EXPECT_EQ(endpoints, given);
  else
    EXPECT_NE(endpoints, given);
}

TEST(GeneratedContext, SemanticVersionParsing) {
  const auto v = app::parse_semver("1.20.3-rc.1+b5");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 20u);
  EXPECT_EQ(v.patch, 3u);
  EXPECT_EQ(v.pre, "rc.1");
  EXPECT_EQ(v.build, "b5");
  for (const char* bad : {"", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.x.3", "1..3"}) {
    EXPECT_THROW(app::parse_semver(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace vz::test
