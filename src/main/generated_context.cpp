#include "main/generated_context.h"

#include <optional>
#include <stdexcept>

#include "bridge/access_list.h"
#include "bridge/bridge_scripts.h"
#include "main/build_settings.h"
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

// The default window icon: a filled accent-coloured disc on a transparent square.
std::vector<std::uint8_t> draw_icon(std::uint32_t size) {
  std::vector<std::uint8_t> rgba(size * size * 4, 0);
  const double c = (size - 1) / 2.0, r = size / 2.0 - 1;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const double dx = x - c, dy = y - c;
      if (dx * dx + dy * dy > r * r) continue;
      std::uint8_t* p = &rgba[(y * size + x) * 4];
      p[0] = 0xF0, p[1] = 0xB4, p[2] = 0x29, p[3] = 0xFF;
    }
  }
  return rgba;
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
  ctx.product_name = "Vovezaraza LLM";
  ctx.version = build::kVersion;
  ctx.identifier = util::kIdentifier;
  ctx.authors = "Vovezaraza";
  ctx.description = "Vovezaraza LLM Desktop Client";
  ctx.package_name = "vovezaraza-desktop";

  ctx.csp = security_policy_text();

  ctx.dev_url = "http://localhost:1420";
  ctx.frontend_dist = "../dist";
  ctx.bundle_icons = {"icons/icon.png", "icons/icon.ico", "icons/icon.icns"};
  ctx.external_bin = "sidecar/vovezaraza-server";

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

  ctx.icon_width = ctx.icon_height = 32;
  ctx.icon_rgba = draw_icon(32);
  ctx.bridge_scripts = bridge::bridge_script_modules();
  return ctx;
}

}  // namespace vz::app
