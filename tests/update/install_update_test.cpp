// install_downloaded_update with packages signed by the real minisign tool and a real installer
// process: the package is taken first, verified, handed off, and only then is the exit requested.
#include "commands/install_update.h"

#include <latch>
#include <thread>

#include "tests/update/update_fixture.h"

namespace vz::update_test {
namespace {

using commands::install_downloaded_update;

constexpr const char* kGone = "更新包不存在（应用可能已重启），请重新下载";
constexpr const char* kMismatch = "更新包验签失败：签名与下载内容不匹配，已拒绝安装，请重新下载";
constexpr const char* kNoKey = "updater 配置缺公钥（pubkey），无法验签，拒绝安装更新";

class InstallUpdate : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    env_vars_.set("TMPDIR", dir_.path().string());
  }
  std::filesystem::path marker() const { return dir_.path() / "installed"; }
  // The test installer: records its arguments, then removes its own file.
  std::string installer() const {
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker().string() + ".tmp'\nmv '" +
           marker().string() + ".tmp' '" + marker().string() + "'\nrm -f \"$0\"\n";
  }
  void hold(const std::string& bytes, const std::string& signature) {
    update::Release rel;
    rel.version = "9.9.9";
    rel.url = "https://127.0.0.1:1/pkg.bin";
    rel.signature = signature;
    rel.install_mode = "passive";
    *pending_.package.lock() = update::PendingPackage{rel, bytes};
  }
  bool held() { return pending_.package.lock()->has_value(); }
  util::Result<nlohmann::ordered_json> install(const update::UpdateEnv& e) {
    return install_downloaded_update(pending_, e, [this] { ++exit_requests_; });
  }
  std::string wait_for_marker() const {
    const auto end = Clock::now() + 10s;
    while (!std::filesystem::exists(marker()) && Clock::now() < end)
      std::this_thread::sleep_for(20ms);
    return read_file(marker());
  }

  update::PendingUpdate pending_;
  std::atomic<int> exit_requests_{0};
};

TEST_F(InstallUpdate, SignedPackageRunsTheInstallerThenAsksToExit) {
  const std::string pkg = installer();
  hold(pkg, sign(pkg));
  auto r = install(env({"https://127.0.0.1:1/latest.json"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(exit_requests_.load(), 1);
  EXPECT_FALSE(held());
  EXPECT_EQ(wait_for_marker(), "passive\n");
}

TEST_F(InstallUpdate, RefusalsDropThePackage) {
  const std::string pkg = installer();
  std::string changed = pkg;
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
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(InstallUpdate, TwoInstallsAtOnceGetOnePackage) {
  const std::string pkg = installer();
  hold(pkg, sign(pkg));
  const auto e = env({"https://127.0.0.1:1/latest.json"});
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
  poison(pending_.package);
  auto r = install(env({"https://127.0.0.1:1/latest.json"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lock poisoned");
  EXPECT_TRUE(held());
  EXPECT_EQ(exit_requests_.load(), 0);
}

}  // namespace
}  // namespace vz::update_test
