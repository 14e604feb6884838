/*
 * Collects the files for the page table into a map from key to path. Each regular file under the
 * page folder is keyed by prefix, "/" and its relative path; listed top pages get a second key,
 * "/" plus that path, and extra files come last. The `std::map` both sorts the result by key and
 * detects a key given twice. Only the first clash is kept, and it is reported after all sources
 * have been visited.
 */
#include "sources.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace vz::gen_assets {
namespace fs = std::filesystem;

util::Result<std::vector<SourceFile>> list_sources(const SourceOptions& options) {
  std::map<std::string, fs::path> by_key;
  std::string clash;
  // On a clash the first path stays in the map.
  const auto add = [&](std::string key, const fs::path& path) {
    auto [it, inserted] = by_key.emplace(key, path);
    if (!inserted && clash.empty()) {
      clash = "key " + key + " comes from both " + it->second.string() + " and " + path.string();
    }
  };

  std::error_code ec;
  if (!fs::is_directory(options.dir, ec)) {
    return util::err("page folder " + options.dir.string() + " is not a folder");
  }
  // An iteration error ends the loop and is reported after it.
  fs::recursive_directory_iterator it(options.dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with('.')) {
      // Stops the walk from entering a hidden folder as well as skipping its entry.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    // Example: dir "pages", file "pages/css/a.css" and prefix "/static" give "/static/css/a.css";
    // `generic_string` keeps '/' separators on every platform.
    const std::string rel = it->path().lexically_relative(options.dir).generic_string();
    add(options.prefix + "/" + rel, it->path());
    // Compared against the relative path, so a nested file listed as "sub/x.html" is also keyed
    // "/sub/x.html".
    if (std::find(options.top_pages.begin(), options.top_pages.end(), rel) !=
        options.top_pages.end()) {
      add("/" + rel, it->path());
    }
  }
  if (ec) return util::err("cannot list " + options.dir.string() + ": " + ec.message());

  for (const auto& [key, path] : options.extras) {
    // A key like "/icons/" is rejected, as is one without a leading slash.
    if (!key.starts_with('/') || key.ends_with('/')) {
      return util::err("extra key " + key + " must begin with \"/\" and not end with it");
    }
    if (!fs::is_regular_file(path, ec)) {
      return util::err(path.string() + " (for " + key + ") is missing: run scripts/setup.sh");
    }
    add(key, path);
  }
  if (!clash.empty()) return util::err(clash);

  std::vector<SourceFile> out;
  out.reserve(by_key.size());
  for (auto& [key, path] : by_key)
    out.push_back({key, path});
  return out;
}

// Reads the whole file in binary mode; an empty file gives an empty string.
util::Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::err("cannot open " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return util::err("cannot read " + path.string());
  return std::move(buf).str();
}

}  // namespace vz::gen_assets
