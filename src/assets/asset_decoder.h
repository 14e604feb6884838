// Expansion of one stored block.
#pragma once

#include <cstddef>

namespace vz::assets {

// Decodes the raw brotli stream `in` into exactly `out_size` bytes at `out`; false when the stream
// is broken or does not expand to exactly that many bytes.
bool brotli_expand(const char* in, size_t in_size, char* out, size_t out_size);

}  // namespace vz::assets
