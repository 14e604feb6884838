// Ending the backend together with everything it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/child_launcher.h"
#include "platform/process_table.h"

namespace vz::sidecar {

inline constexpr std::chrono::milliseconds kTreeCheckInterval{150};
inline constexpr std::chrono::milliseconds kTreeDeadline{3000};

// `pid` and its descendants in `snap`, every process after its parent, `pid` first even when it
// does not run. Each id is taken once, so parent links that lead back to an id already taken (ids
// reused by the system) cannot make the walk go round.
std::vector<std::uint32_t> collect_tree(const platform::ProcessSnapshot& snap, std::uint32_t pid);

// Asks the tree to terminate, deepest descendants first and `pid` last, then checks every 150 ms
// for up to 3 s and forces whatever is left. Blocks the caller; reports nothing.
void kill_process_tree(platform::ProcessTable& table, std::uint32_t pid);

// Ends the child's process tree, then kills the child itself through its handle. Every failure is
// ignored. A child already reaped is not signalled, nor any tree under its former id.
void kill_backend_child(platform::ProcessTable& table,
                        std::unique_ptr<platform::ChildHandle> child);

// The exit sequence's stop of the backend: logs it and ends the child as `kill_backend_child`.
void shutdown_backend(platform::ProcessTable& table, std::unique_ptr<platform::ChildHandle> child);

}  // namespace vz::sidecar
