// The updater component: built from the configuration's updater settings (updater_config.h) and
// the running version, it checks the release endpoints for a newer release, downloads a release's
// package itself (status checked, signature checked) and hands a package to the installer.
//
// The release manifest it reads (`latest.json`):
//   {"version": "1.2.3", "notes": "...", "pub_date": "...",
//    "platforms": {"<target>": {"url": "https://...", "signature": "<minisign signature>"}}}
// `notes` and `pub_date` are optional texts (null counts as absent).
//
// Every request polls the cancel state of the runtime task that makes it, so an aborted task stops
// its transfer and unwinds (rt::Cancelled) before the next endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "update/release.h"
#include "update/semver.h"
#include "update/updater_config.h"
#include "util/result.h"

namespace vz::update {

// Yes only when `signature` is a valid detached signature of `data` under `public_key`.
using SignatureCheck = std::function<bool(std::span<const std::uint8_t> data,
                                          std::string_view signature, std::string_view public_key)>;

// What the shell adds beside the configuration.
struct UpdaterSetup {
  std::string target;     // the manifest's platform key of this build, e.g. "linux-x86_64"
  SignatureCheck verify;  // the signature check of downloaded packages
  std::optional<std::filesystem::path> extra_ca_file;  // tests against their own TLS servers
};

// Manifest requests have the limits of the shell's own manifest and policy requests: a link that
// the policy check gets through (a proxy far away: tunnel, TLS and request take four round trips)
// gets the update check through as well. Offline, a check of two endpoints with its three
// attempts and 6 s of pauses still ends within a minute.
inline constexpr std::chrono::milliseconds kManifestConnectLimit{5000};
inline constexpr std::chrono::milliseconds kManifestRequestLimit{8000};
// Package downloads have no overall limit; a transfer that receives nothing for this long ends.
inline constexpr std::chrono::milliseconds kPackageConnectLimit{5000};
inline constexpr std::chrono::milliseconds kPackageStallLimit{30000};

struct Updater {
  std::vector<std::string> endpoints;  // asked in this order
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::string install_mode;            // "passive" unless the configuration says otherwise
  std::string running_version;
  SemanticVersion running;
  UpdaterSetup setup;
};

// Fails with a display text when the settings are unusable (their own text), name no endpoint or
// no install mode, the running version is not a semantic version, or the setup lacks a target or
// a signature check.
util::Result<Updater> build_updater(const UpdaterSettings& settings,
                                    std::string_view running_version, UpdaterSetup setup);

// Asks the endpoints in order, one request each. A manifest whose version is not newer than the
// running one ends the walk with nothing (no update); a newer one with an entry for the target
// gives its release. Any failure of an endpoint (request, status, unreadable manifest, no entry
// for the target) moves on; when every endpoint failed, the error names the last failure.
util::Result<std::optional<Release>> check_release(const Updater& updater);

// GETs the release's package (a non-2xx status is an error) and verifies it with the configured
// key before it hands the bytes back.
util::Result<std::string> download_package(const Updater& updater, const Release& release);

// Hands a package to the system installer with the release's install mode (installer.h).
util::Status install_release(const Release& release, std::string_view package);

}  // namespace vz::update
