// Helpers of the supervisor's tests: capture of the shell's two streams, looks at /proc, and the
// fixture backends. Temporary folders, environment overrides and files come from the shared test
// library (tests/support), included here for every test of this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vz::test {

// Redirects file descriptors 1 and 2 into files for the scope, so that what any thread writes to
// standard output and standard error can be read back.
class CapturedStreams {
 public:
  CapturedStreams();
  ~CapturedStreams();
  // Ends the capture early (a test's failure messages must reach the real output); what was
  // captured stays readable.
  void restore();
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;
  std::string out() const;
  std::string err() const;
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;

 private:
  TempDir dir_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix);

// True when the process exists and is not a zombie.
bool process_alive(std::uint32_t pid);

// The resident memory of this process, from /proc/self/status.
std::size_t rss_bytes();

// Every pid of the lines "<word> <pid> <role>" of a fixture log.
std::vector<std::uint32_t> logged_pids(const std::string& log, const std::string& word,
                                       const std::string& role);

// Polls `pred` every 10 ms until it holds or `limit` has passed; the last answer.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The folder of a fixture backend ("healthy", "exits", ...), and the stand-in backend.
std::filesystem::path fixture_dir(const std::string& behaviour);
std::filesystem::path standin_backend();

// The lines "<word> <pid> <role>" of a fixture log ("start", "got TERM"): pid by role.
std::optional<std::uint32_t> logged_pid(const std::string& log, const std::string& word,
                                        const std::string& role);

}  // namespace vz::test
