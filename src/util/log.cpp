#include "util/log.h"

#include <cstdio>
#include <string>

namespace vz::util {
namespace {

void write_line(std::FILE* f, std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 4);
  line.append("[").append(tag).append("] ").append(text).push_back('\n');
  // One write of the whole line under the stream's lock, flushed at once: lines of threads that
  // log together (start thread, heartbeat, output relay, policy checks) must not interleave, and a
  // reader of a pipe must see them without waiting for a buffer to fill.
  flockfile(f);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
  funlockfile(f);
}

}  // namespace

void log_out(std::string_view tag, std::string_view text) {
  write_line(stdout, tag, text);
}
void log_err(std::string_view tag, std::string_view text) {
  write_line(stderr, tag, text);
}

}  // namespace vz::util
