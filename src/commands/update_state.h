// The two shared records of the self-update: the downloaded package waiting for installation,
// and the guard that lets only one download run at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/release.h"
#include "util/guarded.h"

namespace vz::commands {

struct PendingPackage {
  platform::Release release;
  std::vector<std::uint8_t> bytes;  // held in memory only
};

struct PendingUpdate {
  util::Guarded<std::optional<PendingPackage>> package;
};

struct DownloadInFlight {
  std::atomic<bool> active{false};  // set only by compare-and-exchange from false
  util::Guarded<std::optional<std::string>> version;
};

}  // namespace vz::commands
