#include "util/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace vz::util {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && is_digit(t[i]))
      ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0')
    ++i;
  else if (!digits())
    return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// True for a well-formed number whose magnitude is past the largest double (the parser's "number
// overflow"); false for one that underflows to zero or a denormal, which the parser takes.
bool overflows_double(std::string_view t) {
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range either way: the decimal order of magnitude tells overflow from underflow, the two
  // being more than 600 orders apart.
  std::size_t i = t[0] == '-' ? 1 : 0;
  std::int64_t order = 0;
  if (t[i] != '0') {
    const std::size_t from = i;
    while (i < t.size() && is_digit(t[i]))
      ++i;
    order = static_cast<std::int64_t>(i - from) - 1;
  } else {
    ++i;
    if (i < t.size() && t[i] == '.') ++i;
    std::int64_t zeros = 0;
    while (i < t.size() && t[i] == '0')
      ++i, ++zeros;
    order = -zeros - 1;
  }
  const auto e = t.find_first_of("eE");
  if (e == std::string_view::npos) return order > 0;
  std::size_t k = e + 1;
  const bool negative = t[k] == '-';
  if (t[k] == '+' || t[k] == '-') ++k;
  std::int64_t exponent = 0;
  for (; k < t.size(); ++k)
    exponent = std::min<std::int64_t>(exponent * 10 + (t[k] - '0'), 1'000'000'000);
  return order + (negative ? -exponent : exponent) > 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string json_text_object(std::initializer_list<JsonTextMember> members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    append_json_string(out, name);
    out += ':';
    append_json_string(out, value);
  }
  out += '}';
  return out;
}

std::optional<std::string> with_overflowing_numbers_as_zero(std::string_view text) {
  const auto number_char = [](char c) {
    return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  std::optional<std::string> out;
  std::size_t copied = 0;  // text before this offset is already in `out`
  JsonStrings strings;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!strings.outside(c) || (c != '-' && !is_digit(c))) {
      ++i;
      continue;
    }
    // The rest of a run of number characters holds no quote, so it need not pass `strings`.
    std::size_t end = i;
    while (end < text.size() && number_char(text[end]))
      ++end;
    const std::string_view run = text.substr(i, end - i);
    if (is_json_number(run) && overflows_double(run)) {
      if (!out) out.emplace();
      out->append(text.substr(copied, i - copied)).append("0");
      copied = end;
    }
    i = end;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace vz::util
