// Starting a program shipped beside the shell, with its output and its end reported as events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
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
// The child has ended and all its output has been delivered before this event.
struct Terminated {
  std::optional<std::int32_t> code;    // exit status of a normal exit
  std::optional<std::int32_t> signal;  // the signal that ended it
};
using ChildEvent = std::variant<StdoutLine, StderrLine, ChildError, Terminated>;

// A many-writer, one-reader queue of child events that can be closed. The launcher's threads
// write; the supervisor's watcher reads. Public so that tests can feed a watcher by hand.
class ChildEvents {
 public:
  void push(ChildEvent e);
  // After close, recv drains what is queued and then answers nullopt.
  void close();
  // Blocks until an event is there or the channel is closed and empty.
  std::optional<ChildEvent> recv();
  std::size_t pending() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<ChildEvent> queue_;
  bool closed_ = false;
};

// The running child. Dropping the handle leaves the child running.
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  // 0 when the handle cannot tell.
  virtual std::uint32_t pid() const = 0;
  // Forces the child to end (when it has not ended yet) and waits until it is reaped.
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
