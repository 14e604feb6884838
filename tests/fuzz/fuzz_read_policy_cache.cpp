// Input: a cache file text. It is also taken as the three texts of a cache record (split at NUL
// bytes) to check that every written record reads back byte for byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "policy/policy_records.h"
#include "util/text.h"

namespace {

bool same(const vz::policy::PolicyCache& a, const vz::policy::PolicyCache& b) {
  return a.cached_at == b.cached_at && a.payload == b.payload && a.sig == b.sig;
}

void check_round_trip(const vz::policy::PolicyCache& cache) {
  const std::string text = vz::policy::serialize_policy_cache(cache);
  const auto back = vz::policy::read_policy_cache(text);
  if (!back.ok() || !same(*back, cache)) __builtin_trap();
  if (vz::policy::serialize_policy_cache(*back) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (const auto cache = vz::policy::read_policy_cache(text); cache.ok()) check_round_trip(*cache);

  // The writer's contract covers UTF-8 texts (the reader refuses anything else).
  if (!vz::util::is_valid_utf8(text)) return 0;
  std::string_view rest = text;
  vz::policy::PolicyCache parts;
  for (std::string* part : {&parts.cached_at, &parts.payload, &parts.sig}) {
    const std::size_t nul = rest.find('\0');
    *part = std::string(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  check_round_trip(parts);
  return 0;
}
