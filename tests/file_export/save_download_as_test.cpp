#include "commands/save_download_as.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_home.h"
#include "tests/support/scoped_env.h"

namespace vz::commands {
namespace {

namespace fs = std::filesystem;
using platform::DialogChoice;
using vz::test::read_file;
using vz::test::ScopedEnv;
using vz::test::write_file;

std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// Answers every dialog with the scripted choice and remembers what it was asked.
class ScriptedDialog : public platform::SaveDialog {
 public:
  explicit ScriptedDialog(DialogChoice choice) : choice_(std::move(choice)) {}
  DialogChoice choose_save_path(const std::string& suggested_name,
                                const fs::path& start_folder) override {
    std::lock_guard lock(m_);
    suggested_.push_back(suggested_name);
    folders_.push_back(start_folder);
    return choice_;
  }
  std::vector<std::string> suggested() {
    std::lock_guard lock(m_);
    return suggested_;
  }
  std::vector<fs::path> folders() {
    std::lock_guard lock(m_);
    return folders_;
  }

 private:
  std::mutex m_;
  DialogChoice choice_;
  std::vector<std::string> suggested_;
  std::vector<fs::path> folders_;
};

class SaveDownloadAs : public ::testing::Test {
 protected:
  vz::test::TempDir tmp;
  const fs::path dir = tmp.path();
  rt::Runtime runtime;
};

TEST_F(SaveDownloadAs, WritesTheChosenPathAndSuggestsTheLastComponent) {
  ScriptedDialog dialog(DialogChoice::at(dir / "chosen.docx"));
  auto r = save_download_as(runtime, dialog, "reports/2024/summary.docx", bytes_of("report"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (dir / "chosen.docx").string());
  EXPECT_EQ(read_file(dir / "chosen.docx"), "report");
  EXPECT_EQ(dialog.suggested(), std::vector<std::string>{"summary.docx"});

  ScriptedDialog windows_style(DialogChoice::at(dir / "b.xlsx"));
  ASSERT_TRUE(save_download_as(runtime, windows_style, "..\\out\\表格.xlsx", {}).ok());
  EXPECT_EQ(windows_style.suggested(), std::vector<std::string>{"表格.xlsx"});

  // A path that is not UTF-8 is written as it is and answered with replacement characters.
  ScriptedDialog latin1(DialogChoice::at(dir / "caf\xe9.txt"));
  r = save_download_as(runtime, latin1, "a.txt", bytes_of("x"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (dir / "caf\uFFFD.txt").string());
  EXPECT_EQ(read_file(dir / "caf\xe9.txt"), "x");
}

// The dialog opens in the Downloads folder, else the home folder; never in the working folder.
TEST_F(SaveDownloadAs, TheDialogOpensInTheDownloadsFolder) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  ScopedEnv env;
  env.unset("USERPROFILE");
  env.set("HOME", home.string());
  ScriptedDialog dialog(DialogChoice::cancelled());
  ASSERT_TRUE(save_download_as(runtime, dialog, "a.txt", {}).ok());
  fs::create_directories(home / "Downloads");
  ASSERT_TRUE(save_download_as(runtime, dialog, "a.txt", {}).ok());
  env.set("USERPROFILE", (dir / "profile").string());
  fs::create_directories(dir / "profile" / "Downloads");
  ASSERT_TRUE(save_download_as(runtime, dialog, "a.txt", {}).ok());
  env.unset("USERPROFILE");
  env.unset("HOME");
  ASSERT_TRUE(save_download_as(runtime, dialog, "a.txt", {}).ok());
  EXPECT_EQ(dialog.folders(), (std::vector<fs::path>{home, home / "Downloads",
                                                     dir / "profile" / "Downloads", fs::path()}));
}

TEST_F(SaveDownloadAs, ReplacesTheContentOfAnExistingFile) {
  write_file(dir / "old.txt", "a much longer old content that must disappear");
  ScriptedDialog dialog(DialogChoice::at(dir / "old.txt"));
  auto r = save_download_as(runtime, dialog, "old.txt", bytes_of("new"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(dir / "old.txt"), "new");
}

TEST_F(SaveDownloadAs, CancelAnswersEmptyAndWritesNothing) {
  ScriptedDialog dialog(DialogChoice::cancelled());
  auto r = save_download_as(runtime, dialog, "a.txt", bytes_of("x"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(dialog.suggested().size(), 1u);
}

TEST_F(SaveDownloadAs, Failures) {
  ScriptedDialog remote(DialogChoice::not_a_path());
  auto r = save_download_as(runtime, remote, "a.txt", bytes_of("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "无效的保存路径");

  ScriptedDialog missing_folder(DialogChoice::at(dir / "no" / "such" / "a.txt"));
  r = save_download_as(runtime, missing_folder, "a.txt", bytes_of("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "写入文件失败: No such file or directory");

  ScriptedDialog a_folder(DialogChoice::at(dir));
  r = save_download_as(runtime, a_folder, "a.txt", bytes_of("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("写入文件失败: ")) << r.error();
}

TEST_F(SaveDownloadAs, AFullDiskLeavesNothingAtTheChosenPath) {
  vz::test::SmallDisk disk(dir / "small");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
  const std::vector<std::uint8_t> big(256 * 1024, 0x5a);
  ScriptedDialog dialog(DialogChoice::at(dir / "small" / "a.bin"));
  auto r = save_download_as(runtime, dialog, "a.bin", big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "写入文件失败: No space left on device");
  EXPECT_TRUE(fs::is_empty(dir / "small"));
}

// The user's earlier file on a disk with 8 KiB left: a replacement that does not fit leaves it as
// it was, bytes and mode, and one that fits takes its place with its mode.
TEST_F(SaveDownloadAs, AReplaceThatFailsKeepsTheOldFile) {
  const fs::path small = dir / "small";
  vz::test::SmallDisk disk(small);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
  const fs::path target = small / "digao.xlsx";
  const std::string old(12 * 1024, 'o');
  write_file(target, old);
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write_file(small / "filler", std::string(64 * 1024 - 12 * 1024 - 8 * 1024, 'f'));
  const auto space = fs::space(small);
  ASSERT_LE(space.available, 8u * 1024) << "the disk is not nearly full";

  ScriptedDialog dialog(DialogChoice::at(target));
  auto r =
      save_download_as(runtime, dialog, "digao.xlsx", std::vector<std::uint8_t>(24 * 1024, 'n'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "写入文件失败: No space left on device");
  EXPECT_TRUE(read_file(target) == old) << "the old file changed";
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 2);

  r = save_download_as(runtime, dialog, "digao.xlsx", bytes_of("new"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 2);
}

TEST_F(SaveDownloadAs, NoFileNameIsRefusedWithoutADialog) {
  ScriptedDialog dialog(DialogChoice::at(dir / "x"));
  for (const char* name : {"", "..", "/", "a/.."}) {
    auto r = save_download_as(runtime, dialog, name, bytes_of("x"));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "非法文件名");
  }
  EXPECT_TRUE(dialog.suggested().empty());
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(SaveDownloadAs, ADialogThatFailsAnswersTheTaskFailure) {
  struct Broken : platform::SaveDialog {
    DialogChoice choose_save_path(const std::string&, const fs::path&) override {
      throw std::runtime_error("no display");
    }
  } dialog;
  auto r = save_download_as(runtime, dialog, "a.txt", bytes_of("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "task panicked: no display");
}

// Holds every dialog open until the test lets the user answer.
class HeldDialog : public platform::SaveDialog {
 public:
  explicit HeldDialog(fs::path folder) : folder_(std::move(folder)) {}
  DialogChoice choose_save_path(const std::string& suggested_name, const fs::path&) override {
    std::unique_lock lock(m_);
    ++open_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return DialogChoice::at(folder_ / suggested_name);
  }
  void wait_until_open(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_ >= n; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  fs::path folder_;
  std::mutex m_;
  std::condition_variable cv_;
  int open_ = 0;
  bool released_ = false;
};

TEST_F(SaveDownloadAs, OtherWorkGoesOnWhileDialogsAreOpen) {
  HeldDialog dialog(dir);
  // Two calls as the dispatcher makes them: each in a task of its own.
  auto first =
      runtime.spawn([&] { return save_download_as(runtime, dialog, "one.txt", bytes_of("1")); });
  auto second =
      runtime.spawn([&] { return save_download_as(runtime, dialog, "two.txt", bytes_of("2")); });
  dialog.wait_until_open(2);  // both dialogs are open at the same time

  auto task = runtime.spawn([] { return util::Result<int>(7); });
  auto blocking = runtime.spawn_blocking([] { return util::Result<int>(8); });
  EXPECT_EQ(*task.join(), 7);
  EXPECT_EQ(*blocking.join(), 8);
  EXPECT_FALSE(first.finished());
  EXPECT_FALSE(second.finished());

  dialog.release();
  auto one = first.join();
  auto two = second.join();
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(*one, (dir / "one.txt").string());
  EXPECT_EQ(*two, (dir / "two.txt").string());
  EXPECT_EQ(read_file(dir / "one.txt"), "1");
  EXPECT_EQ(read_file(dir / "two.txt"), "2");
}

}  // namespace
}  // namespace vz::commands
