// The shell's fixed configuration: one immutable record built once at start and read-only after.
// Nothing here is read from a file or the environment; every value is compiled in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vz::access {
struct AccessList;
}
namespace vz::assets {
struct AssetTable;
}

namespace vz::app {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // pre-release part, empty when none
  std::string build;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]" strictly (no leading zeros, no "v"). Throws
// std::invalid_argument on anything else: the callers parse constants, so a failure is a bug.
SemVer parse_semver(const std::string& text);

// The custom scheme and origin under which the shell serves its pages.
inline constexpr const char* kScheme = "vovezaraza";
inline constexpr const char* kOrigin = "vovezaraza://localhost";

struct GeneratedContext {
  // Identity and package information.
  std::string product_name;
  std::string version;  // dotted text without prefix
  SemVer semver;
  std::string identifier;
  std::string authors;
  std::string description;
  std::string package_name;

  // Security policy sent with every served page, and what the host adds to it (nothing).
  std::string csp;
  bool modify_csp = false;
  bool freeze_prototype = false;
  bool asset_protocol = false;
  bool bridge_isolation = false;

  // Build-only values, carried for completeness.
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::string external_bin;

  // Plugin settings: {"updater": {"endpoints": [...], "pubkey": "...", "windows": {...}}}.
  nlohmann::json plugins;

  bool declares_windows = false;
  bool tray_icon = false;

  // The default window icon: 32 x 32 RGBA.
  std::uint32_t icon_width = 0, icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;

  // Bridge script modules, in injection order: core, dialog, notification, opener, process,
  // shell (child-process launcher), updater.
  std::vector<std::string> bridge_scripts;

  const access::AccessList* access = nullptr;
  const assets::AssetTable* assets = nullptr;
};

// Builds the context. Throws when a constant fails to parse (a broken build), which the program
// start turns into exit code 101.
GeneratedContext build_generated_context(const assets::AssetTable& table);

// The release manifest addresses of this build, in order (the updater's endpoints).
std::vector<std::string> release_manifest_addresses();

// The security policy text: four directives, each closed by ";", one blank between them.
std::string security_policy_text();

}  // namespace vz::app
