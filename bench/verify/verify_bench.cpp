// Times verify_signature over a large update package held in memory, against two peers measured in
// the same run on the same bytes: the minisign CLI verifying the same file with the same key, and
// a bare BLAKE2b-512 pass over the buffer (the floor for a prehashed signature). Also prints the
// peak resident size, which shows that the check reads the caller's buffer in place.
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "policy/signature.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a program found on PATH with its output discarded; true when it exits with 0.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::size_t megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  if (sodium_init() < 0) return 1;

  const char* tmp = std::getenv("TMPDIR");
  std::string dir_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/vz-bench-verify-XXXXXX";
  if (mkdtemp(dir_template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = dir_template;
  const fs::path data_path = dir / "package.bin", pub = dir / "bench.pub", key = dir / "bench.key";

  std::vector<std::uint8_t> data(megabytes << 20);
  randombytes_buf(data.data(), data.size());
  {
    std::ofstream out(data_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  if (!run({"minisign", "-G", "-W", "-p", pub, "-s", key}) ||
      !run({"minisign", "-S", "-s", key, "-m", data_path})) {
    std::fprintf(stderr, "minisign could not make the key or the signature\n");
    fs::remove_all(dir);
    return 1;
  }
  // Our own peak so far: the buffer, resident, before any check has run.
  const long rss_before = peak_rss_kib();
  const std::string signature = read_text(data_path.string() + ".minisig");
  const std::string key_text = base64(read_text(pub));

  // One untimed round of each warms the page cache and the code.
  bool ok = vz::policy::verify_signature(data, signature, key_text) &&
            run({"minisign", "-V", "-q", "-p", pub, "-m", data_path});

  std::vector<double> ours, cli, hash;
  unsigned char digest[crypto_generichash_BYTES_MAX];
  for (int i = 0; i < reps && ok; ++i) {
    ours.push_back(time_ms([&] { ok &= vz::policy::verify_signature(data, signature, key_text); }));
    cli.push_back(time_ms([&] {
      ok &= run({"minisign", "-V", "-q", "-p", pub, "-m", data_path});
    }));
    hash.push_back(time_ms(
        [&] { crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0); }));
  }
  const long rss_after = peak_rss_kib();

  // The CLI's own peak, measured by time(1): a child spawned from here would report this
  // process's size, since its address space starts as ours.
  const fs::path cli_rss = dir / "cli-rss.txt";
  const bool have_cli_rss = ok && run({"/usr/bin/time", "-f", "%M", "-o", cli_rss, "minisign", "-V",
                                       "-q", "-p", pub, "-m", data_path});
  const double cli_rss_mib = have_cli_rss ? std::atof(read_text(cli_rss).c_str()) / 1024.0 : -1;
  fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "a verification failed\n");
    return 1;
  }

  const double m_ours = median(ours), m_cli = median(cli), m_hash = median(hash);
  const double mib = static_cast<double>(megabytes);
  std::printf("data: %zu MiB in memory, %d repetitions, medians\n", megabytes, reps);
  std::printf("verify_signature        %8.1f ms  %7.0f MiB/s\n", m_ours, mib / m_ours * 1000);
  std::printf("minisign -V (CLI)       %8.1f ms  %7.0f MiB/s\n", m_cli, mib / m_cli * 1000);
  std::printf("BLAKE2b-512 only        %8.1f ms  %7.0f MiB/s\n", m_hash, mib / m_hash * 1000);
  std::printf("ratio minisign -V / verify_signature: %.2f\n", m_cli / m_ours);
  std::printf("ratio verify_signature / BLAKE2b-512: %.3f\n", m_ours / m_hash);
  std::printf(
      "peak RSS of this process: %.1f MiB before the first check, %.1f MiB after all "
      "(data %.1f MiB): %+.1f MiB for the checks\n",
      rss_before / 1024.0, rss_after / 1024.0, mib, (rss_after - rss_before) / 1024.0);
  if (have_cli_rss) std::printf("peak RSS of minisign -V: %.1f MiB\n", cli_rss_mib);
  return 0;
}
