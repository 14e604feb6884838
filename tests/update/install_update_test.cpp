// install_downloaded_update with packages signed by the real minisign tool and a real installer
// process: the package is taken first, verified, handed off, and only then is the exit requested.
#include "commands/install_update.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <latch>
#include <thread>

#include "tests/update/update_fixture.h"

namespace vz::update_test {
namespace {

using commands::install_downloaded_update;

// The error install returns whenever no package is held: a second call after any refusal, the
// thread that loses the race, and a fixture that never called hold.
constexpr const char* kGone = "更新包不存在（应用可能已重启），请重新下载";
// Every verification failure in RefusalsDropThePackage ends in this one text: a changed byte, a
// key the build does not trust, an empty pubkey, and a signature that is not in minisign form.
constexpr const char* kMismatch = "更新包验签失败：签名与下载内容不匹配，已拒绝安装，请重新下载";
// Returned both for a configuration with no endpoints and for one with no updater section, while a
// present but empty pubkey gives kMismatch instead.
constexpr const char* kNoKey = "updater 配置缺公钥（pubkey），无法验签，拒绝安装更新";

// Each test gets its own pending_ slot and exit counter, so a package held or an exit requested in
// one test is never seen by another.
class InstallUpdate : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // Points the hand-off's temporary files at this test's folder;
    // WhereNothingMayRunTheAnswerSaysWhatToAllow overrides it with the noexec mount.
    env_vars_.set("TMPDIR", dir_.path().string());
  }
  std::filesystem::path marker() const { return dir_.path() / "installed"; }
  // The test installer: records its arguments, then removes its own file.
  std::string installer() const {
    // The script writes to marker.tmp and then renames it, so wait_for_marker never reads a
    // half-written marker; printf puts each argument on its own line, and `rm -f "$0"` deletes the
    // file the script was run from.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker().string() + ".tmp'\nmv '" +
           marker().string() + ".tmp' '" + marker().string() + "'\nrm -f \"$0\"\n";
  }
  // Puts a release into pending_ as if its download had just finished, replacing any package
  // already held; install_mode "passive" is what the installer should later receive as its only
  // argument.
  void hold(const std::string& bytes, const std::string& signature) {
    update::Release rel;
    rel.version = "9.9.9";
    rel.url = "https://127.0.0.1:1/pkg.bin";
    rel.signature = signature;
    rel.install_mode = "passive";
    *pending_.package.lock() = update::PendingPackage{rel, bytes};
  }
  bool held() { return pending_.package.lock()->has_value(); }
  // The exit callback only counts, so each test can check that the exit was requested exactly once
  // on success and never on a refusal.
  util::Result<nlohmann::ordered_json> install(const update::UpdateEnv& e) {
    return install_downloaded_update(pending_, e, [this] { ++exit_requests_; });
  }
  std::string wait_for_marker() const {
    // The installer runs detached and may finish after install returns, so this polls every 20 ms
    // for up to 10 s.
    const auto end = Clock::now() + 10s;
    while (!std::filesystem::exists(marker()) && Clock::now() < end)
      std::this_thread::sleep_for(20ms);
    return read_file(marker());
  }

  // Shared by both threads in TwoInstallsAtOnceGetOnePackage, which take it in turn through the
  // package lock.
  update::PendingUpdate pending_;
  // Atomic because in the race test the callback runs on whichever thread wins.
  std::atomic<int> exit_requests_{0};
};

TEST_F(InstallUpdate, SignedPackageRunsTheInstallerThenAsksToExit) {
  const std::string pkg = installer();
  hold(pkg, sign(pkg));
  auto r = install(env({"https://127.0.0.1:1/latest.json"}));
  ASSERT_TRUE(r) << r.error();
  // Success carries no data: the result is a JSON null.
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(exit_requests_.load(), 1);
  EXPECT_FALSE(held());
  // "passive\n" means the installer got exactly one argument, the release's install mode.
  EXPECT_EQ(wait_for_marker(), "passive\n");
}

TEST_F(InstallUpdate, RefusalsDropThePackage) {
  const std::string pkg = installer();
  std::string changed = pkg;
  // Flipping the lowest bit of the middle byte leaves the signature made for pkg no longer
  // matching.
  changed[changed.size() / 2] ^= 1;
  const std::string other_key = sign(pkg, kOtherKeyDir + "/a.key");
  auto empty_key = env({"https://127.0.0.1:1/latest.json"});
  empty_key.updater->pubkey = "";
  auto no_endpoints = env({});
  auto no_section = env({"https://127.0.0.1:1/latest.json"});
  no_section.updater = policy::read_updater_config(nlohmann::json::object());
  const struct {
    const char* name;
    std::string bytes, signature;
    update::UpdateEnv env;
    const char* error;
  } cases[] = {
      {"one byte changed", changed, sign(pkg), env({"https://127.0.0.1:1/latest.json"}), kMismatch},
      {"another key", pkg, other_key, env({"https://127.0.0.1:1/latest.json"}), kMismatch},
      {"empty key", pkg, sign(pkg), empty_key, kMismatch},
      {"signature not minisign", pkg, "c2lnbmF0dXJl", env({"https://127.0.0.1:1/latest.json"}),
       kMismatch},
      {"no endpoints", pkg, sign(pkg), no_endpoints, kNoKey},
      {"no updater section", pkg, sign(pkg), no_section, kNoKey},
      {"installer cannot start", "signed, but no program", sign("signed, but no program"),
       env({"https://127.0.0.1:1/latest.json"}), "启动安装程序失败: Exec format error"},
  };
  // One package is held per case; a refusal must both report its error and drop the package, so
  // the second call finds nothing and answers kGone instead of retrying.
  for (const auto& c : cases) {
    hold(c.bytes, c.signature);
    auto r = install(c.env);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(held()) << c.name;
    auto again = install(c.env);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kGone) << c.name;
  }
  EXPECT_EQ(exit_requests_.load(), 0);
  // Gives any installer that was started by mistake time to write its marker; finding none shows
  // that no case ran a program.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(InstallUpdate, TwoInstallsAtOnceGetOnePackage) {
  const std::string pkg = installer();
  hold(pkg, sign(pkg));
  const auto e = env({"https://127.0.0.1:1/latest.json"});
  // Both threads wait on the latch and then call install at once, so the package lock decides
  // which one takes the package.
  std::latch start(2);
  std::optional<util::Result<nlohmann::ordered_json>> one, two;
  std::thread t1([&] {
    start.arrive_and_wait();
    one.emplace(install(e));
  });
  std::thread t2([&] {
    start.arrive_and_wait();
    two.emplace(install(e));
  });
  t1.join();
  t2.join();
  // Exactly one of the two calls succeeds.
  ASSERT_NE(one->ok(), two->ok());
  const auto& refused = one->ok() ? *two : *one;
  EXPECT_EQ(refused.error(), kGone);
  EXPECT_EQ(exit_requests_.load(), 1);
  EXPECT_EQ(wait_for_marker(), "passive\n");
}

TEST_F(InstallUpdate, NothingHeldAndPoisonedLock) {
  auto nothing = install(env({"https://127.0.0.1:1/latest.json"}));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), kGone);
  EXPECT_FALSE(held());

  const std::string pkg = installer();
  hold(pkg, sign(pkg));
  // With the lock poisoned, install must refuse before taking the package: the error is "lock
  // poisoned", the package stays held and no exit is requested.
  poison(pending_.package);
  auto r = install(env({"https://127.0.0.1:1/latest.json"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lock poisoned");
  EXPECT_TRUE(held());
  EXPECT_EQ(exit_requests_.load(), 0);
}

// Run only inside the namespace that InstallsUnderEveryMemfdNoexecSetting makes: there memory
// files may not be executable and the one folder of ours is on a file system mounted noexec.
TEST_F(InstallUpdate, WhereNothingMayRunTheAnswerSaysWhatToAllow) {
  // Set only by the in_namespace script, and only when it was given a noexec directory.
  const char* noexec = std::getenv("VZ_TEST_NOEXEC_DIR");
  if (!noexec) GTEST_SKIP() << "run from InstallsUnderEveryMemfdNoexecSetting";
  env_vars_.set("TMPDIR", noexec);
  // With XDG_RUNTIME_DIR unset and both TMPDIR and XDG_DATA_HOME on the noexec mount, every place
  // the hand-off tries refuses to run programs, so the error lists one memory file and two
  // folders.
  env_vars_.unset("XDG_RUNTIME_DIR");
  env_vars_.set("XDG_DATA_HOME", noexec);
  const std::string pkg = installer();
  hold(pkg, sign(pkg));
  auto r = install(env({"https://127.0.0.1:1/latest.json"}));
  ASSERT_FALSE(r);
  const std::string dir(noexec);
  EXPECT_EQ(r.error(),
            "启动安装程序失败: the system refuses to run the installer; tried a memory file "
            "(Permission denied), " +
                dir + "/vovezaraza-" + std::to_string(::geteuid()) + " (Permission denied), " +
                dir +
                "/com.vovezaraza.app (Permission denied). Allow executable memory files "
                "(vm.memfd_noexec below 2), or give this user a folder where programs "
                "may run (XDG_RUNTIME_DIR or TMPDIR on a file system not mounted noexec)");
  EXPECT_FALSE(held());
  EXPECT_EQ(exit_requests_.load(), 0);
  // Only directories may remain under the noexec mount: each failed attempt must remove the file
  // it wrote.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    EXPECT_TRUE(e.is_directory()) << e.path() << " was left behind";
}

// Runs this test program's `filter` in a pid namespace of its own whose vm.memfd_noexec is
// `setting`, with `noexec_dir` (when given) a file system mounted noexec there; its exit status.
int in_namespace(int setting, const std::string& filter, const std::string& noexec_dir = "") {
  char self[4096] = {};
  // readlink does not add a terminating NUL; the buffer is zeroed and one byte is kept back so the
  // path always ends in one.
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  // Inside sh, $0 is this test binary, $1 the setting, $2 the test filter and $3 the optional
  // noexec directory; the exit codes 90 and 91 keep a failed sysctl or mount apart from a failed
  // test.
  const std::string script =
      "sysctl -qw vm.memfd_noexec=\"$1\" || exit 90\n"
      "if [ -n \"$3\" ]; then mount -t tmpfs -o noexec tmpfs \"$3\" || exit 91; "
      "export VZ_TEST_NOEXEC_DIR=\"$3\"; fi\n"
      "exec \"$0\" --gtest_filter=\"$2\" >/dev/null\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string n = std::to_string(setting);
    ::execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", script.c_str(),
             self, n.c_str(), filter.c_str(), noexec_dir.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status of the filtered test run, 0 when it passed; death by a signal is reported as
  // 128.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(InstallUpdate, InstallsUnderEveryMemfdNoexecSetting) {
  if (::geteuid() != 0 || !std::filesystem::exists("/proc/sys/vm/memfd_noexec")) {
    GTEST_SKIP() << "needs root and a kernel with vm.memfd_noexec";
  }
  // The namespace run sets VZ_TEST_NOEXEC_DIR when it gets a directory; this stops that run from
  // starting namespaces of its own.
  if (std::getenv("VZ_TEST_NOEXEC_DIR")) GTEST_SKIP() << "already inside";
  // The signed install must succeed at every vm.memfd_noexec setting, 0, 1 and 2.
  for (int setting : {0, 1, 2}) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(in_namespace(setting, "InstallUpdate.SignedPackageRunsTheInstallerThenAsksToExit"),
              0);
  }
  // The tmpfs is mounted over this folder inside the namespace only, so it lies within the test's
  // own temporary tree.
  const auto noexec = dir_.path() / "noexec";
  std::filesystem::create_directory(noexec);
  EXPECT_EQ(
      in_namespace(2, "InstallUpdate.WhereNothingMayRunTheAnswerSaysWhatToAllow", noexec.string()),
      0);
}

}  // namespace
}  // namespace vz::update_test
