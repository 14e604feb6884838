#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/posix/fd.h"

namespace vz::platform {

const ProcessInfo* ProcessSnapshot::find(std::uint32_t pid) const {
  for (const auto& p : processes) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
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
  // The start time is the 22nd field; the parent was the 4th.
  rest = std::string_view(ptr, static_cast<std::size_t>(end - ptr));
  for (int field = 5; field <= 22; ++field) {
    if (rest.empty() || rest.front() != ' ') return st;
    rest.remove_prefix(1);
    const auto blank = rest.find(' ');
    const std::string_view value = rest.substr(0, blank);
    if (field == 22) {
      std::uint64_t start = 0;
      auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), start);
      if (e == std::errc{} && p == value.data() + value.size()) st.start_time = start;
      return st;
    }
    if (blank == std::string_view::npos) return st;
    rest.remove_prefix(blank);
  }
  return st;
}

namespace {

bool parse_pid(std::string_view name, std::uint32_t& pid) {
  if (name.empty()) return false;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return ec == std::errc{} && ptr == name.data() + name.size() && pid != 0;
}

class LinuxProcessTable final : public ProcessTable {
 public:
  // Plain system calls: the tree stop takes a snapshot every 150 ms and must stay cheap.
  ProcessSnapshot snapshot() override {
    ProcessSnapshot snap;
    DIR* dir = ::opendir("/proc");
    if (!dir) return snap;
    char path[64];
    char buf[512];  // the fields up to the parent id come first and fit easily
    while (const dirent* e = ::readdir(dir)) {
      std::uint32_t pid = 0;
      if (!parse_pid(e->d_name, pid)) continue;
      std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
      // A process that ends while the folder is read simply has no stat any more.
      const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
      if (!fd) continue;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) continue;
      const auto st = parse_proc_stat(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!st || st->state == 'Z' || st->state == 'X') continue;
      ProcessInfo info{pid, std::nullopt};
      if (st->parent != 0) info.parent = st->parent;
      snap.processes.push_back(info);
    }
    ::closedir(dir);
    return snap;
  }

  std::optional<std::filesystem::path> executable(std::uint32_t pid) override {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(link, ec);
    if (ec || exe.empty()) return std::nullopt;
    // The kernel adds this to the path of a program file that was deleted or replaced since the
    // process started (an update does that). A file whose name really ends so is told apart by
    // being the very file that the process runs.
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string& text = exe.native();
    if (text.ends_with(kDeleted)) {
      struct stat running {};
      struct stat named {};
      const bool literal = ::stat(link.c_str(), &running) == 0 &&
                           ::stat(text.c_str(), &named) == 0 && running.st_dev == named.st_dev &&
                           running.st_ino == named.st_ino;
      if (!literal) return std::filesystem::path(text.substr(0, text.size() - kDeleted.size()));
    }
    return exe;
  }

  TerminateOutcome terminate(std::uint32_t pid) override {
    return signal_to(pid, SIGTERM) ? TerminateOutcome::requested : TerminateOutcome::failed;
  }

  util::Status force_kill(std::uint32_t pid) override {
    if (!signal_to(pid, SIGKILL)) return util::err(os_error_text(errno));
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

std::uint32_t current_user_id() {
  return static_cast<std::uint32_t>(::getuid());
}

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  if (pid == 0 || pid > 0x7fffffffu) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  const Fd fd(::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];  // the line up to the start time: a short name and twenty numbers
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  const auto st = parse_proc_stat(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!st || !st->start_time || st->state == 'Z' || st->state == 'X') return std::nullopt;
  // The process's files here belong to the user it runs as.
  struct stat owner {};
  if (::fstat(fd.get(), &owner) != 0) return std::nullopt;
  return ProcessIdentity{*st->start_time, static_cast<std::uint32_t>(owner.st_uid),
                         st->state == 'T' || st->state == 't'};
}

std::unique_ptr<ProcessTable> system_process_table() {
  return std::make_unique<LinuxProcessTable>();
}

}  // namespace vz::platform
