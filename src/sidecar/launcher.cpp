#include "sidecar/launcher.h"

#include <atomic>
#include <charconv>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/loopback_tcp.h"
#include "platform/paths.h"
#include "sidecar/health_probe.h"
#include "sidecar/output_relay.h"
#include "sidecar/process_tree.h"
#include "util/log.h"
#include "util/text.h"

namespace vz::sidecar {

namespace {

std::string path_text(const std::filesystem::path& p) {
  return util::utf8_lossy(p.native());
}

// The local application-data folder of this platform: LOCALAPPDATA when set (even empty), else
// the XDG data folder.
std::filesystem::path local_app_data() {
  if (auto v = platform::env_var("LOCALAPPDATA")) return *v;
  if (auto xdg = platform::env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return *xdg;
  }
  return platform::env_var("HOME").value_or("") + "/.local/share";
}

// The health loop of one attempt; the child stays with the caller either way.
util::Status wait_until_healthy(int n, std::uint16_t port, std::chrono::milliseconds limit,
                                const std::atomic<bool>& exited) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string prefix = "attempt " + std::to_string(n) + ": ";
  for (;;) {
    if (exited.load()) return util::err(prefix + "backend exited before health check succeeded");
    if (std::chrono::steady_clock::now() > deadline) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return util::err(prefix + "backend health check timed out after " + std::to_string(secs) +
                       "s (port " + std::to_string(port) + ")");
    }
    if (probe_health(port, deadline)) return {};
    std::this_thread::sleep_for(kProbePause);
  }
}

}  // namespace

std::filesystem::path backend_data_dir() {
  if (auto v = platform::env_var("VORNADELL_DATA_DIR"); v && !util::trim_unicode_ws(*v).empty()) {
    return *v;
  }
  return local_app_data() / "vornadell0x01";
}

std::optional<std::uint32_t> parse_server_lock(std::string_view text) {
  std::string_view digits = util::trim_unicode_ws(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t pid = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

bool is_backend_executable(const std::filesystem::path& exe) {
  const std::string file = exe.filename().native();
  std::string_view name = file;
  if (name.empty() || !util::is_valid_utf8(name)) return false;
  if (name.ends_with(".exe")) name.remove_suffix(4);
  return util::iequals_ascii(name, kBackendProgram);
}

std::optional<std::uint32_t> registered_backend(platform::ProcessTable& table,
                                                const std::filesystem::path& data_dir) {
  const auto text = platform::read_regular_file(data_dir / "server.lock", kServerLockMaxBytes);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  const auto pid = parse_server_lock(*text);
  if (!pid || !table.snapshot().contains(*pid)) return std::nullopt;
  const auto exe = table.executable(*pid);
  if (!exe || !is_backend_executable(*exe)) return std::nullopt;
  return pid;
}

void remove_stale_backend(platform::ProcessTable& table, const std::filesystem::path& data_dir) {
  // A folder, a FIFO or a device of that name, or a file far larger than a process id with white
  // space around it, is an unreadable lock like any other.
  const auto text = platform::read_regular_file(data_dir / "server.lock", kServerLockMaxBytes);
  if (!text || !util::is_valid_utf8(*text)) return;
  const auto pid = parse_server_lock(*text);
  if (!pid) return;
  if (!table.snapshot().contains(*pid)) return;
  const auto exe = table.executable(*pid);
  if (exe && is_backend_executable(*exe)) {
    util::log_out("sidecar",
                  "killing stale backend pid " + std::to_string(*pid) + " (lock-registered kin)");
    (void)table.force_kill(*pid);
  } else {
    util::log_out("sidecar", "lock-registered pid " + std::to_string(*pid) +
                                 " is not our backend, leaving it alone");
  }
}

namespace {

// "vovezaraza-run" in the shared temporary folder only when it is ours alone; else a private folder
// beside it. Another user who was first at the name could otherwise read, replace or remove the
// heartbeat, or write the close marker.
std::filesystem::path temp_heartbeat_folder() {
  const auto tmp = platform::temp_dir();
  if (auto dir = platform::private_dir_in(tmp, "vovezaraza-run")) return *dir;
  if (auto dir = platform::make_private_temp_dir(tmp, "vovezaraza-run-")) return *dir;
  util::log_err("heartbeat", "no private folder can be made in " + path_text(tmp));
  return tmp / "vovezaraza-run";
}

}  // namespace

HeartbeatHandle start_heartbeat(const util::Result<std::filesystem::path>& app_data_dir,
                                BackendState* state) {
  std::filesystem::path folder;
  if (app_data_dir) {
    folder = *app_data_dir / "run";
  } else {
    util::log_err("heartbeat", "app_data_dir unavailable (" + app_data_dir.error() +
                                   "), falling back to temp dir");
    folder = temp_heartbeat_folder();
  }
  const auto now = std::chrono::system_clock::now();
  HeartbeatHandle handle{
      folder / heartbeat_file_name(platform::current_process_id(), subsec_nanos(now)),
      std::make_shared<std::atomic<bool>>(false)};
  if (auto st = touch_heartbeat(handle.path); !st) {
    util::log_err("heartbeat", "initial touch failed: " + st.error());
  }
  std::jthread thread;
  try {
    thread = std::jthread([path = handle.path, stop = handle.stop](std::stop_token token) {
      heartbeat_loop(path, stop, kHeartbeatInterval, std::move(token));
    });
  } catch (const std::system_error& e) {
    util::log_err("heartbeat", std::string("failed to start the heartbeat thread: ") + e.what());
  }
  if (state) {
    auto guard = state->heartbeat.lock();
    if (!guard.poisoned()) *guard = HeartbeatHandle{handle.path, handle.stop, std::move(thread)};
  }
  // Not stored, so nothing can stop it: it beats until the process ends.
  if (thread.joinable()) thread.detach();
  util::log_out("heartbeat", "shell heartbeat started at " + path_text(handle.path));
  return handle;
}

namespace {

// One start attempt: the started backend, or the attempt's error (with its "attempt n: " prefix).
util::Result<Started> run_attempt(const LaunchEnv& env, const HeartbeatHandle& heartbeat, int n,
                                  const std::string& prefix) {
  const auto port = platform::free_loopback_port();
  if (!port) return util::err(prefix + "failed to bind to a free port: " + port.error());
  std::string address = "http://127.0.0.1:" + std::to_string(*port);
  util::log_out("sidecar", "starting backend attempt " + std::to_string(n) + " on port " +
                               std::to_string(*port));
  // One flag per attempt: the watcher of an earlier backend cannot fail a later attempt.
  auto exited = std::make_shared<std::atomic<bool>>(false);
  util::log_out("sidecar", "launching production backend sidecar");

  auto program = env.launcher.resolve(env.program_name, env.program_dir);
  if (!program) return util::err(prefix + "failed to resolve sidecar: " + program.error());
  platform::Command cmd{*program,
                        {{"PORT", std::to_string(*port)},
                         {"VOVEZARAZA_SHELL_MODE", "1"},
                         {"VOVEZARAZA_HEARTBEAT", path_text(heartbeat.path)},
                         {"PYTHONUTF8", "1"}}};
  auto spawned = env.launcher.spawn(cmd);
  if (!spawned) return util::err(prefix + "failed to spawn sidecar backend: " + spawned.error());
  // From here on the backend runs: whatever fails, its tree is ended before the next attempt.
  try {
    auto events = spawned->events;
    (void)env.runtime.spawn([events, exited]() -> util::Status {
      watch_backend_events(events, exited);
      return {};
    });

    const std::chrono::milliseconds limit =
        n == 1 ? env.first_health_deadline : env.later_health_deadline;
    auto healthy = wait_until_healthy(n, *port, limit, *exited);
    if (healthy) {
      util::log_out("sidecar", "backend ready at " + address);
      return Started{std::move(address), std::move(spawned->child)};
    }
    kill_backend_child(env.processes, std::move(spawned->child));
    return util::err(healthy.error());
  } catch (...) {
    kill_backend_child(env.processes, std::move(spawned->child));
    throw;
  }
}

// An exception inside an attempt (none is expected) fails that attempt like any other failure.
util::Result<Started> start_attempt(const LaunchEnv& env, const HeartbeatHandle& heartbeat, int n) {
  const std::string prefix = "attempt " + std::to_string(n) + ": ";
  try {
    return run_attempt(env, heartbeat, n, prefix);
  } catch (const std::exception& e) {
    return util::err(prefix + e.what());
  }
}

}  // namespace

util::Result<Started> spawn_backend(const LaunchEnv& env) {
  // Nothing about the lock may stop the start.
  try {
    remove_stale_backend(env.processes, backend_data_dir());
  } catch (const std::exception&) {
  }
  const HeartbeatHandle heartbeat = start_heartbeat(env.app_data_dir, env.state);

  std::string last_error;
  for (int n = 1; n <= kStartAttempts; ++n) {
    auto attempt = start_attempt(env, heartbeat, n);
    if (attempt) return attempt;
    last_error = attempt.error();
  }
  return util::err("failed to start backend after " + std::to_string(kStartAttempts) +
                   " attempts. " + last_error);
}

}  // namespace vz::sidecar
