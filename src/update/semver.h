// Semantic versions as the updater component compares them: strict "MAJOR.MINOR.PATCH", an
// optional pre-release after "-" and optional build metadata after "+", ordered by precedence
// (build metadata never counts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::update {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers, empty for a release
  std::string build;                     // kept for completeness; ignored by the order
};

// Nothing for anything but a strict version: no "v" prefix, no blanks, no leading zeros in the
// three numbers or in numeric pre-release identifiers, identifiers of [0-9A-Za-z-] and never empty,
// numbers that fit in 64 bits.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Negative, zero or positive as `a` orders before, with or after `b`. A pre-release orders before
// its release; pre-release identifiers compare left to right, numeric ones by value and before
// alphanumeric ones, alphanumeric ones by their ASCII bytes; a longer list wins when all shared
// identifiers are equal.
int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace vz::update
