// The system's process table as the backend supervisor needs it: a snapshot of the live processes
// with their parents, the executable of one process, and the two ways to end a process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vz::platform {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;  // absent for processes the kernel started itself
};

// The processes that were alive when it was taken; zombies count as dead and are left out.
struct ProcessSnapshot {
  std::vector<ProcessInfo> processes;
  const ProcessInfo* find(std::uint32_t pid) const;
  bool contains(std::uint32_t pid) const { return find(pid) != nullptr; }
};

enum class TerminateOutcome {
  requested,      // the terminate signal was sent
  not_supported,  // this platform has no terminate signal: the caller forces instead
  failed,         // the process is gone or may not be signalled
};

// Kept behind an interface so that the supervisor's walk can be watched or scripted in tests
// while the real table does the work.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual ProcessSnapshot snapshot() = 0;
  // The executable path of a live process; absent when the system does not tell it. For a program
  // file deleted or replaced since the start, the path it had (without the system's marker).
  virtual std::optional<std::filesystem::path> executable(std::uint32_t pid) = 0;
  virtual TerminateOutcome terminate(std::uint32_t pid) = 0;
  // Ends the process without giving it a chance to clean up. Does not wait for it to disappear.
  virtual util::Status force_kill(std::uint32_t pid) = 0;
};

// The id of the shell's own process, and the user it runs as.
std::uint32_t current_process_id();
std::uint32_t current_user_id();

// What tells one process apart from a later one that is given the same id: its start time, and
// the user it runs as.
struct ProcessIdentity {
  std::uint64_t start_time = 0;  // in clock ticks since the boot
  std::uint32_t uid = 0;
  bool stopped = false;  // stopped by a signal or a tracer: it runs on once continued
};
// The identity of the live process `pid`; absent when none (or only a zombie) has that id.
std::optional<ProcessIdentity> process_identity(std::uint32_t pid);

// The table of this system (/proc; SIGTERM and SIGKILL).
std::unique_ptr<ProcessTable> system_process_table();

// One line of /proc/PID/stat. The command name in parentheses may itself hold blanks and
// parentheses, so the fields are read after the last ')'.
struct ProcStat {
  char state = '?';
  std::uint32_t parent = 0;                 // 0: no parent
  std::optional<std::uint64_t> start_time;  // the 22nd field, when the line reaches it
};
std::optional<ProcStat> parse_proc_stat(std::string_view line);

}  // namespace vz::platform
