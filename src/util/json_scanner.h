// The bridge's reader of a page's call (which reader serves which input: json_text.h).
// A strict reader of JSON text that walks it once, front to back, and hands values to the caller
// as it meets them: nothing is built that the caller does not ask for. It accepts what the JSON
// library accepts (RFC 8259: no comments, no trailing commas, strings checked for UTF-8, numbers
// that overflow a double refused). It sets no nesting limit: a value it only checks is skipped
// without recursion, at any depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vz::util {

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text);

  // Once failed, every further read fails; the text is unreadable.
  bool failed() const { return failed_; }
  bool fail() {
    failed_ = true;
    return false;
  }

  // Skips white space and answers the next character, or '\0' at the end of the text (a NUL byte
  // is never valid between tokens, so the two never need telling apart).
  char peek();
  // Consumes `c` when it is the next character after white space.
  bool consume(char c);
  // True when only white space is left.
  bool at_end();
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  // A string value, unescaped; the next character must be '"'.
  bool read_string(std::string& out);
  // Any value, validated and dropped. `nesting`, when given, receives how deeply arrays and
  // objects nest in it (0 for a plain value).
  bool skip_value(std::size_t* nesting = nullptr);
  // Any value, validated, described the way the JSON reader names a value it did not expect:
  // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
  // "map".
  bool describe_value(std::string& description);

  // The next value when it is a plain integer of 0 to 255 written in at most three digits, the
  // common element of a byte array; false (nothing consumed) for anything else.
  bool read_small_uint(std::uint8_t& out);

  // The elements of a byte array, appended to `out` while each is an integer of 0 to 255; the
  // next character must be '['. At the first element that is not, appending stops and `bad`
  // describes it (an integer out of range, or a value of another type); the rest of the array is
  // still checked.
  struct BadElement {
    bool found = false;
    bool out_of_range = false;  // an integer, but not 0 to 255
    std::string description;
  };
  bool read_byte_array(std::vector<std::uint8_t>& out, BadElement& bad);

  // A number token. `is_integer` when it has no fraction or exponent and fits 64 bits (`negative`
  // tells the signed from the unsigned case); otherwise `real` holds its value as a double.
  struct Number {
    bool is_integer = false;
    bool negative = false;
    std::uint64_t magnitude = 0;  // integers: the absolute value
    double real = 0;
  };
  bool read_number(Number& out);

 private:
  bool read_literal(std::string_view word);
  // A string, appended to `out` unless it is null (then only checked).
  bool scan_string(std::string* out);
  // An object's key and the ':' after it, checked and dropped.
  bool skip_key();
  bool read_hex4(std::uint32_t& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// How the JSON reader writes an integer or a double in a description.
std::string describe_number(const JsonScanner::Number& n);

}  // namespace vz::util
