// Ranged download speed against peers measured in the same run, on one local nginx that limits
// every connection to the same rate (so parallel ranges matter, as they do against a real host):
//   parallel_download with 4 segments  vs  aria2c -x4 -s4 -k1M  vs  one plain stream.
// Also the peak resident memory during parallel_download, relative to the package size.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "parallel_dl/parallel_download.h"
#include "parallel_dl/single_stream.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The zeroed sockaddr binds to port 0, so the kernel picks a free loopback port, which getsockname
// reads back. The socket is then closed so nginx can bind that number.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True once something accepts connections on the loopback port; main polls this until nginx
// listens.
bool port_open(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A fingerprint of the whole content, compared between the generated package and every download.
uint64_t fnv1a(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (const unsigned char c : data)
    h = (h ^ c) * 1099511628211ull;
  return h;
}

// Resident set size and its peak since the last reset, in bytes (Linux /proc).
uint64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
  return 0;
}
// Writing "5" to clear_refs resets the peak that VmHWM reports to the current resident size, so
// the next VmHWM reading covers only what ran in between.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Starts a peer process; its own progress output would only clutter the figures.
pid_t spawn(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only stdout is silenced, so a peer's error messages still reach the terminal.
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when execvp fails. _Exit skips the atexit handlers and stream flushing
    // inherited through fork, and wait_exit then reports 127.
    std::_Exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status, so it is reported as 128, which callers treat
  // as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this is the upper middle value: four runs give index 2 of the sorted times.
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments are run count, package size in MiB and nginx's per-connection limit_rate, which
  // goes into the config unchanged. For example, 64 gives 67108864 bytes.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const uint64_t megabytes = argc > 2 ? std::stoull(argv[2]) : 64;
  const std::string rate = argc > 3 ? argv[3] : "4m";
  const uint64_t size = megabytes * 1024 * 1024;
  // Local traffic only: no proxy may come between us and 127.0.0.1.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(v);

  char pattern[] = "/tmp/vz-dl-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "logs");
  fs::create_directories(dir / "out");
  uint64_t want_hash = 0;
  {
    // The package lives only in this block, so its buffer is freed before any baseline RSS is
    // read. The fixed seed makes the bytes identical every run, and a whole number of MiB is
    // covered exactly by the 8-byte steps.
    std::string package(size, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= package.size(); i += 8) {
      const uint64_t r = rng();
      std::memcpy(&package[i], &r, 8);
    }
    want_hash = fnv1a(package);
    std::ofstream(dir / "www" / "pkg.bin", std::ios::binary).write(package.data(), package.size());
  }

  const uint16_t port = free_port();
  // One process, no master: nothing switches to another user who could not read the folder.
  std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process off;\n"
                                    << "pid " << (dir / "nginx.pid").string() << ";\n"
                                    << "error_log " << (dir / "logs/error.log").string() << ";\n"
                                    << "events { worker_connections 256; }\n"
                                    << "http {\n  access_log off;\n  sendfile on;\n"
                                    << "  server {\n    listen 127.0.0.1:" << port << ";\n"
                                    << "    root " << (dir / "www").string() << ";\n"
                                    << "    limit_rate " << rate << ";\n  }\n}\n";
  // daemon off keeps nginx in the foreground as this process's child, so the returned pid is the
  // server that SIGTERM stops later. -p roots its relative paths in the temp folder.
  const pid_t nginx = spawn({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                             (dir / "logs/error.log").string()});
  const auto started = Clock::now();
  while (!port_open(port)) {
    if (seconds_since(started) > 10) {
      std::fprintf(stderr, "nginx did not start (see %s)\n", (dir / "logs/error.log").c_str());
      ::kill(nginx, SIGTERM);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pkg.bin";

  vz::rt::Runtime runtime;
  std::vector<double> ours, aria, single;
  double peak_over_base = 0, peak_total = 0;
  bool correct = true;
  for (int run = 0; run < runs; ++run) {
    // Ours, with the peak resident memory of the download.
    const uint64_t base = status_kb("VmRSS:");
    reset_peak_rss();
    auto t = Clock::now();
    auto result = vz::parallel_dl::parallel_download(runtime, url, 4);
    ours.push_back(seconds_since(t));
    const uint64_t peak = status_kb("VmHWM:");
    if (!result) {
      std::fprintf(stderr, "parallel_download failed: %s\n", result.error().c_str());
      return 1;
    }
    // A run counts as correct only with 4 reported segments and a matching hash. Once false,
    // correct stays false for the rest of the runs.
    correct = correct && result->segments == 4 && fnv1a(result->bytes) == want_hash;
    // min keeps the difference at zero instead of wrapping if peak reads below base. For example,
    // base 10 MiB, peak 74 MiB and size 64 MiB give 1.00x above the baseline and 1.16x in total.
    peak_over_base = std::max(peak_over_base, double(peak - std::min(peak, base)) / double(size));
    peak_total = std::max(peak_total, double(peak) / double(size));
    result = vz::util::err("");  // release the package before the peers run

    t = Clock::now();
    // aria2c is judged only by its exit status; the file it writes is never hashed.
    const int rc = wait_exit(
        spawn({"aria2c", "-x4", "-s4", "-k1M", "--allow-overwrite=true", "--file-allocation=none",
               "--console-log-level=error", "--summary-interval=0", "--download-result=hide",
               "--no-conf=true", "-d", (dir / "out").string(), "-o", "pkg.bin", url}));
    aria.push_back(seconds_since(t));
    if (rc != 0) {
      std::fprintf(stderr, "aria2c failed with %d\n", rc);
      return 1;
    }
    // The copy is deleted every run, so the next aria2c run starts with nothing on disk.
    fs::remove(dir / "out" / "pkg.bin");
    std::printf("run %d: ours %.2f s, aria2c %.2f s\n", run + 1, ours.back(), aria.back());

    t = Clock::now();
    auto one = vz::parallel_dl::download_single_stream(url, size);
    single.push_back(seconds_since(t));
    correct = correct && one && fnv1a(one->bytes) == want_hash;
  }
  ::kill(nginx, SIGTERM);
  wait_exit(nginx);
  fs::remove_all(dir);

  const double o = median(ours), a = median(aria), s = median(single);
  const double mib = double(size) / (1024 * 1024);
  std::printf(
      "parallel_dl_bench: %.0f MiB package, nginx limit_rate %s per connection, "
      "median of %d runs\n",
      mib, rate.c_str(), runs);
  std::printf("  parallel_download, 4 segments  %7.2f s  %6.1f MiB/s\n", o, mib / o);
  std::printf("  aria2c -x4 -s4 -k1M            %7.2f s  %6.1f MiB/s\n", a, mib / a);
  std::printf("  one plain stream               %7.2f s  %6.1f MiB/s\n", s, mib / s);
  // Ratios above 1 mean ours was faster: aria2c at 20 s against ours at 16 s prints 1.25x.
  std::printf("  speed vs aria2c:      %.2fx (aria2c time / ours)\n", a / o);
  std::printf("  speed vs one stream:  %.2fx (single time / ours)\n", s / o);
  std::printf(
      "  peak RSS during the download: %.2fx the package above the baseline "
      "(%.2fx in all)\n",
      peak_over_base, peak_total);
  std::printf("  content checked: %s\n", correct ? "identical" : "MISMATCH");
  // Any content mismatch makes the benchmark exit with 1.
  return correct ? 0 : 1;
}
