// The reference reading of a JSON text for the fuzz targets: nlohmann's, except where JSON and
// nlohmann part. JSON allows numbers of any magnitude, while nlohmann refuses one past a double's
// range (out_of_range 406) and stops there: each such token, at the place nlohmann reports it, is
// taken as 0 and the text is read again. nlohmann ends its input at a NUL byte between tokens,
// while JSON allows a raw NUL nowhere: a text holding one is not JSON here.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vz::fuzz {

// Stops at the first parse error, telling a number past a double's range (out_of_range 406) and
// where its token ends.
struct OverflowFinder : nlohmann::json_sax<nlohmann::json> {
  std::size_t end = 0;
  std::size_t length = 0;
  bool overflow = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    overflow = ex.id == 406;
    end = position;
    length = token.size();
    return false;
  }
};

// The value of `text` read so; discarded when it is not JSON.
inline nlohmann::json json_reference_value(std::string text) {
  if (text.find('\0') != std::string::npos)
    return nlohmann::json(nlohmann::json::value_t::discarded);
  for (;;) {
    OverflowFinder finder;
    if (nlohmann::json::sax_parse(text, &finder))
      return nlohmann::json::parse(text, nullptr, false);
    if (!finder.overflow || finder.length > finder.end)
      return nlohmann::json(nlohmann::json::value_t::discarded);
    // A number character right after the token ("1e400e5") is no JSON, and must not join the 0.
    if (finder.end < text.size() &&
        std::string_view("0123456789.eE+-").find(text[finder.end]) != std::string_view::npos)
      return nlohmann::json(nlohmann::json::value_t::discarded);
    text.replace(finder.end - finder.length, finder.length, "0");
  }
}

}  // namespace vz::fuzz
