// The shell's own JSON text helpers, for the places that work on the bytes of a JSON text rather
// than on a parsed value: where its strings stand (the quick scans that run before a parser does),
// the strings and flat objects of strings the shell writes itself, and numbers past a double's
// range made readable for a parser that refuses them. The shell's own scanner is beside them
// (json_scanner.h).
//
// Which reader serves which input:
// - nlohmann's tree (json::parse): texts that are small and read whole, where any valid JSON will
//   do: the release manifest (its depth counted and its overflowing numbers tamed here first), the
//   backend's ready line, the single-instance hand-over, the arguments of host commands.
// - nlohmann's SAX interface: the strict readers of signed and cached records (the version policy
//   and its cache), which must refuse a duplicate key or a wrong type as they meet it; the
//   overflowing numbers are tamed here first as well.
// - JsonScanner: the pages' bridge calls, read once front to back with no tree and no nesting
//   limit, their arguments decoded straight into typed values (an export is tens of megabytes).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vz::util {

// Tells, one byte at a time, which bytes of a JSON text stand outside its strings.
class JsonStrings {
 public:
  // True when `c` stands outside every string and is not the quote that opens one; false for the
  // bytes of a string, its quotes included. A text that is not JSON gives some answer; the parser
  // that runs after the scan refuses it.
  constexpr bool outside(char c) {
    if (!in_string_) {
      in_string_ = c == '"';
      return !in_string_;
    }
    if (escaped_)
      escaped_ = false;
    else if (c == '\\')
      escaped_ = true;
    else if (c == '"')
      in_string_ = false;
    return false;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// Appends `text` as a JSON string, quotes included: '"' and '\' escaped with a backslash, \b \f \n
// \r \t, other bytes below 0x20 as \u00xx (lower-case hex); every other byte, "/" and non-ASCII
// UTF-8 included, is written unchanged.
void append_json_string(std::string& out, std::string_view text);

// A compact JSON object of text members, in the order given: {"name":"value",...}, names and
// values written as append_json_string does.
using JsonTextMember = std::pair<std::string_view, std::string_view>;
std::string json_text_object(std::initializer_list<JsonTextMember> members);

// nlohmann refuses a number past the range of a double ("number overflow") and ends the whole read
// there, although JSON allows numbers of any magnitude. Outside strings, each maximal run of number
// characters that is a well-formed JSON number too large for a double is given to the parser as 0:
// still a number, so a reader that wants another type there still refuses it with its own type
// error. A run that is not a well-formed number, or one that underflows to zero or a denormal (the
// parser takes those), is left as it stands. Nothing when the text holds no such number (the
// common case, read without a copy).
std::optional<std::string> with_overflowing_numbers_as_zero(std::string_view text);

}  // namespace vz::util
