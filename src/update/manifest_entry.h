// The manifest re-read of an update download: the package address and version that the release
// manifest names for this build's target.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parallel_dl/download_clients.h"

namespace vz::update {

struct ManifestEntry {
  std::string url;      // platforms.<target>.url
  std::string version;  // the manifest's version
};

// `version` a string, `platforms` an object holding `target_key`, itself an object whose `url` is
// a string; anything else gives nothing. The texts are copied as they stand.
std::optional<ManifestEntry> read_manifest_entry(const nlohmann::json& manifest,
                                                 std::string_view target_key);

// Asks each manifest address once, in order, with one manifest client; the first that gives an
// entry wins. A send failure, a body that cannot be read or parsed, or a manifest without the
// entry moves on to the next address; the HTTP status is not looked at. Nothing when no address
// gives an entry or the client cannot be built.
std::optional<ManifestEntry> fetch_platform_url(std::string_view target_key,
                                                const std::vector<std::string>& manifest_urls,
                                                const parallel_dl::ClientTrust& trust = {});

}  // namespace vz::update
