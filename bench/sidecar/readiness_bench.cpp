// Readiness lag: from the moment the stand-in backend's listening socket accepts connections to
// the moment spawn_backend returns. An observer connects every 0.2 ms from the spawn on; its first
// accepted connection marks the backend ready. The peer is one health probe of a ready backend:
// the least any health-probing launcher needs after the backend is up.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/child_launcher.h"
#include "platform/loopback_tcp.h"
#include "platform/paths.h"
#include "sidecar/health_probe.h"
#include "sidecar/launcher.h"
#include "sidecar/process_tree.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(clock_type::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The real launcher, plus an observer thread per spawn that notes when the port first accepts.
struct ObservedLauncher : vz::platform::ChildLauncher {
  std::unique_ptr<vz::platform::ChildLauncher> real = vz::platform::system_child_launcher();
  std::atomic<clock_type::rep> ready_at{0};
  std::thread observer;
  std::uint16_t port = 0;

  vz::util::Result<std::filesystem::path> resolve(std::string_view n,
                                                  const std::filesystem::path& f) override {
    return real->resolve(n, f);
  }
  vz::util::Result<vz::platform::Spawned> spawn(const vz::platform::Command& cmd) override {
    for (const auto& [k, v] : cmd.env) {
      if (k == "PORT") port = static_cast<std::uint16_t>(std::stoi(v));
    }
    ready_at = 0;
    observer = std::thread([this] {
      const auto give_up = clock_type::now() + 30s;
      while (clock_type::now() < give_up) {
        if (vz::platform::TcpStream::connect_loopback(port, 100ms)) {
          ready_at = clock_type::now().time_since_epoch().count();
          return;
        }
        std::this_thread::sleep_for(200us);
      }
    });
    return real->spawn(cmd);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const auto dir =
      std::filesystem::temp_directory_path() / ("vz-readiness-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("VORNADELL_DATA_DIR", (dir / "data").c_str(), 1);

  auto table = vz::platform::system_process_table();
  vz::rt::Runtime runtime;
  ObservedLauncher launcher;
  auto program_dir = vz::platform::executable_dir();
  if (!program_dir) return 1;

  // The supervisor's lines and the backend's relayed output would bury the figures.
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  std::vector<double> lags, probes;
  for (int i = 0; i < runs; ++i) {
    vz::sidecar::BackendState state;
    vz::sidecar::LaunchEnv env{.app_data_dir = dir / "app",
                               .state = &state,
                               .launcher = launcher,
                               .processes = *table,
                               .runtime = runtime,
                               .program_dir = *program_dir};
    std::fflush(stdout);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    auto started = vz::sidecar::spawn_backend(env);
    const auto returned = clock_type::now();
    launcher.observer.join();
    if (started) {
      const auto t0 = clock_type::now();
      const bool ok = vz::sidecar::probe_health(launcher.port);
      if (ok) probes.push_back(ms(clock_type::now() - t0));
      if (launcher.ready_at != 0) {
        lags.push_back(
            ms(returned - clock_type::time_point(clock_type::duration(launcher.ready_at))));
      }
      vz::sidecar::shutdown_backend(*table, std::move(started->child));
    }
    vz::sidecar::stop_heartbeat(state);
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    if (!started) {
      std::printf("run %d failed: %s\n", i, started.error().c_str());
      return 1;
    }
  }
  std::filesystem::remove_all(dir);
  const double lag = median(lags), probe = median(probes);
  std::printf(
      "stand-in backend, %d runs: listening -> spawn_backend returned: median %.1f ms, "
      "max %.1f ms\n",
      runs, lag, *std::max_element(lags.begin(), lags.end()));
  std::printf("one health probe of a ready backend: median %.2f ms; ratio %.0fx\n", probe,
              lag / probe);
  std::printf("(a probe that finds the port closed pauses 300 ms before the next)\n");
}
