// What a page request costs when it is answered from the compiled-in table (lookup and brotli
// decode of the whole block), against the peer of reading the same uncompressed file from disk
// (open, read, close each time; the file stays in the page cache, so this is the cheapest disk
// answer there is). Prints both medians and their ratio.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "assets/asset_map.h"
#include "assets/asset_table.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile size_t g_sink = 0;

std::string read_from_disk(const char* path) {
  std::string out;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = read(fd, out.data() + got, out.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  close(fd);
  return out;
}

template <class F>
double median_us(int samples, F&& f) {
  for (int i = 0; i < std::max(3, samples / 20); ++i)
    g_sink = g_sink + f();  // warm caches
  std::vector<double> t(static_cast<size_t>(samples));
  for (double& v : t) {
    const auto start = Clock::now();
    g_sink = g_sink + f();
    v = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  std::nth_element(t.begin(), t.begin() + samples / 2, t.end());
  return t[static_cast<size_t>(samples / 2)];
}

void compare(const char* label, const char* request, const std::string& file, int samples) {
  const auto& table = vz::assets::embedded_table();
  const auto served = vz::assets::serve(table, request);
  const std::string disk = read_from_disk(file.c_str());
  if (!served || disk.empty() || served->bytes != disk) {
    std::printf("%-10s skipped: %s is not in the table as %s\n", label, request, file.c_str());
    return;
  }
  const double table_us = median_us(samples, [&] { return serve(table, request)->bytes.size(); });
  const double disk_us = median_us(samples, [&] { return read_from_disk(file.c_str()).size(); });
  std::printf(
      "%-10s %9zu bytes  table (lookup + decode) %9.1f us  disk (open/read/close) %7.1f us"
      "  ratio %.1fx\n",
      label, disk.size(), table_us, disk_us, table_us / disk_us);
}

}  // namespace

int main() {
  const vz::assets::AssetMap& map = vz::assets::embedded_table().assets;
  size_t stored = 0, expanded = 0;
  for (const auto& b : map.blocks) {
    stored += b.stored;
    expanded += b.expanded;
  }
  std::printf(
      "table: %zu entries, %zu blocks, %zu bytes stored, %zu expanded (%.1f%%), %zu "
      "displacement pairs\n",
      map.entries.size(), map.blocks.size(), stored, expanded,
      expanded ? 100.0 * static_cast<double>(stored) / static_cast<double>(expanded) : 0.0,
      map.disps.size());

  const std::string root = VZ_SOURCE_ROOT;
  compare("index.html", "/index.html", root + "/static/index.html", 2000);
  compare("echarts", "/static/js/vendor/echarts-5.5.0.min.js",
          root + "/node_modules/echarts/dist/echarts.min.js", 300);
  return g_sink == 0 ? 1 : 0;
}
