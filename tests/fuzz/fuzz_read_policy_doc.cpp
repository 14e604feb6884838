// Input: a policy document text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "policy/policy_eval.h"
#include "policy/policy_records.h"

namespace {

// Grammar-only acceptance: JSON allows numbers of any magnitude, nlohmann refuses one past a
// double's range (out_of_range 406) and stops there. Each such token, at the place nlohmann reports
// it, is taken as 0 and the text is read again.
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

bool is_json_grammar(std::string text) {
  for (;;) {
    OverflowFinder finder;
    if (nlohmann::json::sax_parse(text, &finder)) return true;
    if (!finder.overflow || finder.length > finder.end) return false;
    text.replace(finder.end - finder.length, finder.length, "0");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto doc = vz::policy::read_policy_doc(text);
  if (!doc.ok()) return 0;

  // Whatever was accepted is JSON, and its verdict is written as JSON that reads back with the
  // same texts.
  if (!is_json_grammar(std::string(text))) __builtin_trap();
  const auto verdict = vz::policy::evaluate_policy("0.2.19", *doc, "network");
  const auto json = nlohmann::json::parse(vz::policy::verdict_to_json(verdict), nullptr, false);
  if (json.is_discarded() || json.size() != 6 || json["message"] != verdict.message ||
      json["min_supported"] != doc->min_supported) {
    __builtin_trap();
  }
  return 0;
}
