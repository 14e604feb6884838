/*
 * Picks the Content-Type for an asset key. A dotted last path segment is matched against a fixed
 * extension table, ignoring case. Only a segment without a dot is typed by its leading bytes.
 * Anything unmatched becomes application/octet-stream.
 */
#include "assets/asset_content_type.h"

#include <array>
#include <utility>

#include "util/text.h"

namespace vz::assets {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kByExtension = {{
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"woff2", "font/woff2"},
    {"ico", "image/x-icon"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kByMagic = {{
    {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
    {"wOF2", "font/woff2"},
    {std::string_view("\0\0\1\0", 4), "image/x-icon"},
}};

}  // namespace

std::string content_type(std::string_view key, std::string_view bytes) {
  // With no slash, rfind returns npos and npos + 1 wraps to 0, so the whole key is the name; a dot
  // in an earlier directory segment is ignored.
  const std::string_view name = key.substr(key.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const auto& [e, type] : kByExtension) {
      if (util::iequals_ascii(e, ext)) return std::string(type);
    }
    return std::string(kOctetStream);
  }
  for (const auto& [magic, type] : kByMagic) {
    if (bytes.starts_with(magic)) return std::string(type);
  }
  return std::string(kOctetStream);
}

}  // namespace vz::assets
