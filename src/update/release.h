// The updater component's record of one published release, as its release check produces it.
#pragma once

#include <optional>
#include <string>

namespace vz::update {

struct Release {
  std::string version;               // as the manifest writes it
  std::optional<std::string> notes;  // the release notes, when the manifest has them
  std::optional<std::string> pub_date;
  std::string target;        // the platform key the entry was taken from
  std::string url;           // the package address
  std::string signature;     // detached minisign signature of the package (either text form)
  std::string install_mode;  // the configured installer mode ("passive"), the installer's argument
};

}  // namespace vz::update
