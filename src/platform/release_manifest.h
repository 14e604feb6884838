// The release manifest `latest.json` as a host sends it: bounded in size and nesting before any
// document tree is built, so a hostile or broken host cannot make the shell hold more than a
// small manifest's worth of values.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vz::platform {

// A real manifest is a few hundred bytes with three levels of objects.
inline constexpr std::size_t kManifestMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kManifestMaxDepth = 64;

// The manifest as a JSON value; nothing when the text is longer than kManifestMaxBytes, nests
// arrays and objects deeper than kManifestMaxDepth (the outermost value counts as 1), or is not
// JSON.
std::optional<nlohmann::json> parse_release_manifest(std::string_view text);

}  // namespace vz::platform
