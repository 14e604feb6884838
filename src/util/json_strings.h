// Tells, one byte at a time, which bytes of a JSON text stand outside its strings: for the quick
// scans that run over a text before the parser does (bracket depth, number runs).
#pragma once

namespace vz::util {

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

}  // namespace vz::util
