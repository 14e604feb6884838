// The shell's heartbeat file: rewritten every 3 s so that the backend can tell the shell is alive,
// and replaced by a close marker at a normal close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "util/result.h"

namespace vz::sidecar {

struct BackendState;

struct HeartbeatHandle {
  std::filesystem::path path;
  // Set once by `stop_heartbeat`, never reset; the heartbeat thread holds its own share.
  std::shared_ptr<std::atomic<bool>> stop;
  // The heartbeat thread, held by the handle in `BackendState` (other handles hold none):
  // `stop_heartbeat` joins it, and so does dropping the handle.
  std::jthread thread{};
};

inline constexpr std::chrono::milliseconds kHeartbeatInterval{3000};
// The longest the heartbeat thread waits at a time: after a suspend, the tick that fell due while
// the system slept comes at most this late.
inline constexpr std::chrono::milliseconds kHeartbeatResumeCheck{1000};

// The time the heartbeat's rhythm is kept on: one that counts a suspend (the system's boot clock),
// so that a tick is due at once when the system wakes after its time.
using HeartbeatClock = std::function<std::chrono::nanoseconds()>;

// "<unix ms> <pid>", with 0 for a time before the epoch (a negative number). Decimal ASCII, no
// line end.
std::string heartbeat_content(std::int64_t unix_ms_or_negative, std::uint32_t pid);
// Milliseconds since the epoch of `t`, negative before the epoch.
std::int64_t unix_millis(std::chrono::system_clock::time_point t);
// The sub-second part of `t` since the epoch in nanoseconds, 0 for a time before the epoch.
std::uint32_t subsec_nanos(std::chrono::system_clock::time_point t);
// "heartbeat-<pid>-<nanos>.hb"
std::string heartbeat_file_name(std::uint32_t pid, std::uint32_t nanos);
// The shell's process id as a heartbeat file's name holds it, or as its content does; absent for
// anything of another form.
std::optional<std::uint32_t> heartbeat_file_pid(std::string_view file_name);
std::optional<std::uint32_t> heartbeat_content_pid(std::string_view content);
// The heartbeat file's siblings: the same name with ".tmp" or ".closed" in place of ".hb".
std::filesystem::path heartbeat_temp_path(const std::filesystem::path& heartbeat);
std::filesystem::path close_marker_path(const std::filesystem::path& heartbeat);

// Rewrites the heartbeat file with the current time through its temporary sibling; when that
// fails, creates the folder and writes the file directly. The error is that of the first road.
util::Status touch_heartbeat(const std::filesystem::path& path);

// Body of the heartbeat thread: touches the file every `interval` until `stop` is seen, the first
// time one interval after the start. Never throws; failures are logged and retried at the next
// tick.
void heartbeat_loop(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> stop);
void heartbeat_loop(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> stop,
                    std::chrono::milliseconds interval);
// The same, also ending (without a touch) as soon as `token` asks it to, in the middle of a pause.
void heartbeat_loop(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> stop,
                    std::chrono::milliseconds interval, std::stop_token token);
// The same with the rhythm kept on `clock` in place of the system's boot clock.
void heartbeat_loop(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> stop,
                    std::chrono::milliseconds interval, std::stop_token token,
                    const HeartbeatClock& clock);

// Takes the handle out of `state`, tells the thread to stop and waits for it (a touch under way
// finishes first), writes the close marker and removes the heartbeat file. Does nothing without a
// handle or when the heartbeat lock is poisoned.
void stop_heartbeat(BackendState& state);

}  // namespace vz::sidecar
