// The minisign public-key and signature files, decoded into their parts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vz::policy {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};  // Ed25519 public key
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: ", without the line end
  std::array<std::uint8_t, 64> global_signature{};  // over `signature` followed by the comment
};

// The text of a public-key file: an "untrusted comment:" line, then the Base64 of the 42 key bytes
// (algorithm "Ed", key id, key). Lines end in LF or CR LF; the last line end is optional.
std::optional<MinisignPublicKey> decode_public_key_file(std::string_view text);

// The text of a signature file: an "untrusted comment:" line, the Base64 of the 74 signature bytes
// (algorithm "Ed" or "ED", key id, signature), a "trusted comment: " line and the Base64 of the 64
// bytes of the global signature. Lines end in LF or CR LF; the last line end is optional.
std::optional<MinisignSignature> decode_signature_file(std::string_view text);

}  // namespace vz::policy
