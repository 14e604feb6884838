// The key hash of the compiled-in page table. The generator and the lookup include this one header,
// so the slots computed at build time are the slots probed at run time.
#pragma once

#include <cstdint>
#include <string_view>

namespace vz::assets {

// One key hashed under one 64-bit table key, split into the three numbers of a hash-and-displace
// map: `bucket` picks the displacement pair, `f1` and `f2` place the key with it.
struct KeyHash {
  uint32_t bucket;
  uint32_t f1;
  uint32_t f2;
};

// Final mixer of splitmix64: every input bit reaches every output bit.
constexpr uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// FNV-1a over the bytes, started from the offset basis xor the table key, then mixed twice for
// two independent 64-bit words. Keys are short paths, so the byte loop costs little; the mixing
// gives the placement numbers the spread FNV alone lacks in its low bits.
constexpr KeyHash hash_path(std::string_view key, uint64_t table_key) {
  uint64_t h = 0xcbf29ce484222325ull ^ table_key;
  for (const char c : key) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  const uint64_t a = mix64(h);
  const uint64_t b = mix64(h ^ 0x9e3779b97f4a7c15ull);
  return {static_cast<uint32_t>(a >> 32), static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
}

// The slot of a key with its bucket's displacement pair, in a table of `len` entries (len > 0).
// Wrapping 32-bit arithmetic on purpose: the generator searched the pairs with exactly this sum.
constexpr uint32_t displace(const KeyHash& h, uint32_t d1, uint32_t d2, uint32_t len) {
  return (d2 + h.f1 * d1 + h.f2) % len;
}

}  // namespace vz::assets
