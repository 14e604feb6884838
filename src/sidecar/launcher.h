// Bringing the analysis backend up: its data folder and a stale backend recorded there, the
// heartbeat, and up to three start attempts on free loopback ports, each followed by the health
// probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child_launcher.h"
#include "platform/process_table.h"
#include "rt/runtime.h"
#include "sidecar/backend_state.h"
#include "sidecar/heartbeat.h"
#include "util/result.h"

namespace vz::sidecar {

inline constexpr char kBackendProgram[] = "vovezaraza-server";
inline constexpr int kStartAttempts = 3;
inline constexpr std::chrono::milliseconds kProbePause{300};
// A `server.lock` holds a process id with some white space: anything larger is not one.
inline constexpr std::size_t kServerLockMaxBytes = 64 * 1024;

// What `spawn_backend` works with. The shell passes the real platform; tests pass fixture
// programs and short deadlines.
struct LaunchEnv {
  // The application data folder of the application identifier, or why it cannot be resolved.
  util::Result<std::filesystem::path> app_data_dir;
  // The registered record, or null when none is registered.
  BackendState* state;
  platform::ChildLauncher& launcher;
  platform::ProcessTable& processes;
  rt::Runtime& runtime;
  std::string program_name = kBackendProgram;
  // Where the program is; empty: beside the shell's own executable.
  std::filesystem::path program_dir = {};
  std::chrono::milliseconds first_health_deadline{120'000};
  std::chrono::milliseconds later_health_deadline{30'000};
};

struct Started {
  std::string address;  // "http://127.0.0.1:<port>"
  std::unique_ptr<platform::ChildHandle> child;
};

// Runs once per program run on the backend start thread and blocks it until the backend is
// healthy or three attempts have failed. The error names the third attempt's failure.
util::Result<Started> spawn_backend(const LaunchEnv& env);

// The backend's data folder, where it records itself in `server.lock`: VORNADELL_DATA_DIR when it
// holds anything but white space (used unchanged), else the local application-data folder joined
// with "vornadell0x01". The folder is neither created nor passed to the backend.
std::filesystem::path backend_data_dir();

// The process id in the text of `server.lock`: white space around it, an optional "+", decimal
// digits that fit 32 bits; anything else gives nothing.
std::optional<std::uint32_t> parse_server_lock(std::string_view text);

// True when the executable's file name, with one trailing lower-case ".exe" removed, is
// "vovezaraza-server" in any ASCII case.
bool is_backend_executable(const std::filesystem::path& exe);

// Force-ends the one process recorded in `server.lock` of `data_dir` when it is a backend (not
// its descendants, without waiting); leaves any other process alone. Silent when the lock is
// unreadable, malformed or names no running process.
void remove_stale_backend(platform::ProcessTable& table, const std::filesystem::path& data_dir);

// The process recorded in `server.lock` of `data_dir` when it runs and is a backend.
std::optional<std::uint32_t> registered_backend(platform::ProcessTable& table,
                                                const std::filesystem::path& data_dir);

// Chooses the heartbeat path ("run" under the application data folder, else "vovezaraza-run"
// under the temporary folder), touches it, starts the heartbeat thread and stores the handle in
// `state` when there is one and its lock is not poisoned.
HeartbeatHandle start_heartbeat(const util::Result<std::filesystem::path>& app_data_dir,
                                BackendState* state);

}  // namespace vz::sidecar
