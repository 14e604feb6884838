// Input: a policy document text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json_reference.h"
#include "policy/policy_eval.h"
#include "policy/policy_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto doc = vz::policy::read_policy_doc(text);
  if (!doc.ok()) return 0;

  // Whatever was accepted is JSON, and its verdict is written as JSON that reads back with the
  // same texts.
  if (vz::fuzz::json_reference_value(std::string(text)).is_discarded()) __builtin_trap();
  const auto verdict = vz::policy::evaluate_policy("0.2.19", *doc, "network");
  const auto json = nlohmann::json::parse(vz::policy::verdict_to_json(verdict), nullptr, false);
  if (json.is_discarded() || json.size() != 6 || json["message"] != verdict.message ||
      json["min_supported"] != doc->min_supported) {
    __builtin_trap();
  }
  return 0;
}
