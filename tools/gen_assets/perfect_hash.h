// Construction of the hash-and-displace map over the table's keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vz::gen_assets {

struct Displacement {
  uint32_t d1;
  uint32_t d2;
};

struct PerfectHash {
  uint64_t hash_key = 0;
  std::vector<Displacement> disps;
  std::vector<uint32_t> slots;  // slots[s]: index into the keys of the key placed in slot s
};

// A minimal perfect hash of the (distinct) keys: one displacement pair per five keys on average,
// as many slots as keys. Deterministic: the same keys always give the same map. None only when
// no table key out of many works, which for distinct keys does not happen in practice.
std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys);

}  // namespace vz::gen_assets
