#include "util/json_scanner.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace vz::util {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A number token as the C library reads it, with the decimal point of the current locale (the
// toolkit sets the user's locale at start), as the JSON library itself does.
double to_double(std::string_view token) {
  std::string s(token);
  const char point = *std::localeconv()->decimal_point;
  if (point != '.') {
    for (char& c : s) {
      if (c == '.') c = point;
    }
  }
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

JsonScanner::JsonScanner(std::string_view text) : text_(text) {
  // A byte order mark at the very start is skipped, as the JSON library does.
  if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

char JsonScanner::peek() {
  if (failed_) return '\0';
  while (pos_ < text_.size() && is_ws(text_[pos_]))
    ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonScanner::consume(char c) {
  if (peek() != c || c == '\0') return false;
  ++pos_;
  return true;
}

bool JsonScanner::at_end() {
  peek();
  return !failed_ && pos_ == text_.size();
}

bool JsonScanner::read_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

bool JsonScanner::read_hex4(std::uint32_t& out) {
  if (text_.size() - pos_ < 4) return fail();
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_++];
    out <<= 4;
    if (c >= '0' && c <= '9') {
      out |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      out |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      out |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail();
    }
  }
  return true;
}

bool JsonScanner::read_string(std::string& out) {
  out.clear();
  return scan_string(&out);
}

bool JsonScanner::skip_key() {
  if (!scan_string(nullptr) || !consume(':')) return fail();
  return true;
}

bool JsonScanner::scan_string(std::string* out) {
  // Escapes of a string that is only checked are written here, so they never grow a buffer.
  std::string scratch;
  if (!consume('"')) return fail();
  for (;;) {
    // A run of plain characters: checked for UTF-8 as one piece (a run always ends at an ASCII
    // character, so no sequence is cut).
    const std::size_t start = pos_;
    bool ascii = true;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ascii = ascii && c < 0x80;
      ++pos_;
    }
    const std::string_view run = text_.substr(start, pos_ - start);
    if (!ascii && !util::is_valid_utf8(run)) return fail();
    if (out) out->append(run);
    if (pos_ >= text_.size()) return fail();
    const char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\') return fail();  // a raw control character
    if (pos_ >= text_.size()) return fail();
    std::string& to = out ? *out : scratch;
    scratch.clear();
    switch (text_[pos_++]) {
      case '"':
        to += '"';
        break;
      case '\\':
        to += '\\';
        break;
      case '/':
        to += '/';
        break;
      case 'b':
        to += '\b';
        break;
      case 'f':
        to += '\f';
        break;
      case 'n':
        to += '\n';
        break;
      case 'r':
        to += '\r';
        break;
      case 't':
        to += '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();  // a low surrogate on its own
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u") return fail();
          pos_ += 2;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail();
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(to, cp);
        break;
      }
      default:
        return fail();
    }
  }
}

bool JsonScanner::read_number(Number& out) {
  peek();
  if (failed_) return false;
  const std::size_t start = pos_;
  out = Number{};
  if (pos_ < text_.size() && text_[pos_] == '-') {
    out.negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail();
  // The integer part: one "0", or digits that do not start with 0. Accumulated while it fits.
  bool fits = true;
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (out.magnitude > (UINT64_MAX - d) / 10) fits = false;
      if (fits) out.magnitude = out.magnitude * 10 + d;
      ++pos_;
    }
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail();
    while (pos_ < text_.size() && is_digit(text_[pos_]))
      ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail();
    while (pos_ < text_.size() && is_digit(text_[pos_]))
      ++pos_;
  }
  // Integers that do not fit 64 bits (signed when negative) are read as doubles.
  if (integral && fits && (!out.negative || out.magnitude <= (std::uint64_t{1} << 63))) {
    out.is_integer = true;
    return true;
  }
  out.is_integer = false;
  out.real = to_double(text_.substr(start, pos_ - start));
  if (!std::isfinite(out.real)) return fail();  // the JSON library's number overflow
  return true;
}

bool JsonScanner::read_small_uint(std::uint8_t& out) {
  peek();
  std::size_t p = pos_;
  if (failed_ || p >= text_.size() || !is_digit(text_[p])) return false;
  unsigned v = static_cast<unsigned>(text_[p++] - '0');
  if (v != 0) {
    for (int i = 0; i < 2 && p < text_.size() && is_digit(text_[p]); ++i) {
      v = v * 10 + static_cast<unsigned>(text_[p++] - '0');
    }
  }
  if (v > 255) return false;
  if (p < text_.size()) {
    const char c = text_[p];
    if (is_digit(c) || c == '.' || c == 'e' || c == 'E') return false;
  }
  out = static_cast<std::uint8_t>(v);
  pos_ = p;
  return true;
}

bool JsonScanner::read_byte_array(std::vector<std::uint8_t>& out, BadElement& bad) {
  if (!consume('[')) return fail();
  // Room for every element up to the first ']' (the whole array unless it nests), so the content
  // is never moved while it grows.
  const std::string_view rest = text_.substr(pos_);
  const std::string_view until_close = rest.substr(0, rest.find(']'));
  out.reserve(out.size() +
              static_cast<std::size_t>(std::count(until_close.begin(), until_close.end(), ',')) +
              1);
  if (consume(']')) return true;
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  for (;;) {
    // The common element, as the page writes it: one to three digits and the separator right
    // after. Anything else (white space, a leading zero, a larger number, another type) takes
    // the general path below.
    if (!bad.found && pos_ < size) {
      std::size_t q = pos_;
      unsigned v = static_cast<unsigned char>(data[q]) - unsigned{'0'};
      if (v <= 9) {
        ++q;
        if (v != 0) {
          for (int i = 0; i < 2 && q < size; ++i, ++q) {
            const unsigned d = static_cast<unsigned char>(data[q]) - unsigned{'0'};
            if (d > 9) break;
            v = v * 10 + d;
          }
        }
        if (q < size && v <= 255) {
          if (data[q] == ',') {
            out.push_back(static_cast<std::uint8_t>(v));
            pos_ = q + 1;
            continue;
          }
          if (data[q] == ']') {
            out.push_back(static_cast<std::uint8_t>(v));
            pos_ = q + 1;
            return true;
          }
        }
      }
    }
    std::uint8_t v = 0;
    if (bad.found) {
      if (!skip_value()) return false;
    } else if (read_small_uint(v)) {
      out.push_back(v);
    } else {
      const char c = peek();
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        if (n.is_integer && (!n.negative || n.magnitude == 0) && n.magnitude <= 255) {
          out.push_back(static_cast<std::uint8_t>(n.magnitude));  // "-0"
        } else {
          bad.found = true;
          bad.out_of_range = n.is_integer;
          bad.description = describe_number(n);
        }
      } else {
        if (!describe_value(bad.description)) return false;
        bad.found = true;
      }
    }
    // The common case first: the separator right after the element.
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (consume(',')) continue;
    if (consume(']')) return true;
    return fail();
  }
}

bool JsonScanner::skip_value(std::size_t* nesting) {
  // The arrays and objects open around the current place, innermost last (true for an object):
  // a bit each rather than a frame of the call stack, so that no depth can exhaust the stack.
  std::vector<bool> open;
  std::size_t deepest = 0;
  for (;;) {
    // One value; an array or object goes on with its first element.
    switch (peek()) {
      case '"':
        if (!scan_string(nullptr)) return false;
        break;
      case '[':
      case '{': {
        const bool object = text_[pos_++] == '{';
        open.push_back(object);
        deepest = std::max(deepest, open.size());
        if (consume(object ? '}' : ']')) {
          open.pop_back();
          break;
        }
        if (object && !skip_key()) return false;
        continue;
      }
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case 'n':
        if (!read_literal("null")) return false;
        break;
      default: {
        Number n;
        if (!read_number(n)) return false;
      }
    }
    // After a value: the next element, or the end of as many arrays and objects as close here.
    for (;;) {
      if (open.empty()) {
        if (nesting) *nesting = deepest;
        return true;
      }
      if (consume(',')) {
        if (open.back() && !skip_key()) return false;
        break;
      }
      if (!consume(open.back() ? '}' : ']')) return fail();
      open.pop_back();
    }
  }
}

bool JsonScanner::describe_value(std::string& description) {
  switch (peek()) {
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      description = "string " + nlohmann::json(s).dump();
      return true;
    }
    case '[':
      description = "sequence";
      return skip_value();
    case '{':
      description = "map";
      return skip_value();
    case 't':
      description = "boolean `true`";
      return read_literal("true");
    case 'f':
      description = "boolean `false`";
      return read_literal("false");
    case 'n':
      description = "null";
      return read_literal("null");
    default: {
      Number n;
      if (!read_number(n)) return false;
      description = describe_number(n);
      return true;
    }
  }
}

std::string describe_number(const JsonScanner::Number& n) {
  if (!n.is_integer) return "floating point `" + nlohmann::json(n.real).dump() + "`";
  if (!n.negative) return "integer `" + std::to_string(n.magnitude) + "`";
  // Negative: the magnitude is at most 2^63, so the signed value is formed without overflow.
  const auto v =
      n.magnitude == 0 ? std::int64_t{0} : -static_cast<std::int64_t>(n.magnitude - 1) - 1;
  return "integer `" + std::to_string(v) + "`";
}

}  // namespace vz::util
