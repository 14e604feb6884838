// Test support: a Handler for HttpServer that serves one byte string, as a static file server
// does: HEAD and GET, single byte ranges ("bytes=a-b", "bytes=a-") answered 206 with
// Content-Range, a range past the end answered 416. Options make it misbehave the ways download
// code must survive. Compose it with a handler of your own to fail chosen requests. See
// http_server.h for the whole library.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tests/support/http_server.h"

namespace vz::test {

struct FileServerOptions {
  // Value of Accept-Ranges on every answer; no such header when empty.
  std::optional<std::string> accept_ranges = "bytes";
  // False: every GET, ranged or not, is answered 200 with the whole file.
  bool honour_ranges = true;
  // False: HEAD answers carry no Content-Length.
  bool head_length = true;
  // Status of HEAD answers (the headers stay those of the file).
  int head_status = 200;
  // Body pace of GET answers in bytes per second; 0 for full speed.
  size_t bytes_per_second = 0;
};

Handler file_handler(std::shared_ptr<const std::string> content, FileServerOptions options = {});

// The first and last byte (inclusive) of a single "bytes=a-b" / "bytes=a-" range against `size`,
// or nothing when the header is not such a range.
std::optional<std::pair<size_t, size_t>> parse_byte_range(const std::string& value, size_t size);

// Bytes 0, 1, 2, ... (mod 251, so that a misplaced segment shows): test package content.
std::shared_ptr<const std::string> patterned_bytes(size_t size);

}  // namespace vz::test
