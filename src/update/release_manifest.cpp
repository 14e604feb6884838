#include "update/release_manifest.h"

#include "util/json_text.h"

namespace vz::update {
namespace {

// Bracket depth outside strings, counted before the parser runs: the parser builds the tree as it
// goes, so a depth check after it would come too late. Text that is not JSON is left for the
// parser to refuse.
bool nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  util::JsonStrings strings;
  for (const char c : text) {
    if (!strings.outside(c)) continue;
    switch (c) {
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> parse_release_manifest(std::string_view text) {
  if (text.size() > kManifestMaxBytes || !nesting_within(text, kManifestMaxDepth))
    return std::nullopt;
  // nlohmann takes a NUL byte between tokens as the end of the input; JSON allows a raw NUL
  // nowhere, so a text holding one is not read as the value before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    // A number past a double's range is JSON: read as 0, it is still the wrong type wherever the
    // updater reads a text or an object, and nothing reads a number.
    const auto tamed = util::with_overflowing_numbers_as_zero(text);
    if (tamed) text = *tamed;
    auto manifest = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                          /*allow_exceptions=*/false);
    if (manifest.is_discarded()) return std::nullopt;
    return manifest;
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory while building the tree
  }
}

const std::string* manifest_text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return it->get_ptr<const nlohmann::json::string_t*>();
}

const std::string* manifest_version(const nlohmann::json& manifest) {
  return manifest_text(manifest, "version");
}

ManifestTarget manifest_target(const nlohmann::json& manifest, std::string_view target) {
  const auto platforms = manifest.is_object() ? manifest.find("platforms") : manifest.end();
  if (platforms == manifest.end() || !platforms->is_object()) return {nullptr, true};
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) return {};
  return {&*entry, false};
}

}  // namespace vz::update
