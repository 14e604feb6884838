#include "shell_watch.h"

#include <algorithm>
#include <system_error>

#include "platform/paths.h"
#include "sidecar/heartbeat.h"

namespace backend {

namespace {

constexpr std::size_t kMaxHeartbeat = 4096;  // "<ms> <pid>" is some 25 bytes

}  // namespace

ShellWatch::ShellWatch(std::filesystem::path heartbeat, std::chrono::milliseconds stale_after,
                       std::function<void(const std::string&)> on_gone, std::function<void()> stop)
    : heartbeat_(std::move(heartbeat)),
      stale_after_(stale_after),
      on_gone_(std::move(on_gone)),
      stop_(std::move(stop)) {
  marker_ = heartbeat_;
  marker_.replace_extension(".closed");
  // The name carries the shell's id for the whole run; the content, where the name does not.
  auto pid = vz::sidecar::heartbeat_file_pid(heartbeat_.filename().native());
  if (!pid) {
    if (auto text = vz::platform::read_regular_file(heartbeat_, kMaxHeartbeat)) {
      pid = vz::sidecar::heartbeat_content_pid(*text);
    }
  }
  // The shell started us just now, so the process of that id is the shell; a process of another
  // user never is.
  if (pid && *pid != 0) {
    auto identity = vz::platform::process_identity(*pid);
    if (identity && identity->uid != vz::platform::current_user_id()) identity.reset();
    shell_ = Shell{*pid, identity};
  }
  thread_ = std::thread([this] { run(); });
}

ShellWatch::~ShellWatch() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::optional<ShellWatch::Seen> ShellWatch::look() const {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(heartbeat_, ec);
  if (ec) return std::nullopt;
  auto content = vz::platform::read_regular_file(heartbeat_, kMaxHeartbeat);
  if (!content) return std::nullopt;
  return Seen{written, std::move(*content)};
}

bool ShellWatch::cannot_beat() const {
  if (shell_ && shell_->identity) {
    const auto now = vz::platform::process_identity(shell_->pid);
    if (now && now->stopped) return true;
  }
  return !vz::platform::may_write(heartbeat_.parent_path()) || !vz::platform::may_write(heartbeat_);
}

std::string ShellWatch::gone_reason(std::chrono::nanoseconds quiet) const {
  // Only a marker of the shell's own user ends the backend: another user who can write to the
  // folder cannot stop it.
  if (vz::platform::is_own_regular_file(marker_)) return "the shell closed normally";
  if (shell_) {
    const auto now = vz::platform::process_identity(shell_->pid);
    if (!shell_->identity || !now || now->start_time != shell_->identity->start_time ||
        now->uid != shell_->identity->uid) {
      return "the shell (pid " + std::to_string(shell_->pid) + ") is no longer running";
    }
  }
  if (quiet > stale_after_) return "the shell's heartbeat is stale";
  return {};
}

void ShellWatch::run() {
  using clock = std::chrono::steady_clock;
  const auto tick =
      std::clamp(stale_after_ / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(500));
  // Our own time awake: the steady clock, which a suspend stops, and of a longer gap between two
  // looks (this process was stopped, or starved) no more than one tick. The shell touches the
  // file before it starts us, so what we first see counts as the last sign of life.
  auto last_look = clock::now();
  std::chrono::nanoseconds quiet{0};
  std::optional<Seen> seen = look();
  std::unique_lock lock(m_);
  bool gone = false;
  while (!cv_.wait_for(lock, tick, [&] { return stopping_; })) {
    if (gone) {
      stop_();
      continue;
    }
    const auto now = clock::now();
    const auto awake = std::min<std::chrono::nanoseconds>(now - last_look, tick);
    last_look = now;
    if (auto current = look(); current && current != seen) {
      seen = std::move(current);
      quiet = {};
    } else if (!cannot_beat()) {
      quiet += awake;
    }
    const std::string reason = gone_reason(quiet);
    if (reason.empty()) continue;
    gone = true;
    on_gone_(reason);
    stop_();
  }
}

}  // namespace backend
