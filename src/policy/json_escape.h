// The one JSON string writer of the policy records.
#pragma once

#include <string>
#include <string_view>

namespace vz::policy {

// Appends `text` as a JSON string, quotes included: '"' and '\' escaped with a backslash, \b \f \n
// \r \t, other bytes below 0x20 as \u00xx (lower-case hex); every other byte, "/" and non-ASCII
// UTF-8 included, is written unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vz::policy
