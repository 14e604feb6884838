// The Content-Type a served entry is answered with.
#pragma once

#include <string>
#include <string_view>

namespace vz::assets {

// By the key's extension (any case); text types carry "charset=utf-8", without which the web view
// reads Chinese text as windows-1252. A key without an extension is typed by the leading bytes of
// the few binary formats the pages use; never as HTML, since only ".html" keys get the policy
// header.
std::string content_type(std::string_view key, std::string_view bytes);

}  // namespace vz::assets
