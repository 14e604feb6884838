// Brotli compression of the stored blocks.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace vz::gen_assets {

// Each input as one raw brotli stream at quality 11 with the largest window of RFC 7932 (the
// decoder in the program reads standard streams only). Runs the inputs on all cores.
util::Result<std::vector<std::string>> compress_all(const std::vector<std::string>& inputs);

}  // namespace vz::gen_assets
