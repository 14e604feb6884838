// Input: a release manifest text as a host sends it. The reader is held against nlohmann on the
// text itself: it accepts exactly the JSON texts within its size and nesting limits, and then gives
// the value nlohmann gives, with each number past a double's range standing as 0. The member
// lookups of the updater are held against direct lookups in that value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_reference.h"
#include "update/release_manifest.h"

namespace {

using Json = nlohmann::json;

// Nesting of arrays and objects, the outermost counting as 1; without recursion.
std::size_t depth_of(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    const auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& child : *value)
      todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

const std::string* direct_text(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return nullptr;
  return &object[key].get_ref<const std::string&>();
}

bool same_text(const std::string* a, const std::string* b) {
  return a == b || (a && b && *a == *b);
}

void check_lookups(const Json& manifest) {
  if (!same_text(vz::update::manifest_version(manifest), direct_text(manifest, "version")))
    __builtin_trap();
  const bool has_platforms =
      manifest.is_object() && manifest.contains("platforms") && manifest["platforms"].is_object();
  for (const char* target : {"linux-x86_64", "windows-x86_64"}) {
    const auto found = vz::update::manifest_target(manifest, target);
    if (found.platforms_missing == has_platforms) __builtin_trap();
    const Json* entry = nullptr;
    if (has_platforms && manifest["platforms"].contains(target) &&
        manifest["platforms"][target].is_object()) {
      entry = &manifest["platforms"][target];
    }
    if (found.entry != entry) __builtin_trap();
    if (!entry) continue;
    for (const char* key : {"url", "signature"})
      if (!same_text(vz::update::manifest_text(*entry, key), direct_text(*entry, key)))
        __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto read = vz::update::parse_release_manifest(text);
  if (size > vz::update::kManifestMaxBytes) {
    if (read) __builtin_trap();
    return 0;
  }
  const Json expected = vz::fuzz::json_reference_value(std::string(text));
  const bool within =
      !expected.is_discarded() && depth_of(expected) <= vz::update::kManifestMaxDepth;
  if (read.has_value() != within) __builtin_trap();
  if (!read) return 0;
  if (*read != expected) __builtin_trap();
  check_lookups(*read);
  return 0;
}
