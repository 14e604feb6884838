// Starting a program shipped beside the shell, with its output and its end reported as events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace vz::platform {

// The longest line the launcher passes on: a longer one is cut into pieces of this length, each
// passed on as a line of its own.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// What the channel holds at most of the child's output before the launcher stops reading the
// child's pipes (the child then waits in its writes): line bytes plus a small charge per line.
inline constexpr std::size_t kEventQueueBytes = 1024 * 1024;

// One line of the child's standard output or standard error, as bytes, without its line end.
struct StdoutLine {
  std::string bytes;
};
struct StderrLine {
  std::string bytes;
};
// The launcher lost track of the child (for example its output could not be read).
struct ChildError {
  std::string text;
};
// The child has ended. Its output has been delivered before this event: all it wrote, and what
// others that share its pipes had written by then (what they write later is not read).
struct Terminated {
  std::optional<std::int32_t> code;    // exit status of a normal exit
  std::optional<std::int32_t> signal;  // the signal that ended it
};
using ChildEvent = std::variant<StdoutLine, StderrLine, ChildError, Terminated>;

// A many-writer, one-reader queue of child events that can be closed. The launcher's threads
// write; the supervisor's watcher reads. Public so that tests can feed a watcher by hand.
//
// Output lines are bounded: a push of a line waits while `capacity` bytes of lines are queued (one
// line always fits an empty queue), so a reader that falls behind slows the child instead of
// growing the shell. An error or the end never waits.
class ChildEvents {
 public:
  explicit ChildEvents(std::size_t capacity = kEventQueueBytes) : capacity_(capacity) {}
  void push(ChildEvent e);
  // After close, recv drains what is queued and then answers nullopt; later pushes are dropped,
  // and a push that waits for room gives up.
  void close();
  // Blocks until an event is there or the channel is closed and empty.
  std::optional<ChildEvent> recv();
  std::size_t pending() const;
  // What the queued lines weigh against the capacity.
  std::size_t queued_bytes() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;    // an event is there, or closed
  std::condition_variable room_;  // lines were taken out, or closed
  std::deque<ChildEvent> queue_;
  std::size_t capacity_;
  std::size_t queued_ = 0;
  bool closed_ = false;
};

// A claim on the child's id. While one is held, a child that ends is not reaped, so its id stays
// its own (a zombie's) and cannot be given to another program. `pid()` is 0 when the child had
// already been reaped (its id may belong to anyone by now) or the handle cannot tell its id.
class PidHold {
 public:
  PidHold() = default;
  PidHold(std::uint32_t pid, std::function<void()> release)
      : pid_(pid), release_(std::move(release)) {}
  PidHold(PidHold&& o) noexcept
      : pid_(std::exchange(o.pid_, 0)), release_(std::exchange(o.release_, nullptr)) {}
  PidHold& operator=(PidHold&&) = delete;
  PidHold(const PidHold&) = delete;
  PidHold& operator=(const PidHold&) = delete;
  ~PidHold() {
    if (release_) release_();
  }
  std::uint32_t pid() const { return pid_; }

 private:
  std::uint32_t pid_ = 0;
  std::function<void()> release_;
};

// The running child. Dropping the handle leaves the child running.
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  // The id the child was started with; 0 when the handle cannot tell. Only for looking: signal
  // it only under a `hold_pid`.
  virtual std::uint32_t pid() const = 0;
  // Keeps the child unreaped while the hold lives: the one safe way to signal its id or a tree
  // rooted there.
  virtual PidHold hold_pid() = 0;
  // Forces the child to end (when it has not ended yet) and waits until it is reaped. No hold of
  // the caller's may be alive.
  virtual util::Status kill() = 0;
};

struct Command {
  std::filesystem::path program;
  // Added to the shell's own environment in this order; a name given here replaces the
  // shell's value of that name.
  std::vector<std::pair<std::string, std::string>> env;
};

struct Spawned {
  std::shared_ptr<ChildEvents> events;
  std::unique_ptr<ChildHandle> child;
};

class ChildLauncher {
 public:
  virtual ~ChildLauncher() = default;
  // The program `name` in `folder`, or beside the shell's own executable when `folder` is empty.
  virtual util::Result<std::filesystem::path> resolve(std::string_view name,
                                                      const std::filesystem::path& folder) = 0;
  // Starts the program with no arguments, standard input from /dev/null, in the shell's working
  // folder.
  virtual util::Result<Spawned> spawn(const Command& cmd) = 0;
};

std::unique_ptr<ChildLauncher> system_child_launcher();

}  // namespace vz::platform
