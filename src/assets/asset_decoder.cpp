#include "assets/asset_decoder.h"

#include <brotli/decode.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace vz::assets {
namespace {

// The decoder's large buffers (its ring buffer is as large as the file, up to a megabyte for the
// chart library) are kept on the thread for its next request. Freed, they go back to the system,
// and every request then pays for faulting a fresh megabyte in: measured at three times the cost
// of the decoding itself. Small allocations are left to malloc, which recycles them cheaply.
constexpr size_t kKeepFrom = 64 * 1024;
constexpr size_t kKeepAtMost = 4;
constexpr size_t kHeader = alignof(std::max_align_t);  // holds the block's size, keeps alignment

size_t& size_of(void* block) {
  return *static_cast<size_t*>(block);
}

struct Scratch {
  std::vector<void*> spare;  // blocks with their header, not in use
  ~Scratch() {
    for (void* b : spare)
      std::free(b);
  }
};

thread_local Scratch t_scratch;

void* scratch_alloc(void*, size_t size) {
  if (size >= kKeepFrom) {
    // The smallest spare block that fits, unless it is more than twice the request.
    std::vector<void*>& spare = t_scratch.spare;
    size_t best = spare.size();
    for (size_t i = 0; i < spare.size(); ++i) {
      const size_t have = size_of(spare[i]);
      if (have >= size && have <= 2 * size && (best == spare.size() || have < size_of(spare[best])))
        best = i;
    }
    if (best != spare.size()) {
      void* b = spare[best];
      spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(best));
      return static_cast<char*>(b) + kHeader;
    }
  }
  void* b = std::malloc(size + kHeader);
  if (b == nullptr) return nullptr;
  size_of(b) = size;
  return static_cast<char*>(b) + kHeader;
}

void scratch_free(void*, void* p) {
  if (p == nullptr) return;
  void* b = static_cast<char*>(p) - kHeader;
  std::vector<void*>& spare = t_scratch.spare;
  if (size_of(b) < kKeepFrom) {
    std::free(b);
    return;
  }
  if (spare.size() == kKeepAtMost) {
    // Make room by dropping the smallest: the large ones are the expensive ones to fault in.
    size_t smallest = 0;
    for (size_t i = 1; i < spare.size(); ++i) {
      if (size_of(spare[i]) < size_of(spare[smallest])) smallest = i;
    }
    if (size_of(spare[smallest]) >= size_of(b)) {
      std::free(b);
      return;
    }
    std::free(spare[smallest]);
    spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(smallest));
  }
  spare.push_back(b);
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

bool brotli_expand(const char* in, size_t in_size, char* out, size_t out_size) {
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(scratch_alloc, scratch_free, nullptr));
  if (!decoder) return false;
  size_t avail_in = in_size;
  const auto* next_in = reinterpret_cast<const uint8_t*>(in);
  size_t avail_out = out_size;
  auto* next_out = reinterpret_cast<uint8_t*>(out);
  // One call does it all: the output buffer has room for the whole recorded length. A stream that
  // wants more room is longer than recorded, and one that ends early leaves room over.
  const BrotliDecoderResult r = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in,
                                                              &avail_out, &next_out, nullptr);
  return r == BROTLI_DECODER_RESULT_SUCCESS && avail_out == 0 && avail_in == 0;
}

}  // namespace vz::assets
