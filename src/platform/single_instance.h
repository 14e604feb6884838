// The single-instance guard. One instance runs per folder of its state (the application data
// folder with the heartbeat folder and the policy cache, and the folder where the backend keeps
// `server.lock`): the instance holds a lock for each of them for its whole life, and a later launch
// of the same user that shares any of them hands its argument list and working folder to it over
// a local socket and is told to end with exit code 0. Launches that share no folder are instances
// of their own.
//
// Each folder's lock file and socket live where only this user can reach them, so that another
// user can neither hold the lock nor stand in for the instance: in a private (0700) folder
// `<identifier>.guard` inside the folder when the folder is ours, which every launch finds
// whatever its environment; else (a folder that is not ours, read-only, or impossible to make) in
// this user's runtime folder (`user_runtime_dir`), named by the folder's identity. Where the
// socket's path is too long for a socket address, or something else stands at its name, abstract
// names made of the user and the folder's identity are used. Only the lock holder binds or
// replaces a socket, so whatever is left or bound there never makes a second instance: at worst a
// launch finds nobody to hand over to.
//
// Both ends check who is on the other side (SO_PEERCRED): the running instance talks only to
// launches of its own user, and a launch hands over only to a listener of its own user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vz::platform {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  // The desktop's activation token of the launch (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID),
  // empty when it had none: the running window presents itself with it.
  std::string activation_token;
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
  // The instance is ending: no launch is taken from here on, none is answered "ok", and the lock
  // stays held until the process ends, so that later launches wait for it and start anew.
  virtual void stop_taking() = 0;
};

enum class InstanceRole {
  Primary,     // this process is the instance; `guard` holds the lock (null when no place could
               // hold one: `error` then says so)
  HandedOver,  // a running instance of ours took this launch: end with exit code 0
  Unreachable  // an instance of ours holds the data folder but did not take this launch
};

struct SingleInstanceOutcome {
  InstanceRole role = InstanceRole::Primary;
  std::unique_ptr<SingleInstance> guard;  // Primary: keep it alive for the run
  std::string error;  // Unreachable, or Primary without a guard: what went wrong, one line
};

// The most a launch hands over: its arguments are cut to fit, in order, the last one that does
// not fit whole shortened and the rest left out.
inline constexpr size_t kMaxLaunchMessage = 256 * 1024;

// Tries to become the single instance of `identifier` on every folder of `folders` (each made 0700
// when missing), or else hands `args` and the working folder to the running instance that holds one
// of them. An instance that is ending is waited for, and this launch then becomes the next one. A
// folder whose guard has no place guards nothing; with none left the process runs on as the
// instance without a guard.
SingleInstanceOutcome acquire_single_instance(const std::string& identifier,
                                              const std::vector<std::filesystem::path>& folders,
                                              const std::vector<std::string>& args);
// The same on the one folder `data_dir`.
SingleInstanceOutcome acquire_single_instance(const std::string& identifier,
                                              const std::filesystem::path& data_dir,
                                              const std::vector<std::string>& args);

// Where the guard of `identifier` on the folder `data_dir` is looked for, in order: the socket
// file, or abstract names written with a leading '@'. Empty when no place can hold that guard.
// Like a launch, it makes the folders of the guard that are missing.
std::vector<std::string> single_instance_addresses(const std::string& identifier,
                                                   const std::filesystem::path& data_dir);
// The file whose lock the instance on `data_dir` holds; empty when no place can hold it.
std::filesystem::path single_instance_lock_file(const std::string& identifier,
                                                const std::filesystem::path& data_dir);

}  // namespace vz::platform
