/*
 * Looks keys up in the compiled-in table and expands their blocks. `slot_of` picks the one slot a
 * key can occupy, and the entry there counts only when its stored text equals the key.
 * `expand_entry` inflates that entry's block into a buffer of its recorded size. The page policy
 * map is searched by the same slot rule.
 */
#include "assets/asset_table.h"

#include "assets/asset_decoder.h"
#include "assets/asset_hash.h"
#include "assets/asset_map.h"

namespace vz::assets {
namespace {

// The slot a key would occupy in a map of `len` entries with these displacement pairs.
uint32_t slot_of(std::string_view key, uint64_t hash_key, std::span<const AssetDisp> disps,
                 size_t len) {
  const KeyHash h = hash_path(key, hash_key);
  const AssetDisp& d = disps[h.bucket % disps.size()];
  return displace(h, d.d1, d.d2, static_cast<uint32_t>(len));
}

}  // namespace

std::optional<std::string> expand_entry(const AssetMap& map, const AssetEntry& e) {
  const AssetBlock& b = map.blocks[e.block];
  std::string out(b.expanded, '\0');
  if (!brotli_expand(map.data + b.offset, b.stored, out.data(), out.size())) return std::nullopt;
  return out;
}

const AssetEntry* find_entry(const AssetMap& map, std::string_view key) {
  if (map.entries.empty()) return nullptr;
  // Any key, present or not, hashes to some slot, so only the text comparison turns an absent key
  // into null.
  const AssetEntry& e = map.entries[slot_of(key, map.hash_key, map.disps, map.entries.size())];
  return entry_key(map, e) == key ? &e : nullptr;
}

std::optional<std::string> get(const AssetTable& table, std::string_view key) {
  const AssetEntry* e = find_entry(table.assets, key);
  if (e == nullptr) return std::nullopt;
  return expand_entry(table.assets, *e);
}

void for_each(const AssetTable& table,
              const std::function<void(std::string_view key, const std::string& bytes)>& fn) {
  for (const AssetEntry& e : table.assets.entries) {
    // Entries whose block fails to expand are skipped, and keys that share a block each expand it
    // anew.
    if (auto bytes = expand_entry(table.assets, e)) fn(entry_key(table.assets, e), *bytes);
  }
}

std::vector<std::string> policy_hashes(const AssetTable& table, std::string_view page_key) {
  std::vector<std::string> out(table.global_hashes.begin(), table.global_hashes.end());
  const PageHashMap& pages = table.page_hashes;
  if (!pages.entries.empty()) {
    const PageHashes& p =
        pages.entries[slot_of(page_key, pages.hash_key, pages.disps, pages.entries.size())];
    // An absent page lands on another page's slot; the name check keeps that page's hashes out and
    // leaves only the global list.
    if (p.page == page_key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

}  // namespace vz::assets
