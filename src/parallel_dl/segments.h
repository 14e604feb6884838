// The byte ranges of a ranged download and their reassembly order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vz::parallel_dl {

// Bytes [start, end) of the package, fetched by the task of the same index.
struct Segment {
  unsigned index = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Segment counts asked for are kept between 1 and 8.
unsigned clamp_segment_count(unsigned requested);

// `count` contiguous segments (count already clamped) of ceil(size / count) bytes, the last one
// shorter, covering [0, size).
std::vector<Segment> split_segments(uint64_t size, unsigned count);

// The parts of the slots in index order (every slot is filled on the path that calls this; an
// empty slot gives an empty part).
std::vector<std::string> collect_segments(std::vector<std::optional<std::string>>& slots);

}  // namespace vz::parallel_dl
