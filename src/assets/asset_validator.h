// The validator of a served page or asset: an entity tag of its bytes, and whether a request's
// If-None-Match names it. A web view that gets "not modified" for what it holds keeps the object
// it made of it; without a validator it refetches every asset at each reload and builds each anew
// (a web font's decoded face among them, which this WebKit keeps for every load).
#pragma once

#include <string>
#include <string_view>

namespace vz::assets {

// A strong entity tag of `bytes`: the 64-bit FNV-1a digest in hex, quoted.
std::string entity_tag(std::string_view bytes);

// True when the If-None-Match header value `header` names `tag`: "*", or a comma-separated list in
// which one entry, weak ("W/") or not, equals it (the weak comparison a GET revalidation uses).
bool none_match_names(std::string_view header, std::string_view tag);

}  // namespace vz::assets
