// Which files go into the page table, under which keys.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vz::gen_assets {

struct SourceOptions {
  std::filesystem::path dir;           // the page folder
  std::string prefix;                  // key prefix of every file under it, e.g. "/static"
  std::vector<std::string> top_pages;  // files directly in `dir` also keyed "/" + name
  std::vector<std::pair<std::string, std::filesystem::path>> extras;  // (key, file) from elsewhere
};

struct SourceFile {
  std::string key;
  std::filesystem::path path;
};

// Every key with its file, sorted by key. Names beginning with "." (editor and VCS droppings) are
// not pages and are skipped, folders included. Fails on a missing extra file or a key given twice.
util::Result<std::vector<SourceFile>> list_sources(const SourceOptions& options);

util::Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace vz::gen_assets
