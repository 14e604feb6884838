#include "policy/signature.h"

#include <sodium.h>

#include <string>

#include "policy/base64.h"
#include "policy/minisign_format.h"
#include "util/text.h"

namespace vz::policy {
namespace {

constexpr std::string_view kSignatureFilePrefix = "untrusted comment:";

bool sodium_ready() {
  // sodium_init picks the fastest BLAKE2b/Ed25519 code for this CPU; it is thread-safe and the
  // static makes it run once however many checks start at the same time.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Empty spans may carry a null pointer; libsodium is given a real address either way.
const unsigned char* bytes_of(std::span<const std::uint8_t> data) {
  static const unsigned char kNone = 0;
  return data.empty() ? &kNone : data.data();
}

bool verify_decoded(std::span<const std::uint8_t> data, const MinisignSignature& sig,
                    const MinisignPublicKey& key) {
  if (sig.key_id != key.key_id) return false;

  // The global signature is cheap to check and proves the trusted comment, so it goes before the
  // pass over the data (which may be a whole update package).
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()),
                             sig.signature.size());
  global_message += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0) {
    return false;
  }

  if (!sig.prehashed) {
    return crypto_sign_verify_detached(sig.signature.data(), bytes_of(data), data.size(),
                                       key.key.data()) == 0;
  }
  unsigned char digest[crypto_generichash_BYTES_MAX];
  static_assert(sizeof digest == 64, "minisign prehashes with BLAKE2b-512");
  crypto_generichash_state state;
  if (crypto_generichash_init(&state, nullptr, 0, sizeof digest) != 0 ||
      crypto_generichash_update(&state, bytes_of(data), data.size()) != 0 ||
      crypto_generichash_final(&state, digest, sizeof digest) != 0) {
    return false;
  }
  return crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data()) ==
         0;
}

bool verify_or_no(std::span<const std::uint8_t> data, std::string_view signature_text,
                  std::string_view public_key_text) {
  if (!sodium_ready()) return false;

  const auto key_file = decode_base64_strict(util::trim_unicode_ws(public_key_text));
  if (!key_file || !util::is_valid_utf8(*key_file)) return false;
  const auto key = decode_public_key_file(*key_file);
  if (!key) return false;

  // The signature text is looked at only once the key is known to be usable.
  std::string_view sig_text = util::trim_unicode_ws(signature_text);
  std::string decoded;
  if (!sig_text.starts_with(kSignatureFilePrefix)) {
    auto bytes = decode_base64_strict(sig_text);
    if (bytes && util::is_valid_utf8(*bytes)) decoded = std::move(*bytes);
    sig_text = decoded;  // not trimmed again
  }
  const auto sig = decode_signature_file(sig_text);
  if (!sig) return false;

  return verify_decoded(data, *sig, *key);
}

}  // namespace

bool verify_signature(std::span<const std::uint8_t> data, std::string_view signature_text,
                      std::string_view public_key_text) {
  try {
    return verify_or_no(data, signature_text, public_key_text);
  } catch (...) {
    // Only allocation can throw here; the caller asked a yes/no question.
    return false;
  }
}

bool verify_signature(std::string_view data, std::string_view signature_text,
                      std::string_view public_key_text) {
  return verify_signature(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                          signature_text, public_key_text);
}

}  // namespace vz::policy
