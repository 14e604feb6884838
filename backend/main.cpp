// vovezaraza-server (stand-in): serves the backend's health and usage-event interface on
// 127.0.0.1:PORT, records its process id in server.lock of its data folder, and ends itself when
// the shell that started it is gone.
#include <httplib.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/paths.h"
#include "platform/process_table.h"
#include "routes.h"
#include "shell_watch.h"
#include "sidecar/launcher.h"

namespace {

void say(const std::string& line) {
  std::printf("[vovezaraza-server] %s\n", line.c_str());
  std::fflush(stdout);
}

void complain(const std::string& line) {
  std::fprintf(stderr, "[vovezaraza-server] %s\n", line.c_str());
  std::fflush(stderr);
}

// Parses the whole text as a decimal T with std::from_chars; empty text, a trailing character or a
// value out of T's range gives nullopt, so "8720x" or "70000" as a std::uint16_t is refused.
template <class T>
std::optional<T> number(const std::string& text) {
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

int main() {
  int port = 8720;
  if (auto text = vz::platform::env_var("PORT")) {
    const auto p = number<std::uint16_t>(*text);
    // Port 0 is refused as well, and a bad PORT ends with status 2, apart from the 1 of a failed
    // listen.
    if (!p || *p == 0) {
      complain("PORT is not a port number: " + *text);
      return 2;
    }
    port = *p;
  }
  std::chrono::milliseconds stale_after = backend::kDefaultStaleAfter;
  if (auto text = vz::platform::env_var("VOVEZARAZA_HEARTBEAT_STALE_MS")) {
    // Unlike PORT, a stale time that does not parse or is not above zero is passed over quietly
    // and the default stays.
    if (auto ms = number<std::int64_t>(*text); ms && *ms > 0) {
      stale_after = std::chrono::milliseconds(*ms);
    }
  }

  const auto data_dir = vz::sidecar::backend_data_dir();
  std::error_code ec;
  // The error is kept in ec and not checked here; if the folder is missing, the lock write below
  // reports it.
  std::filesystem::create_directories(data_dir, ec);

  httplib::Server server;
  backend::install_routes(server, data_dir);
  // The port is held before server.lock is written, so the lock names only a process that is
  // listening.
  if (!server.bind_to_port("127.0.0.1", port)) {
    complain("cannot listen on 127.0.0.1:" + std::to_string(port));
    return 1;
  }
  {
    // Truncating replaces any id an earlier run left in the file.
    std::ofstream lock(data_dir / "server.lock", std::ios::trunc | std::ios::binary);
    lock << vz::platform::current_process_id();
    if (!lock.flush()) complain("cannot write " + (data_dir / "server.lock").string());
  }
  say("listening on http://127.0.0.1:" + std::to_string(port));

  std::unique_ptr<backend::ShellWatch> watch;
  // With no heartbeat named, nothing ends the server from here.
  if (auto hb = vz::platform::env_var("VOVEZARAZA_HEARTBEAT"); hb && !hb->empty()) {
    watch = std::make_unique<backend::ShellWatch>(
        *hb, stale_after, [](const std::string& why) { say(why + ", stopping"); },
        [&server] { server.stop(); });
  }
  // The watch already exists at this point and calls server.stop at every tick once the shell is
  // gone, so a stop it made before this call still ends the listen.
  const bool served = server.listen_after_bind();
  // Joins the watch thread while server, which its stop callback holds by reference, is still
  // alive.
  watch.reset();
  say("stopped");
  return served ? 0 : 1;
}
