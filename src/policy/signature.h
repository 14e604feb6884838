// The one check of a detached minisign signature against the configured update key.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vz::policy {

// Yes only when the detached minisign signature covers exactly `data` under the key.
//
// `public_key_text` is the Base64 of a whole minisign public-key file (both lines);
// `signature_text` is a minisign signature file, as text or as its Base64. Both may be surrounded
// by white space. Both signature algorithms are accepted: prehashed ("ED") and legacy ("Ed").
// Every failure is a plain no; nothing is logged. `data` is read in place, never copied.
bool verify_signature(std::span<const std::uint8_t> data, std::string_view signature_text,
                      std::string_view public_key_text);
bool verify_signature(std::string_view data, std::string_view signature_text,
                      std::string_view public_key_text);  // same, over the bytes of a text

}  // namespace vz::policy
