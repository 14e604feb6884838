#include "assets/asset_request.h"

#include <array>
#include <optional>

#include "assets/asset_content_type.h"
#include "assets/asset_map.h"
#include "assets/asset_table.h"
#include "util/text.h"

namespace vz::assets {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits is kept as it stands, as browsers do with such paths.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         util::iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::string request_key(std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = util::utf8_lossy(percent_decode(path));
  if (decoded.empty()) decoded = "index.html";
  // Only one leading "/" goes: "//x" stays a key of its own, which no file has.
  if (decoded.front() == '/') decoded.erase(0, 1);
  return "/" + decoded;
}

std::optional<ServedAsset> serve(const AssetTable& table, std::string_view request_path) {
  const std::string key = request_key(request_path);
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                 "/index.html"};
  for (const std::string& candidate : candidates) {
    const AssetEntry* entry = find_entry(table.assets, candidate);
    if (entry == nullptr) continue;
    std::optional<std::string> bytes = expand_entry(table.assets, *entry);
    if (!bytes) return std::nullopt;
    std::string type = content_type(candidate, *bytes);
    return ServedAsset{candidate, std::move(*bytes), std::move(type)};
  }
  return std::nullopt;
}

// Matched without regard to case, like the content type, so that every response typed as HTML
// carries the policy.
bool wants_csp(const ServedAsset& served) {
  return ends_with_ignoring_case(served.key, ".html");
}

}  // namespace vz::assets
