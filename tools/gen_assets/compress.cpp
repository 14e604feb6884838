/*
 * Compresses each input block with brotli at maximum quality and window, on a pool of threads that
 * take block indices from a shared atomic counter, largest blocks first. Each block has its own
 * output string and success flag, so no two threads write the same element. The calling thread
 * works as well, the pool is joined before any flag is read, and one failed block fails the whole
 * call.
 */
#include "compress.h"

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

namespace vz::gen_assets {
namespace {

bool compress_one(const std::string& in, std::string& out) {
  // Sized to brotli's worst-case bound so a single call always has room; `size` then carries
  // capacity in and actual length out.
  out.resize(BrotliEncoderMaxCompressedSize(in.size()));
  size_t size = out.size();
  const bool ok =
      BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC,
                            in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data())) == BROTLI_TRUE;
  // A failed block is left empty.
  out.resize(ok ? size : 0);
  return ok;
}

}  // namespace

util::Result<std::vector<std::string>> compress_all(const std::vector<std::string>& inputs) {
  std::vector<std::string> outputs(inputs.size());
  std::vector<char> ok(inputs.size(), 0);
  // Largest first, so the one big library does not start last and leave the other cores idle.
  std::vector<size_t> order(inputs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return inputs[a].size() > inputs[b].size(); });

  std::atomic<size_t> next{0};
  const auto work = [&] {
    // `fetch_add` hands each index to exactly one thread.
    for (size_t i; (i = next.fetch_add(1)) < order.size();) {
      // Flags are `char`, not `vector<bool>`, so flags written by different threads never share
      // bits.
      ok[order[i]] = compress_one(inputs[order[i]], outputs[order[i]]) ? 1 : 0;
    }
  };
  // Example: 8 cores and 3 inputs give 3 workers, two in the pool plus the caller; a zero from
  // `hardware_concurrency` becomes 1.
  const size_t threads =
      std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::max<size_t>(order.size(), 1));
  std::vector<std::jthread> pool;
  for (size_t t = 1; t < threads; ++t)
    pool.emplace_back(work);
  work();
  // Clearing joins the `jthread`s, which must happen before `ok` and `outputs` are read.
  pool.clear();

  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!ok[i]) return util::err("brotli could not compress block " + std::to_string(i));
  }
  return outputs;
}

}  // namespace vz::gen_assets
