/*
 * Serves an in-memory byte string through a test HTTP handler. Its options set the HEAD answer,
 * the Accept-Ranges header, whether Range requests are honoured and a throughput limit.
 * parse_byte_range reads a single bytes=first-last range, and patterned_bytes makes content that
 * repeats only every 251 bytes.
 */
#include "tests/support/file_server.h"

#include <charconv>

namespace vz::test {

// Only "bytes=N-" and "bytes=N-M" parse; a suffix form "bytes=-N" or a list fails. With size 1000,
// "bytes=100-199" gives {100, 199} and "bytes=900-5000" is clipped to {900, 999}. "bytes=1000-"
// gives {1000, 1000}, the size pair that marks an unsatisfiable range.
std::optional<std::pair<size_t, size_t>> parse_byte_range(const std::string& value, size_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (value.rfind(kPrefix, 0) != 0) return std::nullopt;
  const std::string_view spec = std::string_view(value).substr(kPrefix.size());
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  size_t first = 0, last = size ? size - 1 : 0;
  const auto a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (std::from_chars(a.data(), a.data() + a.size(), first).ptr != a.data() + a.size())
    return std::nullopt;
  if (!b.empty()) {
    if (std::from_chars(b.data(), b.data() + b.size(), last).ptr != b.data() + b.size())
      return std::nullopt;
    if (last >= size) last = size - 1;
  }
  if (first > last || first >= size) return std::pair<size_t, size_t>{size, size};  // unsatisfiable
  return std::pair<size_t, size_t>{first, last};
}

Handler file_handler(std::shared_ptr<const std::string> content, FileServerOptions options) {
  return [content, options](const Request& req) {
    Response res;
    if (options.accept_ranges) res.headers.emplace_back("Accept-Ranges", *options.accept_ranges);
    res.headers.emplace_back("Content-Type", "application/octet-stream");
    // HEAD sends no body. Without head_length the response is marked to send no length at all.
    if (req.method == "HEAD") {
      res.status = options.head_status;
      if (options.head_length)
        res.headers.emplace_back("Content-Length", std::to_string(content->size()));
      else
        res.send_length = false;
      return res;
    }
    res.bytes_per_second = options.bytes_per_second;
    const auto range = req.header("range");
    // A missing Range header, or ranges turned off, gets the whole content.
    if (!range || !options.honour_ranges) {
      res.body = *content;
      return res;
    }
    const auto r = parse_byte_range(*range, content->size());
    // An unparsable range is ignored, and the whole content is sent.
    if (!r) {
      res.body = *content;
      return res;
    }
    if (r->first >= content->size()) {
      res.status = 416;
      res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content->size()));
      return res;
    }
    res.status = 206;
    res.headers.emplace_back("Content-Range", "bytes " + std::to_string(r->first) + "-" +
                                                  std::to_string(r->second) + "/" +
                                                  std::to_string(content->size()));
    // The range is inclusive, so 100-199 sends 100 bytes.
    res.body = content->substr(r->first, r->second - r->first + 1);
    return res;
  };
}

std::shared_ptr<const std::string> patterned_bytes(size_t size) {
  auto s = std::make_shared<std::string>(size, '\0');
  // Byte i is i % 251, so byte 300 is 49.
  for (size_t i = 0; i < size; ++i)
    (*s)[i] = static_cast<char>(i % 251);
  return s;
}

}  // namespace vz::test
