#include "sidecar/log.h"

#include <cstdio>
#include <string>

namespace vz::sidecar {

namespace {

void write_line(std::FILE* f, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write of the whole line under the stream's lock, flushed at once: the lines of the
  // heartbeat thread and of the relay must not interleave, and a reader of a pipe must see them
  // without waiting for a buffer to fill.
  flockfile(f);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
  funlockfile(f);
}

}  // namespace

void log_out(std::string_view line) {
  write_line(stdout, line);
}
void log_err(std::string_view line) {
  write_line(stderr, line);
}

}  // namespace vz::sidecar
