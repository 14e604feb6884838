/*
 * Finds the package address and version that a release manifest names for one target.
 * fetch_platform_url builds one manifest client and fetches each address with a size cap. It
 * parses the body and hands it to read_manifest_entry, which pulls the version and the target's
 * url through the release_manifest helpers.
 */
#include "update/manifest_entry.h"

#include "update/release_manifest.h"

namespace vz::update {

std::optional<ManifestEntry> read_manifest_entry(const nlohmann::json& manifest,
                                                 std::string_view target_key) {
  const std::string* version = manifest_version(manifest);
  if (!version) return std::nullopt;
  const auto target = manifest_target(manifest, target_key);
  // Without a usable target entry the manifest gives nothing, even when its version is present.
  if (!target.entry) return std::nullopt;
  const std::string* url = manifest_text(*target.entry, "url");
  if (!url) return std::nullopt;
  return ManifestEntry{*url, *version};
}

std::optional<ManifestEntry> fetch_platform_url(std::string_view target_key,
                                                const std::vector<std::string>& manifest_urls,
                                                const parallel_dl::ClientTrust& trust) {
  auto client = parallel_dl::build_manifest_client(trust);
  if (!client) return std::nullopt;
  for (const auto& address : manifest_urls) {
    // Past its size or nesting limit a manifest is unreadable, like one that is not JSON.
    auto response = client->get(address, {}, kManifestMaxBytes);
    // Each failed step moves on to the next address, so a later address can still answer.
    if (!response) continue;
    auto body = response->read_body();
    if (!body) continue;
    const auto manifest = parse_release_manifest(*body);
    if (!manifest) continue;
    if (auto entry = read_manifest_entry(*manifest, target_key)) return entry;
  }
  return std::nullopt;
}

}  // namespace vz::update
