// The shell's log: one line per event, "[tag] text" ended by a line feed. Progress lines go to
// standard output, failures (and the policy and update lines) to standard error.
#pragma once

#include <string_view>

namespace vz::util {

void log_out(std::string_view tag, std::string_view text);
void log_err(std::string_view tag, std::string_view text);

}  // namespace vz::util
