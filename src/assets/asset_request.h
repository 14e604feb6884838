// Steps of the request rule that need no table, apart so they can be checked on their own.
#pragma once

#include <string>
#include <string_view>

namespace vz::assets {

// The first key a request path is tried as: the path without query and fragment, one trailing "/"
// removed, percent escapes decoded (ill-formed UTF-8 becoming U+FFFD), "index.html" for an empty
// path, and "/" followed by the path without its leading "/".
std::string request_key(std::string_view request_path);

}  // namespace vz::assets
