// What a finished update download hands back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vz::parallel_dl {

struct DownloadResult {
  std::string bytes;      // the whole package
  unsigned segments = 1;  // ranges used; 1 for a single request
  uint64_t elapsed_ms = 0;
};

// Whole milliseconds since `start` (rounded down).
inline uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace vz::parallel_dl
