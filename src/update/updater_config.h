// The updater settings of the generated configuration, typed: read once when the context is built
// (policy::read_updater_config) and taken by the policy check, the updater component and the
// installation's signature gate alike.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace vz::update {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // the release manifest addresses, asked in this order
  std::string pubkey;                  // Base64 of the minisign public-key file; possibly empty
  // The installer's mode (`windows.installMode`): "passive" when the section names none, nothing
  // when it names one that is not a text. Only the updater component needs it; it refuses to be
  // built without one.
  std::optional<std::string> install_mode = "passive";
};

// The settings, or why they are unusable: the text the updater component answers when it cannot be
// built from them.
using UpdaterSettings = util::Result<UpdaterConfig>;

// The settings of a configuration without an "updater" section.
inline util::Err no_updater_section() {
  return util::err("updater 配置缺失");
}

}  // namespace vz::update
