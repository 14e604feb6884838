// Helpers shared by the page-table tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "assets/asset_map.h"

namespace vz::assets {
// Generated from tests/assets/fixture by the test build.
const AssetTable& fixture_table();
}  // namespace vz::assets

namespace vz::assets::test {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return std::move(buf).str();
}

// The block an existing key names, for checks of sharing.
inline uint32_t block_of(const AssetTable& table, std::string_view key) {
  const AssetEntry* e = find_entry(table.assets, key);
  return e == nullptr ? UINT32_MAX : e->block;
}

}  // namespace vz::assets::test
