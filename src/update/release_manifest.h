// The release manifest `latest.json` as a host sends it: bounded in size and nesting before any
// document tree is built, so a hostile or broken host cannot make the shell hold more than a
// small manifest's worth of values. Both readers of a manifest, the updater's release check and
// the download's re-read, find its members through the lookups here:
//   {"version": "1.2.3", ..., "platforms": {"<target>": {"url": "https://...", ...}}}
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vz::update {

// A real manifest is a few hundred bytes with three levels of objects.
inline constexpr std::size_t kManifestMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kManifestMaxDepth = 64;

// The manifest as a JSON value; nothing when the text is longer than kManifestMaxBytes, nests
// arrays and objects deeper than kManifestMaxDepth (the outermost value counts as 1), or is not
// JSON (a NUL byte anywhere included). A number past the range of a double stands in the value as
// 0.
std::optional<nlohmann::json> parse_release_manifest(std::string_view text);

// The text of member `key` of a JSON object; null when the value is not an object, or the member
// is absent or no JSON string.
const std::string* manifest_text(const nlohmann::json& object, const char* key);

// The manifest's `version` text (manifest_text of "version").
const std::string* manifest_version(const nlohmann::json& manifest);

// `platforms.<target>` of a manifest: the target's entry when `platforms` is an object that holds
// it as an object; otherwise null, with `platforms_missing` telling whether `platforms` itself
// was absent or no object.
struct ManifestTarget {
  const nlohmann::json* entry = nullptr;
  bool platforms_missing = false;
};
ManifestTarget manifest_target(const nlohmann::json& manifest, std::string_view target);

}  // namespace vz::update
