/*
 * Decodes single command arguments from a JSON object. Every refusal is worded through
 * invalid_args_text as "invalid args `key` for command `command`: …", followed by a description of
 * the offending value in the JSON reader's terms. Each decoder returns on the first problem it
 * meets and hands back nothing partial.
 */
#include "main/command_args.h"

namespace vz::app {
namespace {

// How the JSON reader names a value it did not expect.
std::string describe(const nlohmann::json& v) {
  // The text follows the value's kind. For example, 3.5 gives "floating point `3.5`", and "x"
  // gives "string "x"" because dump keeps the quotes.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "a value";
  }
}

// Arguments that are not an object (an array, null) count as having no keys, so every required key
// is then reported missing.
const nlohmann::json* find(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// The description repeats the command and key inside the common prefix.
util::Err missing(std::string_view command, std::string_view key) {
  return util::err(invalid_args_text(
      command, key,
      "command " + std::string(command) + " missing required key " + std::string(key)));
}

util::Err wrong_type(std::string_view command, std::string_view key, const nlohmann::json& v,
                     std::string_view expected) {
  return util::err(invalid_args_text(
      command, key, "invalid type: " + describe(v) + ", expected " + std::string(expected)));
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view description) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(description);
}

util::Result<std::string> arg_text(const nlohmann::json& args, std::string_view command,
                                   std::string_view key) {
  const auto* v = find(args, key);
  if (!v) return missing(command, key);
  if (!v->is_string()) return wrong_type(command, key, *v, "a string");
  return v->get<std::string>();
}

util::Result<std::vector<std::uint8_t>> arg_bytes(const nlohmann::json& args,
                                                  std::string_view command, std::string_view key) {
  const auto* v = find(args, key);
  if (!v) return missing(command, key);
  // A string of bytes is refused here. Only a JSON array is accepted.
  if (!v->is_array()) return wrong_type(command, key, *v, "a sequence");
  std::vector<std::uint8_t> out;
  // Reserving here is only a size hint. A bad element still aborts the whole decode.
  out.reserve(v->size());
  for (const auto& item : *v) {
    // Integers come in signed or unsigned form. A float such as 1.0 is neither and falls to the
    // type error naming u8.
    if (item.is_number_unsigned() || item.is_number_integer()) {
      // For example, -1 is signed and negative, so it is refused. 256 is above 255 and is refused.
      // 255 becomes the single byte 0xFF.
      const bool negative = item.is_number_integer() && item.get<std::int64_t>() < 0;
      if (negative || item.get<std::uint64_t>() > 255) {
        return util::err(
            invalid_args_text(command, key, "invalid value: " + describe(item) + ", expected u8"));
      }
      // The range check above makes this narrowing lossless.
      out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    } else {
      return wrong_type(command, key, item, "u8");
    }
  }
  // An empty array gives an empty vector, not an error.
  return out;
}

util::Result<std::optional<bool>> arg_optional_bool(const nlohmann::json& args,
                                                    std::string_view command,
                                                    std::string_view key) {
  const auto* v = find(args, key);
  // Null counts as not given, just like an absent key, so it never reaches the type check.
  if (!v || v->is_null()) return std::optional<bool>();
  // Strings such as "true" and numbers such as 1 are refused, not converted.
  if (!v->is_boolean()) return wrong_type(command, key, *v, "a boolean");
  return std::optional<bool>(v->get<bool>());
}

}  // namespace vz::app
