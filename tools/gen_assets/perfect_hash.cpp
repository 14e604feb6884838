#include "perfect_hash.h"

#include <algorithm>
#include <numeric>

#include "assets/asset_hash.h"

namespace vz::gen_assets {
namespace {

constexpr size_t kKeysPerBucket = 5;
constexpr int kTableKeyAttempts = 1000;

// Places every bucket under one table key, the largest buckets first (they are the hardest to fit
// while the table is empty). Each bucket gets the first pair (d1, d2) that sends all its keys to
// distinct free slots.
std::optional<PerfectHash> try_table_key(const std::vector<std::string>& keys, uint64_t table_key) {
  const auto len = static_cast<uint32_t>(keys.size());
  const size_t bucket_count = (keys.size() + kKeysPerBucket - 1) / kKeysPerBucket;

  std::vector<assets::KeyHash> hashes;
  hashes.reserve(keys.size());
  std::vector<std::vector<uint32_t>> buckets(bucket_count);
  for (uint32_t i = 0; i < len; ++i) {
    hashes.push_back(assets::hash_path(keys[i], table_key));
    buckets[hashes.back().bucket % bucket_count].push_back(i);
  }
  std::vector<size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr uint32_t kFree = UINT32_MAX;
  PerfectHash out{table_key, std::vector<Displacement>(bucket_count, {0, 0}),
                  std::vector<uint32_t>(len, kFree)};
  // Slots tried for the current pair are marked with its generation, so a failed pair needs no
  // clean-up pass.
  std::vector<uint64_t> tried(len, 0);
  uint64_t generation = 0;
  std::vector<uint32_t> placed;

  for (const size_t b : order) {
    bool fitted = false;
    for (uint32_t d1 = 0; d1 < len && !fitted; ++d1) {
      for (uint32_t d2 = 0; d2 < len && !fitted; ++d2) {
        ++generation;
        placed.clear();
        bool ok = true;
        for (const uint32_t k : buckets[b]) {
          const uint32_t s = assets::displace(hashes[k], d1, d2, len);
          if (out.slots[s] != kFree || tried[s] == generation) {
            ok = false;
            break;
          }
          tried[s] = generation;
          placed.push_back(s);
        }
        if (!ok) continue;
        for (size_t j = 0; j < placed.size(); ++j)
          out.slots[placed[j]] = buckets[b][j];
        out.disps[b] = {d1, d2};
        fitted = true;
      }
    }
    if (!fitted) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys) {
  if (keys.empty()) return PerfectHash{};
  for (int attempt = 0; attempt < kTableKeyAttempts; ++attempt) {
    // A fixed sequence of table keys keeps the generated source byte-for-byte reproducible.
    const uint64_t table_key =
        assets::mix64(0x7661737365747321ull + static_cast<uint64_t>(attempt));
    if (auto map = try_table_key(keys, table_key)) return map;
  }
  return std::nullopt;
}

}  // namespace vz::gen_assets
