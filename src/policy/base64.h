// Strict decoding of standard Base64, as the update key and release signatures are written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vz::policy {

// The bytes of `text` read as standard Base64 ("+" and "/"), or nothing. Strict: the length is a
// multiple of four, "=" stands only as the one or two canonical padding characters at the end, the
// unused bits before the padding are zero, and nothing outside the alphabet appears (so no line
// breaks or blanks). An empty text decodes to no bytes.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace vz::policy
