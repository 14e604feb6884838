// `UpdateStatus`: what check_for_update and download_update answer the pages.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vz::update {

struct UpdateStatus {
  std::string version;
  std::optional<std::string> notes;
  bool downloaded = false;
  bool in_progress = false;
};

// One object with the keys version, notes (null when absent), downloaded, in_progress, in that
// order; dump() gives the compact form.
nlohmann::ordered_json update_status_json(const UpdateStatus& status);

}  // namespace vz::update
