// The single-instance guard. The first launch owns a local socket named after the application
// identifier and the user; a later launch of the same user hands its argument list and working
// folder over that socket to the running instance and is told to end with exit code 0.
//
// The socket lives in the abstract namespace, so it needs no file, no desktop session bus, and it
// disappears with the process that owns it (a crashed instance leaves nothing stale behind).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vz::platform {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
};

struct SingleInstanceOutcome {
  // Set when this process is the first instance; keep it alive for the run.
  std::unique_ptr<SingleInstance> primary;
  // True when another instance runs and has received our launch: end with exit code 0.
  bool handed_over = false;
};

// Tries to become the single instance of `identifier` for this user. `on_second` runs on a
// background thread of the guard for each later launch. When neither owning nor handing over
// works (no socket support), the process runs on as if it were the first instance.
SingleInstanceOutcome acquire_single_instance(const std::string& identifier,
                                              const std::vector<std::string>& args,
                                              std::function<void(SecondLaunch)> on_second);

}  // namespace vz::platform
