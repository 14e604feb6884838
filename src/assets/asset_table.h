// The pages compiled into the program, and the rule by which a request under the shell's own
// origin finds the page it is answered with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::assets {

struct AssetTable;  // the compiled-in record: the asset map and the two policy hash lists

// The table built from static/ and the published page libraries.
const AssetTable& embedded_table();

// The decompressed bytes of `key`, or none when no such key exists.
std::optional<std::string> get(const AssetTable&, std::string_view key);

// Every key with its decompressed bytes, in the table's slot order.
void for_each(const AssetTable&,
              const std::function<void(std::string_view key, const std::string& bytes)>&);

// The policy hashes of a page: the global list followed by the page's own list.
std::vector<std::string> policy_hashes(const AssetTable&, std::string_view page_key);

struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string content_type;
};

// The entry a request is answered with: `request_path` is the path of the request as sent (a query
// and a fragment may follow; they are dropped). Unknown paths get the main page; none only when
// even the main page is missing.
std::optional<ServedAsset> serve(const AssetTable&, std::string_view request_path);

// True when the response carries the Content-Security-Policy header: the served key is a page.
bool wants_csp(const ServedAsset&);

}  // namespace vz::assets
