// What the update's check, download and installation are given besides their shared records: the
// updater settings, the running version, the manifest addresses of the build, the signature check
// and the runtime for download segments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.h"
#include "update/updater.h"
#include "update/updater_config.h"
#include "util/result.h"

namespace vz::update {

struct UpdateEnv {
  UpdaterSettings updater = no_updater_section();
  std::string app_version;  // the running version, e.g. 0.2.19
  // The release manifests the download re-reads, in order: the build's endpoint texts, not read
  // from the configuration at run time.
  std::vector<std::string> manifest_urls;
  // One more trusted CA for every update request (tests against their own TLS servers).
  std::optional<std::filesystem::path> extra_ca_file;
  rt::Runtime* runtime = nullptr;  // runs the segment tasks of the ranged download; required
  // The shell's signature check of downloaded packages (policy::verify_signature), handed in by
  // the layer that knows it; without one, no updater is built.
  SignatureCheck verify;
};

// A new updater component instance from the updater settings, with this build's target key and
// `verify`; the component's display text when it cannot be built.
util::Result<Updater> make_updater(const UpdateEnv& env);

}  // namespace vz::update
