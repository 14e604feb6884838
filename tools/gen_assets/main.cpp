// gen_assets: compiles a page folder (and a few files from elsewhere) into a C++ source that
// defines the page table as constant data.
//
//   gen_assets --out FILE --function NAME --dir DIR --prefix /static
//              [--top index.html]... [--extra KEY=FILE]...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "compress.h"
#include "emit.h"
#include "perfect_hash.h"
#include "sources.h"

namespace vz::gen_assets {
namespace {
namespace fs = std::filesystem;

// The parsed command line; `sources` goes to `list_sources` unchanged.
struct Args {
  fs::path out;
  std::string function_name;
  SourceOptions sources;
};

// ASCII letters, digits and underscore, not starting with a digit: "page_table2" passes, while
// "2x" and "" fail.
bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (const char c : s) {
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return false;
  }
  return true;
}

// Every flag takes exactly one value. A repeated `--out`, `--function`, `--dir` or `--prefix`
// keeps the last value, while `--top` and `--extra` accumulate.
util::Result<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Also catches a flag left at the end with no value after it.
    if (i + 1 >= argc) return util::err(std::string(flag) + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--out") {
      a.out = value;
    } else if (flag == "--function") {
      a.function_name = value;
    } else if (flag == "--dir") {
      a.sources.dir = value;
    } else if (flag == "--prefix") {
      a.sources.prefix = value;
    } else if (flag == "--top") {
      a.sources.top_pages.push_back(value);
    } else if (flag == "--extra") {
      const size_t eq = value.find('=');
      // Splits at the first '=', so "/a=b=c" gives key "/a" and file "b=c"; the key's shape is
      // checked later by `list_sources`.
      if (eq == std::string::npos) return util::err("--extra wants KEY=FILE, got " + value);
      a.sources.extras.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      return util::err("unknown option " + std::string(flag));
    }
  }
  if (a.out.empty() || a.sources.dir.empty()) return util::err("--out and --dir are required");
  // Also rejects a missing `--function`, since an empty name is not an identifier.
  if (!is_identifier(a.function_name)) return util::err("--function wants a C++ identifier");
  return a;
}

// Keys and `key_blocks` stay parallel, one entry per file, while `blocks` holds each distinct
// content once. For example, files A, B and a copy of A give 3 keys, 2 blocks and `key_blocks` {0,
// 1, 0}.
util::Result<TableContents> build_table(const std::vector<SourceFile>& files) {
  TableContents t;
  std::vector<std::string> unique;
  std::map<std::string, uint32_t> block_of;  // file bytes -> block: identical files stored once
  for (const SourceFile& f : files) {
    auto bytes = read_file(f.path);
    if (!bytes) return util::err(bytes.error());
    // Keeps each block's size within 32 bits, matching the `uint32_t` block numbering.
    if (bytes->size() > std::numeric_limits<uint32_t>::max()) {
      return util::err(f.path.string() + " is too large for the table");
    }
    auto [it, inserted] = block_of.emplace(std::move(*bytes), static_cast<uint32_t>(unique.size()));
    // A new block's number is its position in `unique`, so blocks are numbered in order of first
    // appearance.
    if (inserted) unique.push_back(it->first);
    t.keys.push_back(f.key);
    t.key_blocks.push_back(it->second);
  }

  // `compressed[i]` belongs to `unique[i]`, so block numbers carry over.
  auto compressed = compress_all(unique);
  if (!compressed) return util::err(compressed.error());
  uint64_t stored = 0;
  for (size_t i = 0; i < unique.size(); ++i) {
    stored += (*compressed)[i].size();
    t.blocks.push_back({std::move((*compressed)[i]), unique[i].size()});
  }
  // The 32-bit limit applies to the sum of all compressed blocks, and can only be checked after
  // compression.
  if (stored > std::numeric_limits<uint32_t>::max()) return util::err("the table exceeds 4 GiB");

  // Keys reach here distinct, because `list_sources` rejects a key given twice.
  auto map = build_perfect_hash(t.keys);
  if (!map) return util::err("no perfect hash found for the keys");
  t.map = std::move(*map);
  return t;
}

// Written beside the target and renamed over it, so an interrupted build never leaves half a table.
util::Status write_file(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // A stream that failed to open also fails here, so it is reported as a write failure.
    if (!out.flush()) return util::err("cannot write " + tmp.string());
  }
  std::error_code ec;
  // Replaces an existing target file in one step.
  fs::rename(tmp, path, ec);
  if (ec) return util::err("cannot replace " + path.string() + ": " + ec.message());
  return {};
}

// Exit code 2 means bad usage and 1 means any other failure; the summary is printed only once the
// output file is in place.
int run(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  if (!args) {
    std::cerr << "gen_assets: " << args.error() << "\n";
    return 2;
  }
  auto files = list_sources(args->sources);
  if (!files) {
    std::cerr << "gen_assets: " << files.error() << "\n";
    return 1;
  }
  auto table = build_table(*files);
  if (!table) {
    std::cerr << "gen_assets: " << table.error() << "\n";
    return 1;
  }
  if (auto st = write_file(args->out, emit_source(*table, args->function_name)); !st) {
    std::cerr << "gen_assets: " << st.error() << "\n";
    return 1;
  }
  // Totals across the distinct blocks, so duplicate files count once.
  uint64_t stored = 0, expanded = 0;
  for (const StoredBlock& b : table->blocks) {
    stored += b.compressed.size();
    expanded += b.expanded;
  }
  std::cout << "gen_assets: " << args->out.filename().string() << ": " << table->keys.size()
            << " entries, " << table->blocks.size() << " blocks, " << stored << " bytes stored, "
            << expanded << " expanded, " << table->map.disps.size() << " displacement pairs\n";
  return 0;
}

}  // namespace
}  // namespace vz::gen_assets

int main(int argc, char** argv) {
  return vz::gen_assets::run(argc, argv);
}
