// Decoding of a command's JSON arguments, with the reply texts the pages see when an argument is
// missing or ill-typed. Arguments are decoded one by one in the command table's order, so the first
// bad one decides the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace vz::app {

// A text argument.
util::Result<std::string> arg_text(const nlohmann::json& args, std::string_view command,
                                   std::string_view key);
// An array of integers 0 to 255.
util::Result<std::vector<std::uint8_t>> arg_bytes(const nlohmann::json& args,
                                                  std::string_view command, std::string_view key);
// An optional boolean: absent or null is "not given".
util::Result<std::optional<bool>> arg_optional_bool(const nlohmann::json& args,
                                                    std::string_view command, std::string_view key);

// "invalid args `key` for command `command`: description"
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view description);

}  // namespace vz::app
