// The two shared records of the self-update: the downloaded package waiting for installation,
// and the guard that lets only one download run at a time.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "update/release.h"
#include "util/guarded.h"

namespace vz::update {

struct PendingPackage {
  Release release;
  // The package's bytes, held in memory only. A string, because both downloaders hand their
  // buffer over as one, so the package is never copied on its way in.
  std::string bytes;
};

struct PendingUpdate {
  util::Guarded<std::optional<PendingPackage>> package;
};

struct DownloadInFlight {
  std::atomic<bool> active{false};  // set only by compare-and-exchange from false
  util::Guarded<std::optional<std::string>> version;
};

}  // namespace vz::update
