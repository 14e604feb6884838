/*
 * Turns the text of minisign key and signature files into fixed-size byte arrays. split_lines cuts
 * the text into lines, and each reader checks the line count and comment prefixes. Strict Base64
 * decoding and exact decoded lengths gate every copy, so copy_n never reads past the decoded
 * bytes. Any mismatch yields nothing rather than a partial record.
 */
#include "policy/minisign_format.h"

#include <algorithm>
#include <vector>

#include "policy/base64.h"

namespace vz::policy {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits at LF; a CR right before an LF belongs to the line end. One line end after the last line
// is allowed, nothing else: an empty line in between or at the end is a line of its own.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\nb\n" gives "a" and "b", "a\n\n" gives "a" and "", and an empty text gives no
  // lines.
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

std::optional<MinisignPublicKey> decode_public_key_file(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::nullopt;

  const auto bytes = decode_base64_strict(lines[1]);
  // The 42 bytes are the two-byte tag, the 8-byte key id and the 32-byte key; a key file accepts
  // only the tag "Ed".
  if (!bytes || bytes->size() != 2 + 8 + 32 || !bytes->starts_with("Ed")) return std::nullopt;
  MinisignPublicKey key;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data()) + 2;
  std::copy_n(p, 8, key.key_id.begin());
  std::copy_n(p + 8, 32, key.key.begin());
  return key;
}

std::optional<MinisignSignature> decode_signature_file(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }

  const auto sig_bytes = decode_base64_strict(lines[1]);
  if (!sig_bytes || sig_bytes->size() != 2 + 8 + 64) return std::nullopt;
  MinisignSignature sig;
  // Any tag other than "ED" or "Ed" is refused.
  if (sig_bytes->starts_with("ED")) {
    sig.prehashed = true;
  } else if (!sig_bytes->starts_with("Ed")) {
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(sig_bytes->data()) + 2;
  std::copy_n(p, 8, sig.key_id.begin());
  std::copy_n(p + 8, 64, sig.signature.begin());

  const auto global = decode_base64_strict(lines[3]);
  if (!global || global->size() != 64) return std::nullopt;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(global->data()), 64,
              sig.global_signature.begin());

  // Only the prefix's single space is cut, so further leading spaces stay; split_lines already
  // removed a trailing CR.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  return sig;
}

}  // namespace vz::policy
