// The single-instance guard. The first launch owns a local socket named after the application
// identifier and the user; a later launch of the same user hands its argument list and working
// folder over that socket to the running instance and is told to end with exit code 0.
//
// Where the user has a runtime folder (XDG_RUNTIME_DIR, ours and writable by nobody else), the
// socket is a file in it: no other user can put a listener there. A lock file beside it makes
// "is somebody listening, else bind" one step, so a socket file left by a crashed instance is
// simply replaced. Without a runtime folder the socket lives in the abstract namespace, which
// anyone can bind: there, a listener of another user is passed over for the next name.
//
// Both ends check who is on the other side (SO_PEERCRED): the running instance talks only to
// launches of its own user, and a launch hands over only to a listener of its own user.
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

// The running instance's end. Every connection is served on its own, with a deadline and a size
// limit, so a slow or silent client never holds up another launch.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Where later launches go from now on. Launches that came in before are held (a few at most)
  // and handed to `deliver` here, in their order. `deliver` runs on the guard's own thread and
  // under its lock: it must only post the launch elsewhere (to the main loop).
  virtual void deliver_to(std::function<void(SecondLaunch)> deliver) = 0;
};

enum class InstanceRole {
  Primary,     // this process is the instance; `guard` listens (null when none could be set up)
  HandedOver,  // a running instance of ours took this launch: end with exit code 0
  Unreachable  // an instance of ours holds the name but did not take this launch: do not start
};

struct SingleInstanceOutcome {
  InstanceRole role = InstanceRole::Primary;
  std::unique_ptr<SingleInstance> guard;  // Primary: keep it alive for the run
  std::string error;                      // Unreachable: what went wrong, one line
};

// Tries to become the single instance of `identifier` for this user, or else hands `args` and the
// working folder to the running one. When no socket can be used at all (no socket support, every
// name taken by other users), the process runs on as the instance without a guard.
SingleInstanceOutcome acquire_single_instance(const std::string& identifier,
                                              const std::vector<std::string>& args);

// Where the guard of `identifier` is looked for, in order: the socket file in the runtime folder,
// or abstract names written with a leading '@'.
std::vector<std::string> single_instance_addresses(const std::string& identifier);

}  // namespace vz::platform
