// The updater settings and the policy addresses derived from them.
#include <gtest/gtest.h>

#include "policy/policy_check.h"

namespace vz::policy {
namespace {

using nlohmann::json;

TEST(PolicyUrls, CutAtTheLastSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://dl.example.com/latest.json", "https://dl.example.com/policy.json"},
      {"https://h/releases/download/updates/latest.json",
       "https://h/releases/download/updates/policy.json"},
      {"https://h/dir/", "https://h/dir/policy.json"},
      {"https://h", "https://policy.json"},  // no path: cut between the scheme's slashes
      {"https://h/latest.json?x=a/b", "https://h/latest.json?x=a/policy.json"},
  };
  for (const auto& [endpoint, want] : cases)
    EXPECT_EQ(policy_urls({endpoint}), std::vector<std::string>{want}) << endpoint;
  EXPECT_EQ(policy_urls({"latest.json", "https://a/b", ""}),
            std::vector<std::string>{"https://a/policy.json"});
}

TEST(UpdaterConfig, CompleteOnlyWithStringEndpointsAndAStringKey) {
  const auto updater = [](json u) { return json{{"updater", u}}; };
  const json incomplete[] = {
      json::object(),
      json{{"shell", json::object()}},
      updater(json::array()),
      updater({{"endpoints", json::array({1, 2})}, {"pubkey", "k"}}),
      updater({{"endpoints", "https://a/latest.json"}, {"pubkey", "k"}}),
      updater({{"endpoints", json::array({"https://a/latest.json"})}}),
      updater({{"endpoints", json::array({"https://a/latest.json"})}, {"pubkey", nullptr}}),
      json::array(),
  };
  for (const auto& settings : incomplete)
    EXPECT_FALSE(read_updater_config(settings)) << settings.dump();

  const auto config = read_updater_config(
      updater({{"endpoints", json::array({1, "https://a/x.json", nullptr, "b/y.json"})},
               {"pubkey", " key "},
               {"windows", {{"installMode", "passive"}}}}));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->endpoints, (std::vector<std::string>{"https://a/x.json", "b/y.json"}));
  EXPECT_EQ(config->pubkey, " key ");  // not trimmed here
  EXPECT_EQ(config->install_mode, "passive");
  const auto empty_key =
      read_updater_config(updater({{"endpoints", json::array({"a/b"})}, {"pubkey", ""}}));
  ASSERT_TRUE(empty_key);  // an empty key counts as present
  EXPECT_EQ(empty_key->pubkey, "");
  EXPECT_EQ(empty_key->install_mode, "passive");  // none named: the installer's default
  // The check needs no install mode: one that is not a text leaves the settings complete, and
  // only the updater component refuses them.
  const auto odd_mode = read_updater_config(updater(
      {{"endpoints", json::array({"a/b"})}, {"pubkey", "k"}, {"windows", {{"installMode", 1}}}}));
  ASSERT_TRUE(odd_mode);
  EXPECT_EQ(odd_mode->install_mode, std::nullopt);
}

}  // namespace
}  // namespace vz::policy
