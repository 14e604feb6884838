/*
 * Formats each event as one "[tag] text" line ended by a line feed and hands the whole line to the
 * platform writer in a single call, to standard output or to standard error.
 */
#include "util/log.h"

#include <string>

#include "platform/log_stream.h"

namespace vz::util {
namespace {

std::string line_of(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 5);
  line.append("[").append(tag).append("] ").append(text).push_back('\n');
  return line;
}

}  // namespace

void log_out(std::string_view tag, std::string_view text) {
  platform::write_log_line(platform::StandardStream::Out, line_of(tag, text));
}
void log_err(std::string_view tag, std::string_view text) {
  platform::write_log_line(platform::StandardStream::Err, line_of(tag, text));
}

}  // namespace vz::util
