#include "sidecar/process_tree.h"

#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "util/log.h"

namespace vz::sidecar {

std::vector<std::uint32_t> collect_tree(const platform::ProcessSnapshot& snap, std::uint32_t pid) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& p : snap.processes) {
    if (p.parent) children[*p.parent].push_back(p.pid);
  }
  std::vector<std::uint32_t> list;
  std::unordered_set<std::uint32_t> taken;
  std::vector<std::uint32_t> stack{pid};
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    if (!taken.insert(id).second) continue;
    list.push_back(id);
    if (auto it = children.find(id); it != children.end()) {
      for (std::uint32_t c : it->second) {
        if (!taken.count(c)) stack.push_back(c);
      }
    }
  }
  return list;
}

void kill_process_tree(platform::ProcessTable& table, std::uint32_t pid) {
  const auto snap = table.snapshot();
  std::vector<std::uint32_t> list = collect_tree(snap, pid);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!snap.contains(*it)) continue;
    if (table.terminate(*it) == platform::TerminateOutcome::not_supported) {
      (void)table.force_kill(*it);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kTreeDeadline;
  for (;;) {
    std::this_thread::sleep_for(kTreeCheckInterval);
    const auto now_snap = table.snapshot();
    std::erase_if(list, [&](std::uint32_t id) { return !now_snap.contains(id); });
    if (list.empty()) return;
    if (std::chrono::steady_clock::now() > deadline) {
      for (std::uint32_t id : list)
        (void)table.force_kill(id);
      return;
    }
  }
}

void kill_backend_child(platform::ProcessTable& table,
                        std::unique_ptr<platform::ChildHandle> child) {
  if (!child) return;
  {
    // Held across the whole walk: should the backend end meanwhile, it stays unreaped and its id
    // cannot pass to another program. A backend reaped before (it ended on its own) gives no id,
    // and nothing is signalled at all: its id may be a stranger's by now.
    const platform::PidHold hold = child->hold_pid();
    if (hold.pid() != 0) kill_process_tree(table, hold.pid());
  }
  (void)child->kill();
}

void shutdown_backend(platform::ProcessTable& table, std::unique_ptr<platform::ChildHandle> child) {
  util::log_out("sidecar", "shutting down backend gracefully");
  kill_backend_child(table, std::move(child));
}

}  // namespace vz::sidecar
