#include "sidecar/heartbeat.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/boot_clock.h"
#include "platform/paths.h"
#include "platform/posix/fd.h"
#include "platform/process_table.h"
#include "sidecar/backend_state.h"
#include "util/log.h"

namespace vz::sidecar {

namespace {

std::string describe(std::error_code ec) {
  return platform::os_error(ec.value());
}

std::filesystem::path sibling(const std::filesystem::path& heartbeat, const char* ext) {
  auto p = heartbeat;
  p.replace_extension(ext);
  return p;
}

// The heartbeat's names are known to the backend, so anything may stand at them: every write here
// goes through write_regular_file, which never waits on a FIFO or a device, never follows a link
// and writes only a regular file of ours.
util::Status replace_through_temp(const std::filesystem::path& path,
                                  const std::filesystem::path& tmp, std::string_view content) {
  // The temporary is made anew each time: whatever stands at its name (a link another user
  // planted, a file left by a stop in the middle) is removed, never written through.
  std::error_code ignored;
  std::filesystem::remove(tmp, ignored);
  if (auto st = platform::write_regular_file(tmp, content, platform::Existing::Refuse); !st) {
    return st;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return util::err(describe(ec));
  return {};
}

}  // namespace

std::string heartbeat_content(std::int64_t unix_ms_or_negative, std::uint32_t pid) {
  const std::int64_t ms = unix_ms_or_negative < 0 ? 0 : unix_ms_or_negative;
  return std::to_string(ms) + " " + std::to_string(pid);
}

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::uint32_t subsec_nanos(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return 0;
  return static_cast<std::uint32_t>(ns % 1'000'000'000);
}

std::string heartbeat_file_name(std::uint32_t pid, std::uint32_t nanos) {
  return "heartbeat-" + std::to_string(pid) + "-" + std::to_string(nanos) + ".hb";
}

namespace {

// A decimal number without sign or leading zeros that fits the type, and nothing else.
template <class T = std::uint32_t>
std::optional<T> decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  T v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint32_t> heartbeat_file_pid(std::string_view name) {
  constexpr std::string_view kPrefix = "heartbeat-", kSuffix = ".hb";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || !decimal(name.substr(dash + 1))) return std::nullopt;
  return decimal(name.substr(0, dash));
}

std::optional<std::uint32_t> heartbeat_content_pid(std::string_view content) {
  const auto blank = content.find(' ');
  if (blank == std::string_view::npos || !decimal<std::uint64_t>(content.substr(0, blank))) {
    return std::nullopt;
  }
  return decimal(content.substr(blank + 1));
}

std::filesystem::path heartbeat_temp_path(const std::filesystem::path& heartbeat) {
  return sibling(heartbeat, ".tmp");
}

std::filesystem::path close_marker_path(const std::filesystem::path& heartbeat) {
  return sibling(heartbeat, ".closed");
}

util::Status touch_heartbeat(const std::filesystem::path& path) {
  const std::string content = heartbeat_content(unix_millis(std::chrono::system_clock::now()),
                                                platform::current_process_id());
  const auto tmp = heartbeat_temp_path(path);
  auto first = replace_through_temp(path, tmp, content);
  if (first) return first;
  // The road for a missing folder (a fresh installation, or a folder deleted meanwhile) and for
  // a temporary file that cannot be written.
  std::error_code ignored;
  std::filesystem::remove(tmp, ignored);
  (void)platform::make_private_dirs(path.parent_path());
  if (platform::write_regular_file(path, content)) return {};
  return first;
}

void heartbeat_loop(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> stop) {
  heartbeat_loop(std::move(path), std::move(stop), kHeartbeatInterval);
}

void heartbeat_loop(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> stop,
                    std::chrono::milliseconds interval) {
  heartbeat_loop(std::move(path), std::move(stop), interval, std::stop_token());
}

void heartbeat_loop(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> stop,
                    std::chrono::milliseconds interval, std::stop_token token) {
  heartbeat_loop(std::move(path), std::move(stop), interval, std::move(token),
                 [] { return platform::BootClock::now().time_since_epoch(); });
}

void heartbeat_loop(std::filesystem::path path, std::shared_ptr<std::atomic<bool>> stop,
                    std::chrono::milliseconds interval, std::stop_token token,
                    const HeartbeatClock& clock) {
  std::mutex m;
  std::condition_variable_any pause;  // only the token wakes it
  for (;;) {
    // The waits run on the steady clock, which a suspend stops; the tick is due by the clock that
    // counts the suspend, looked at least once a second.
    const auto due = clock() + interval;
    for (auto left = due - clock(); left > std::chrono::nanoseconds::zero(); left = due - clock()) {
      std::unique_lock lock(m);
      pause.wait_for(lock, token, std::min<std::chrono::nanoseconds>(left, kHeartbeatResumeCheck),
                     [] { return false; });
      if (stop->load() || token.stop_requested()) return;
    }
    if (stop->load() || token.stop_requested()) return;
    try {
      if (auto st = touch_heartbeat(path); !st) {
        util::log_err("heartbeat", "touch failed (retry next tick): " + st.error());
      }
    } catch (...) {
      util::log_err("heartbeat", "touch panicked (continuing)");
    }
  }
}

void stop_heartbeat(BackendState& state) {
  auto guard = state.heartbeat.lock();
  if (guard.poisoned()) return;
  std::optional<HeartbeatHandle> handle = std::exchange(*guard, std::nullopt);
  if (!handle) return;
  handle->stop->store(true);
  // A touch that is under way finishes before the marker and the removal, so it cannot put the
  // heartbeat file back beside the marker.
  if (handle->thread.joinable()) {
    handle->thread.request_stop();
    handle->thread.join();
  }
  if (auto st = platform::write_regular_file(close_marker_path(handle->path), "normal_close");
      !st) {
    util::log_err("heartbeat", "close marker failed (ignored): " + st.error());
  }
  std::error_code ec;
  std::filesystem::remove(handle->path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    util::log_err("heartbeat", "remove failed (ignored): " + describe(ec));
  }
}

}  // namespace vz::sidecar
