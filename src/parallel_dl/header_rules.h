// How the size probe reads the two headers that decide between ranged and single downloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vz::parallel_dl {

// True when every byte is a visible ASCII character, a blank or a tab (a header value usable as
// text).
bool is_header_text(std::string_view value);

// A Content-Length value: text as above, then one optional "+" and decimal digits only (no blanks,
// no sign but "+"), fitting in 64 bits unsigned.
std::optional<uint64_t> parse_content_length(std::string_view value);

// An Accept-Ranges value that allows byte ranges: text as above holding "bytes" anywhere, matched
// case-sensitively ("Bytes" and "none" do not qualify; "bytes, other" does).
bool accepts_byte_ranges(std::string_view value);

}  // namespace vz::parallel_dl
