// The C++ source that defines a page table as constant data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "perfect_hash.h"

namespace vz::gen_assets {

struct StoredBlock {
  std::string compressed;
  uint64_t expanded = 0;
};

struct TableContents {
  std::vector<std::string> keys;     // distinct keys
  std::vector<uint32_t> key_blocks;  // block of each key
  std::vector<StoredBlock> blocks;
  PerfectHash map;  // over `keys`
};

// The source text: the table as constant arrays, the blocks as one string literal in short
// chunks (the form g++ reads fastest), and `const AssetTable& <function_name>()` returning it.
std::string emit_source(const TableContents& table, const std::string& function_name);

}  // namespace vz::gen_assets
