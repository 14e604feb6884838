// The backend's HTTP interface as far as the shell's pages need it here: the health answer, the
// usage events, and CORS for the shell's own origin.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/identity.h"

namespace httplib {
class Server;
}

namespace backend {

inline constexpr std::string_view kShellOrigin = vz::util::kOrigin;

// Installs the routes and the request log (one line per request on standard output). Usage events
// are appended, one JSON line each, to "metrics-events.log" in `data_dir`.
void install_routes(httplib::Server& server, const std::filesystem::path& data_dir);

}  // namespace backend
