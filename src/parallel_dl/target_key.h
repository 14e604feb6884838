// The update target of this build: the key of its entry under `platforms` in the release manifest.
// One constant, used by the release check and by the manifest re-read.
#pragma once

#include <string_view>

namespace vz::parallel_dl {

#if defined(_WIN32)
inline constexpr std::string_view kTargetKey = "windows-x86_64";
#else
inline constexpr std::string_view kTargetKey = "linux-x86_64";
#endif

}  // namespace vz::parallel_dl
