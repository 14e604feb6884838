// Ending a tree of 50 processes with the supervisor's tree stop, against the lower bound of one
// SIGKILL to the tree's process group, each measured until no process of the tree is alive.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_table.h"
#include "sidecar/process_tree.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kTreeSize = 50;

double ms(clock_type::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Starts the tree in a process group of its own and waits until all of it runs.
pid_t start_tree(vz::platform::ProcessTable& table, int stubborn, std::vector<std::uint32_t>& all) {
  setenv("BENCH_TREE_SIZE", std::to_string(kTreeSize).c_str(), 1);
  setenv("BENCH_TREE_STUBBORN", std::to_string(stubborn).c_str(), 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string prog = VZ_BENCH_TREE;
  char* argv[] = {prog.data(), nullptr};
  pid_t root = 0;
  if (posix_spawn(&root, prog.c_str(), nullptr, &attr, argv, environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  posix_spawnattr_destroy(&attr);
  for (;;) {
    all = vz::sidecar::collect_tree(table.snapshot(), static_cast<std::uint32_t>(root));
    if (all.size() == static_cast<std::size_t>(kTreeSize)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // SIG_IGN is set right after each fork; give the last ones a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return root;
}

bool any_alive(vz::platform::ProcessTable& table, const std::vector<std::uint32_t>& pids) {
  const auto snap = table.snapshot();
  return std::any_of(pids.begin(), pids.end(), [&](auto p) { return snap.contains(p); });
}

// This process is the subreaper of the trees, so their orphans are reaped here and not left as
// zombies of the system's first process.
void reap_all() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

struct Figures {
  std::vector<double> ours, peer;
};

Figures measure(int stubborn, int runs) {
  auto table = vz::platform::system_process_table();
  Figures f;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::uint32_t> all;
    pid_t root = start_tree(*table, stubborn, all);
    auto t0 = clock_type::now();
    vz::sidecar::kill_process_tree(*table, static_cast<std::uint32_t>(root));
    while (any_alive(*table, all))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    f.ours.push_back(ms(clock_type::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reap_all();

    root = start_tree(*table, stubborn, all);
    t0 = clock_type::now();
    ::killpg(root, SIGKILL);
    while (any_alive(*table, all))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    f.peer.push_back(ms(clock_type::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reap_all();
  }
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto table = vz::platform::system_process_table();
  std::vector<double> snaps;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = clock_type::now();
    const auto s = table->snapshot();
    snaps.push_back(ms(clock_type::now() - t0));
  }
  std::printf("process snapshot of this system: median %.2f ms\n", median(snaps));
  std::printf("tree of %d processes, %d runs each, time until none is alive (median, max):\n",
              kTreeSize, runs);
  for (int stubborn : {0, 10}) {
    const auto f = measure(stubborn, runs);
    const double ours = median(f.ours), peer = median(f.peer);
    std::printf(
        "  %2d ignoring SIGTERM: tree stop %8.1f ms (max %8.1f)  group SIGKILL %6.2f ms (max %6.2f)"
        "  ratio %.0fx\n",
        stubborn, ours, *std::max_element(f.ours.begin(), f.ours.end()), peer,
        *std::max_element(f.peer.begin(), f.peer.end()), ours / peer);
  }
  std::printf(
      "(the tree stop sleeps 150 ms before its first check and waits 3 s before forcing)\n");
}
