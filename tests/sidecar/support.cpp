/*
 * Captures standard output and error by pointing file descriptors 1 and 2 at files in a temporary
 * folder, and reads process facts from /proc: whether a pid runs, and this process's resident
 * memory. It also parses fixture log lines, polls a predicate against a deadline and gives fixture
 * paths fixed by build macros. CapturedStreams saves the original descriptors in its constructor,
 * and restore puts them back once. out and err reread the files, which outlive restore because the
 * folder lives as long as the object.
 */
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace vz::test {

// Flushes first, so text buffered before the capture goes to the real streams and not into the
// files.
CapturedStreams::CapturedStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  saved_out_ = ::dup(1);
  saved_err_ = ::dup(2);
  const int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
}

CapturedStreams::~CapturedStreams() {
  restore();
}

void CapturedStreams::restore() {
  // A second call does nothing, including the destructor's call after an early restore.
  if (saved_out_ < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out_, 1);
  ::dup2(saved_err_, 2);
  ::close(saved_out_);
  ::close(saved_err_);
  saved_out_ = saved_err_ = -1;
}

// Flushes so that text still buffered reaches the file before it is read.
std::string CapturedStreams::out() const {
  std::fflush(stdout);
  return read_file(dir_ / "out");
}

std::string CapturedStreams::err() const {
  std::fflush(stderr);
  return read_file(dir_ / "err");
}

std::vector<std::string> CapturedStreams::out_lines() const {
  return lines_of(out());
}
std::vector<std::string> CapturedStreams::err_lines() const {
  return lines_of(err());
}

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : lines)
    n += l.rfind(prefix, 0) == 0;
  return n;
}

bool process_alive(std::uint32_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state follows the last ')', since the name in parentheses may itself hold one. In "1234
  // (sleep) S 1", ')' is at 11 and the state 'S' at 13. Text with no ')', or nothing after it,
  // counts as not alive.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

std::size_t rss_bytes() {
  for (const auto& line : lines_of(read_file("/proc/self/status"))) {
    // A line like "VmRSS:   5120 kB": stoull skips the spaces and stops at " kB", giving 5120 ×
    // 1024 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::vector<std::uint32_t> logged_pids(const std::string& log, const std::string& word,
                                       const std::string& role) {
  std::vector<std::uint32_t> pids;
  for (const auto& line : lines_of(log)) {
    // Only lines that start with the word and a space count. In "start 4321 child" the pid is
    // 4321, and the role after it must match exactly. logged_pid below stops at the first such
    // match.
    if (line.rfind(word + " ", 0) != 0) continue;
    std::istringstream in(line.substr(word.size() + 1));
    std::string r;
    std::uint32_t pid = 0;
    if (in >> pid >> r && r == role) pids.push_back(pid);
  }
  return pids;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a zero limit still asks once.
  return pred();
}

std::filesystem::path fixture_dir(const std::string& behaviour) {
  return std::filesystem::path(VZ_FIXTURE_BACKEND_ROOT) / behaviour;
}

std::filesystem::path standin_backend() {
  return VZ_STANDIN_BACKEND;
}

std::optional<std::uint32_t> logged_pid(const std::string& log, const std::string& word,
                                        const std::string& role) {
  for (const auto& line : lines_of(log)) {
    if (line.rfind(word + " ", 0) != 0) continue;
    std::istringstream in(line.substr(word.size() + 1));
    std::string r;
    std::uint32_t pid = 0;
    if (in >> pid >> r && r == role) return pid;
  }
  return std::nullopt;
}

}  // namespace vz::test
