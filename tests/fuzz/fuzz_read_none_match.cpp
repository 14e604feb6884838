// Input: an If-None-Match header value. Whatever it holds, reading it ends; and a list that names
// a tag, in any place and with blanks or the weak mark around it, is taken as naming it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "assets/asset_validator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(bytes), size);
  const std::string tag = vz::assets::entity_tag(header);
  (void)vz::assets::none_match_names(header, tag);
  if (!vz::assets::none_match_names(std::string(header) + ", W/" + tag + " ", tag))
    __builtin_trap();
  if (!vz::assets::none_match_names(" " + tag + "\t," + std::string(header), tag)) __builtin_trap();
  return 0;
}
