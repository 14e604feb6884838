/*
 * Lists the system's live processes from /proc, each with its parent id, and finds, signals or
 * kills them by id. snapshot reads the stat line of each numeric /proc entry through
 * parse_proc_stat and drops zombie and dead processes. ProcessSnapshot::find then searches that
 * list in order. terminate sends SIGTERM and force_kill sends SIGKILL, both through signal_to,
 * which refuses ids that would not name a single process.
 */
#include "platform/process_table.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace vz::platform {

const ProcessInfo* ProcessSnapshot::find(std::uint32_t pid) const {
  for (const auto& p : processes) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  // The command name in parentheses may itself contain ')', so the last one is used. For example,
  // "12 (a) b) S 1 ..." leaves " S 1 ..." here.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // " S PPID ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  ProcStat st;
  st.state = rest[1];
  rest.remove_prefix(3);
  const char* end = rest.data() + rest.size();
  auto [ptr, ec] = std::from_chars(rest.data(), end, st.parent);
  if (ec != std::errc{} || ptr == rest.data()) return std::nullopt;
  return st;
}

namespace {

bool parse_pid(std::string_view name, std::uint32_t& pid) {
  if (name.empty()) return false;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name must be digits and nonzero, so entries such as "self" are skipped.
  return ec == std::errc{} && ptr == name.data() + name.size() && pid != 0;
}

class LinuxProcessTable final : public ProcessTable {
 public:
  ProcessSnapshot snapshot() override {
    ProcessSnapshot snap;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::uint32_t pid = 0;
      if (!parse_pid(it->path().filename().native(), pid)) continue;
      // A process that ends while the folder is read simply has no stat any more.
      std::ifstream in(it->path() / "stat");
      std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto st = parse_proc_stat(line);
      // Zombie ('Z') and dead ('X') processes are left out of the snapshot.
      if (!st || st->state == 'Z' || st->state == 'X') continue;
      ProcessInfo info{pid, std::nullopt};
      // A parent id of 0 is left empty rather than stored.
      if (st->parent != 0) info.parent = st->parent;
      snap.processes.push_back(info);
    }
    return snap;
  }

  std::optional<std::filesystem::path> executable(std::uint32_t pid) override {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // A process that has ended, or whose link cannot be read, yields no path.
    if (ec || exe.empty()) return std::nullopt;
    return exe;
  }

  TerminateOutcome terminate(std::uint32_t pid) override {
    return signal_to(pid, SIGTERM) ? TerminateOutcome::requested : TerminateOutcome::failed;
  }

  util::Status force_kill(std::uint32_t pid) override {
    // The message comes from the errno left by kill, or ESRCH for a refused id.
    if (!signal_to(pid, SIGKILL)) return util::err(std::strerror(errno));
    return {};
  }

 private:
  static bool signal_to(std::uint32_t pid, int sig) {
    // Ids that do not fit a pid_t would address process groups (negative) or everything (-1).
    if (pid == 0 || pid > 0x7fffffffu) {
      errno = ESRCH;
      return false;
    }
    return ::kill(static_cast<pid_t>(pid), sig) == 0;
  }
};

}  // namespace

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::unique_ptr<ProcessTable> system_process_table() {
  return std::make_unique<LinuxProcessTable>();
}

}  // namespace vz::platform
