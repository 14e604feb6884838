// Text helpers shared by the shell's modules: lossy UTF-8 decoding, white-space trimming and
// ASCII case-insensitive comparison.
#pragma once

#include <string>
#include <string_view>

namespace vz::util {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD (one replacement per
// maximal ill-formed subpart, the usual "lossy" decoding).
std::string utf8_lossy(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends. Input must be UTF-8;
// ill-formed bytes are never trimmed.
std::string_view trim_unicode_ws(std::string_view text);

// True when both texts have the same length and their bytes are equal once the ASCII letters A-Z
// are taken as a-z; every other byte, non-ASCII ones included, must be equal as it is. For
// protocol tokens (header names, URL schemes, file names), never for user text.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace vz::util
