// Input: public key text, a NUL byte, signature text, a NUL byte, then the signed data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "policy/minisign_format.h"
#include "policy/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const auto cut = [](std::string_view& rest) {
    const std::size_t nul = rest.find('\0');
    const std::string_view head = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return head;
  };
  std::string_view rest = input;
  const std::string_view key = cut(rest);
  const std::string_view sig = cut(rest);
  const std::string_view data = rest;

  // The file decoders straight on the texts, so the fuzzer need not find Base64 first.
  (void)vz::policy::decode_public_key_file(key);
  (void)vz::policy::decode_signature_file(sig);

  const bool yes = vz::policy::verify_signature(data, sig, key);
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  if (yes != vz::policy::verify_signature(span, sig, key)) __builtin_trap();
  return 0;
}
