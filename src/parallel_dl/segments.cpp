/*
 * Clamps the requested segment count and cuts [0, size) into that many contiguous ranges. After
 * the fetch, it moves the fetched parts out of their slots in index order.
 */
#include "parallel_dl/segments.h"

#include <algorithm>

namespace vz::parallel_dl {

unsigned clamp_segment_count(unsigned requested) {
  return std::clamp(requested, 1u, 8u);
}

std::vector<Segment> split_segments(uint64_t size, unsigned count) {
  // Ceiling division: size 10 with count 3 gives a chunk of 4, so the ranges are [0,4), [4,8) and
  // [8,10).
  const uint64_t chunk = size / count + (size % count ? 1 : 0);
  std::vector<Segment> segments;
  segments.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    // Capping at size keeps small packages in bounds: size 2 with count 3 gives [0,1), [1,2) and
    // the empty range [2,2).
    const uint64_t start = std::min(uint64_t{i} * chunk, size);
    segments.push_back({i, start, std::min(start + chunk, size)});
  }
  return segments;
}

std::vector<std::string> collect_segments(std::vector<std::optional<std::string>>& slots) {
  std::vector<std::string> parts;
  parts.reserve(slots.size());
  for (auto& slot : slots)
    parts.push_back(slot ? std::move(*slot) : std::string());
  return parts;
}

}  // namespace vz::parallel_dl
