// The standard streams as the shell's log writes to them: one whole line at a time, and never a
// wait of more than a moment for a reader. The log (util/log.h) sits below every module, this
// layer included, so this one part of the platform is built into the util library
// (src/util/CMakeLists.txt), not into vz_platform.
#pragma once

#include <string>

namespace vz::platform {

enum class StandardStream { Out, Err };

// Writes `line`, ended by its line feed. Lines of all threads and both streams go out one after
// the other, never interleaved. A stream with no room for the line's first byte loses the line
// whole; one that takes part of it gets a short while for the rest, then the line is cut short and
// the next one begins on a line of its own.
void write_log_line(StandardStream stream, std::string line);

}  // namespace vz::platform
