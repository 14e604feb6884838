// The shell's fixed configuration: one immutable record built once at start and read-only after.
// Nothing here is read from a file or the environment; every value is compiled in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/semver.h"
#include "update/updater_config.h"
#include "util/identity.h"

namespace vz::bridge {
struct AccessList;
}
namespace vz::assets {
struct AssetTable;
}

namespace vz::app {

struct GeneratedContext {
  // Identity and package information.
  std::string product_name;
  std::string version;             // dotted text without prefix, the build's
  update::SemanticVersion semver;  // the same, parsed
  std::string identifier;

  // Security policy sent with every served page as it is: the host adds no nonces or hashes to
  // it, freezes no prototypes and serves no local files (there is nothing here to switch that on).
  std::string csp;

  // The plugin settings' updater section, read once (policy::read_updater_config): the policy
  // check, the updater component and the installation's signature gate take it from here.
  update::UpdaterSettings updater = update::no_updater_section();
  // The release manifests that the download re-reads itself, in order: the same texts as the
  // updater's endpoints, fixed in the build.
  std::vector<std::string> manifest_addresses;

  // The default window icon: the PNG file the installation ships as the desktop's icon
  // (data/com.vovezaraza.app.png), compiled in.
  std::vector<std::uint8_t> icon_png;

  // Bridge script modules, in injection order: core, dialog, notification, opener, process,
  // shell (child-process launcher), updater.
  std::vector<std::string> bridge_scripts;

  const bridge::AccessList* access = nullptr;
  const assets::AssetTable* assets = nullptr;
};

// Builds the context. Throws when a constant fails to parse (a broken build), which the program
// start turns into exit code 101. Test builds take the release manifest addresses from
// VOVEZARAZA_TEST_UPDATE_ENDPOINTS when it is set; nothing else is read from outside.
GeneratedContext build_generated_context(const assets::AssetTable& table);

// The security policy text: four directives, each closed by ";", one blank between them.
std::string security_policy_text();

}  // namespace vz::app
