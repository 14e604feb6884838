/*
 * Tests for strict Base64 decoding and for verify_signature against minisign fixture files. Keys
 * are passed as the Base64 of a whole public key file. Signatures may be passed as the file text
 * or as its Base64. Helper functions derive altered signatures and keys from the fixtures by
 * editing one line or one decoded byte. Each derived input is valid except for that single change,
 * so the expected rejection comes from the targeted rule.
 */
#include "policy/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "policy/base64.h"
#include "tests/support/files.h"

namespace vz::policy {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VZ_MINISIGN_FIXTURES) + "/" + name, std::ios::binary);
  // A missing fixture fails the test here rather than yielding empty data that could pass a
  // negative case.
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Produces single-line standard Base64 with padding. The encoded length includes a NUL, which is
// then dropped.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

using test::lines_of;

// Appends the line end after every line, the last one included, so the result ends like the
// fixture files.
std::string join_lines(const std::vector<std::string>& lines, const std::string& eol = "\n") {
  std::string out;
  for (const auto& l : lines)
    out += l + eol;
  return out;
}

// Rewrites the binary signature line (algorithm, key id, signature) of a signature file.
std::string edit_signature_line(const std::string& sig_file, std::size_t byte, char value) {
  // lines[1] holds the Base64 of the binary signature line. After one byte is changed, the bytes
  // are re-encoded canonically, so the result still passes strict decoding and only the targeted
  // byte differs.
  auto lines = lines_of(sig_file);
  auto bytes = *decode_base64_strict(lines[1]);
  bytes[byte] = value;
  lines[1] = b64(bytes);
  return join_lines(lines);
}

// The search resumes after the inserted text. A replacement containing the searched text, such as
// "prehashed" to "prehashed!", therefore does not loop.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Splits Base64 into 76-character lines; such multi-line input must be refused.
std::string wrap76(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 76)
    out += text.substr(i, 76) + "\n";
  return out;
}

// Strips the trailing "=" padding. The expectation checks that at least one was present, so the
// case really tests missing padding.
std::string without_padding(std::string text) {
  EXPECT_EQ(text.back(), '=');
  while (text.back() == '=')
    text.pop_back();
  return text;
}

// Only canonical text is accepted: padding present and exact, unused bits zero, standard alphabet,
// and no white space of any kind.
TEST(Base64Strict, AcceptsOnlyCanonicalStandardBase64) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"", true, ""},          {"Zg==", true, "f"},          {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},   {"Zm9vYmFy", true, "foobar"}, {"+/+/", true, "\xfb\xff\xbf"},
      {"Zg=", false, ""},       // padding cut short
      {"Zg", false, ""},        // no padding
      {"Zh==", false, ""},      // unused bits set: not the canonical text of "f"
      {"Zm9=", false, ""},      // the same with one "="
      {"Z===", false, ""},      // three "="
      {"====", false, ""},      // padding only
      {"Zg==Zm9v", false, ""},  // "=" inside
      {"Zg=a", false, ""},      // "=" before the end
      {"Zm9v\n", false, ""},    // line break
      {"Zm 9v", false, ""},     // blank inside
      {"Zm-_", false, ""},      // URL-safe alphabet
      {"Zm9\xc3", false, ""},   // non-ASCII byte
  };
  for (const auto& c : cases) {
    const auto got = decode_base64_strict(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << '"' << c.text << '"';
    if (got && c.ok) {
      EXPECT_EQ(*got, c.bytes) << '"' << c.text << '"';
    }
  }
}

// Fixture key a signs policy.json in both the prehashed and the legacy format; key b is a second
// key. The cases fall into three groups: accepted encodings and surrounding white space, rejected
// encodings, and tampered data or signatures.
TEST(VerifySignature, AgainstMinisignFixtures) {
  const std::string pub_a = fixture("a.pub");
  const std::string key_a = b64(pub_a);
  const std::string key_b = b64(fixture("b.pub"));
  const std::string data = fixture("policy.json");
  const std::string sig = fixture("policy.json.minisig");
  const std::string legacy = fixture("policy.json.legacy.minisig");
  const std::string sig_b = fixture("policy.json.b.minisig");
  // Four lines are expected: untrusted comment, signature, trusted comment, global signature.
  ASSERT_EQ(lines_of(sig).size(), 4u);

  std::string one_byte_changed = data;
  // Flips the lowest bit of byte 10 of the data.
  one_byte_changed[10] ^= 0x01;
  auto swapped_global = lines_of(sig);
  // Takes the global signature from the legacy file. It signs a different signature and trusted
  // comment, so it must not validate this one.
  swapped_global[3] = lines_of(legacy)[3];
  auto gap = lines_of(sig);
  // Inserts an empty line before the trusted comment.
  gap.insert(gap.begin() + 2, "");
  std::string no_final_lf = sig;
  no_final_lf.pop_back();
  std::string capital = sig;
  // The first line must start with a lowercase "untrusted comment:".
  capital[0] = 'U';

  struct Case {
    const char* name;
    std::string data, sig, key;
    bool yes;
  };
  // Surrounding white space may be ASCII or Unicode, including U+3000, U+00A0, U+2028 and U+0085.
  // Changing the algorithm bytes between "ED" and "Ed" must fail rather than switch verification
  // modes.
  const Case cases[] = {
      {"prehashed signature file", data, sig, key_a, true},
      {"legacy signature file", data, legacy, key_a, true},
      {"prehashed file as Base64", data, b64(sig), key_a, true},
      {"legacy file as Base64", data, b64(legacy), key_a, true},
      {"blanks and line breaks around the signature", data, " \r\n\t" + sig + "\n\n ", key_a, true},
      {"blanks around the Base64 signature", data, "\n  " + b64(sig) + " \r\n", key_a, true},
      {"Unicode white space around", data, "\u3000\u00a0" + b64(sig) + "\u2028\u0085",
       "\u2003" + key_a + "\u3000", true},
      {"blanks and line breaks around the key", data, sig, "\r\n " + key_a + "\n\t", true},
      {"CR LF line ends in the signature", data, b64(replace_all(sig, "\n", "\r\n")), key_a, true},
      {"CR LF line ends in the key file", data, sig, b64(replace_all(pub_a, "\n", "\r\n")), true},
      {"no line end after the last line", data, b64(no_final_lf), key_a, true},

      {"capital Untrusted comment", data, capital, key_a, false},
      {"byte-order mark before the file", data, "\xEF\xBB\xBF" + sig, key_a, false},
      {"byte-order mark before the Base64", data, "\xEF\xBB\xBF" + b64(sig), key_a, false},
      {"Base64 signature wrapped at 76", data, wrap76(b64(sig)), key_a, false},
      {"Base64 key wrapped at 76", data, sig, wrap76(key_a), false},
      {"Base64 signature without padding", data, without_padding(b64(legacy)), key_a, false},
      {"Base64 key without padding", data, sig, without_padding(key_a), false},
      {"bare key line as key", data, sig, lines_of(pub_a)[1], false},
      {"empty key", data, sig, "", false},
      {"blank key", data, sig, " \n", false},
      {"empty signature", data, "", key_a, false},
      {"blank signature", data, "\r\n", key_a, false},
      {"key file not in Base64", data, sig, pub_a, false},
      {"key of invalid UTF-8", data, sig, b64("\xff" + pub_a), false},
      {"signature where the key belongs", data, key_a, sig, false},

      {"signature made with another key", data, sig_b, key_a, false},
      {"signature checked with another key", data, sig, key_b, false},
      {"one byte of data changed", one_byte_changed, sig, key_a, false},
      {"one byte of data changed, legacy", one_byte_changed, legacy, key_a, false},
      {"line break appended to the data", data + "\n", sig, key_a, false},
      {"line break appended, legacy", data + "\n", legacy, key_a, false},
      {"signature of other data", data, fixture("empty.bin.minisig"), key_a, false},
      {"trusted comment edited", data, replace_all(sig, "prehashed", "prehashed!"), key_a, false},
      {"trusted comment edited, Base64", data, b64(replace_all(sig, "1772352000", "1772352001")),
       key_a, false},
      {"trusted comment edited, legacy", data, replace_all(legacy, "policy.json\n", "p.json\n"),
       key_a, false},
      {"global signature of another signature", data, join_lines(swapped_global), key_a, false},
      {"prehashed signature relabelled legacy", data, edit_signature_line(sig, 1, 'd'), key_a,
       false},
      {"legacy signature relabelled prehashed", data, edit_signature_line(legacy, 1, 'D'), key_a,
       false},
      {"unknown signature algorithm", data, edit_signature_line(sig, 0, 'X'), key_a, false},
      {"key id changed", data, edit_signature_line(sig, 2, '\x01'), key_a, false},
      {"empty line inside the file", data, join_lines(gap), key_a, false},
      {"a fifth line", data, b64(sig + "extra\n"), key_a, false},
  };
  // The data is passed as a string here; the next test also uses the span overload.
  for (const auto& c : cases) {
    EXPECT_EQ(verify_signature(c.data, c.sig, c.key), c.yes) << c.name;
  }
}

// Empty data must verify in both signature formats; binary data must verify through both
// overloads.
TEST(VerifySignature, EmptyAndBinaryData) {
  const std::string key = b64(fixture("a.pub"));
  const std::string binary = fixture("binary.bin");
  // The fixture must contain a NUL, so a length taken from a C string would break the check.
  ASSERT_NE(binary.find('\0'), std::string::npos);
  const auto bytes = std::vector<std::uint8_t>(binary.begin(), binary.end());

  EXPECT_TRUE(verify_signature("", fixture("empty.bin.minisig"), key));
  EXPECT_TRUE(
      verify_signature(std::span<const std::uint8_t>(), fixture("empty.bin.legacy.minisig"), key));
  // A single extra line feed makes the empty-data signature fail.
  EXPECT_FALSE(verify_signature("\n", fixture("empty.bin.minisig"), key));

  // The trusted comment of this one holds Chinese text.
  EXPECT_TRUE(verify_signature(bytes, fixture("binary.bin.minisig"), key));
  EXPECT_TRUE(verify_signature(binary, b64(fixture("binary.bin.minisig")), key));
  // Dropping the last byte must fail, so the span length is used exactly.
  EXPECT_FALSE(verify_signature(std::span(bytes).first(bytes.size() - 1),
                                fixture("binary.bin.minisig"), key));
}

// Setting the second algorithm byte of the key to 'D' makes it a key for another algorithm.
// Re-encoding keeps the rest valid, so the refusal comes from the algorithm check alone.
TEST(VerifySignature, KeyWithAnotherAlgorithmIsRefused) {
  auto lines = lines_of(fixture("a.pub"));
  auto bytes = *decode_base64_strict(lines[1]);
  bytes[1] = 'D';
  lines[1] = b64(bytes);
  EXPECT_FALSE(verify_signature(fixture("policy.json"), fixture("policy.json.minisig"),
                                b64(join_lines(lines))));
}

}  // namespace
}  // namespace vz::policy
