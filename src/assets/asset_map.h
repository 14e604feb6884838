// The compiled-in form of the page table: what the generator's output defines as constant data and
// what the lookup reads. Plain aggregates of spans over static arrays, so a table is constant-
// initialised and needs no start-up work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vz::assets {

struct AssetDisp {
  uint32_t d1;
  uint32_t d2;
};

// One stored block: a raw brotli stream at `offset` in the data array, `stored` bytes long, which
// expands to exactly `expanded` bytes.
struct AssetBlock {
  uint32_t offset;
  uint32_t stored;
  uint32_t expanded;
};

// One key of the map: its text in the key pool and the block it names. Several keys may name the
// same block (identical files are stored once).
struct AssetEntry {
  uint32_t key_offset;
  uint32_t key_length;
  uint32_t block;
};

// The asset map: a minimal perfect hash of hash-and-displace form. `entries` is in slot order.
struct AssetMap {
  uint64_t hash_key;
  std::span<const AssetDisp> disps;
  std::span<const AssetEntry> entries;
  const char* keys;
  std::span<const AssetBlock> blocks;
  const char* data;
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// The per-page policy hash map, of the same form as the asset map.
struct PageHashMap {
  uint64_t hash_key;
  std::span<const AssetDisp> disps;
  std::span<const PageHashes> entries;
};

struct AssetTable {
  AssetMap assets;
  std::span<const std::string_view> global_hashes;
  PageHashMap page_hashes;
};

inline std::string_view entry_key(const AssetMap& map, const AssetEntry& e) {
  return {map.keys + e.key_offset, e.key_length};
}

// The entry of `key`, or null: one hash, one displacement pair, one key comparison.
const AssetEntry* find_entry(const AssetMap& map, std::string_view key);

// The entry's block expanded in full. A block that does not expand to its recorded length means a
// broken build; it is answered like a missing key rather than served truncated.
std::optional<std::string> expand_entry(const AssetMap& map, const AssetEntry& e);

}  // namespace vz::assets
