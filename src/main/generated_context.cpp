#include "main/generated_context.h"

#include <optional>
#include <stdexcept>

#include "bridge/access_list.h"
#include "bridge/bridge_scripts.h"
#include "main/build_settings.h"
#include "main/window_icon.h"
#include "platform/paths.h"
#include "policy/policy_check.h"

namespace vz::app {
namespace {

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The release manifest addresses of this build, in order.
std::vector<std::string> release_manifest_addresses() {
  std::string_view addresses = build::kUpdateEndpoints;
  // Test builds only: the end-to-end tests serve their releases on ports they picked and name
  // them here. A release build never reads the environment for its endpoints.
  std::optional<std::string> given;
  if constexpr (build::kTestHooks) {
    given = platform::env_var("VOVEZARAZA_TEST_UPDATE_ENDPOINTS");
    if (given && !given->empty()) addresses = *given;
  }
  std::vector<std::string> out;
  for (auto& e : split(addresses, ';')) {
    if (!e.empty()) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string security_policy_text() {
  const std::string internal = std::string("http://") + util::kScheme + ".localhost https://" +
                               util::kScheme + ".localhost " + util::kOrigin;
  return "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
         "'unsafe-inline'; connect-src 'self' http://127.0.0.1:* http://localhost:* " +
         internal + ";";
}

GeneratedContext build_generated_context(const assets::AssetTable& table) {
  GeneratedContext ctx;
  ctx.product_name = util::kProductName;
  ctx.version = build::kVersion;
  ctx.identifier = util::kIdentifier;

  ctx.csp = security_policy_text();

  // The plugin settings as the configuration writes them, read once into the typed settings.
  ctx.manifest_addresses = release_manifest_addresses();
  const nlohmann::json plugins = {{"updater",
                                   {{"endpoints", ctx.manifest_addresses},
                                    {"pubkey", build::kUpdatePubkey},
                                    {"windows", {{"installMode", "passive"}}}}}};
  ctx.updater = policy::read_updater_config(plugins);

  const auto semver = update::parse_semantic_version(ctx.version);
  if (!semver) throw std::invalid_argument("not a semantic version: " + ctx.version);
  ctx.semver = *semver;

  ctx.access = &bridge::main_window_access_list();
  ctx.assets = &table;

  const auto icon = window_icon_png();
  ctx.icon_png.assign(icon.begin(), icon.end());
  ctx.bridge_scripts = bridge::bridge_script_modules();
  return ctx;
}

}  // namespace vz::app
