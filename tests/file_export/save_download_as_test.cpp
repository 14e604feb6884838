/*
 * Tests save_download_as, which asks a SaveDialog for a path and writes the given bytes there. It
 * suggests the last component of the given name and starts the dialog in the Downloads folder or
 * the home folder. ScriptedDialog returns one fixed choice and records every suggested name and
 * start folder. HeldDialog blocks each call until the test releases it, which shows that open
 * dialogs do not stop other tasks on runtime. The tests cover cancel, invalid choices, write
 * failures, full disks, links, another user watching the folder, and a hard stop while content is
 * staged. Tests that need root to mount a SmallDisk or to switch users skip themselves without it.
 */
#include "commands/save_download_as.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/export_file.h"
#include "temp_home.h"
#include "tests/support/scoped_env.h"

namespace vz::commands {
namespace {

namespace fs = std::filesystem;
using platform::DialogChoice;
using vz::test::read_file;
using vz::test::ScopedEnv;
using vz::test::write_file;

// Copies each char into one byte, so test contents can be written as string literals.
std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// Answers every dialog with the scripted choice and remembers what it was asked.
class ScriptedDialog : public platform::SaveDialog {
 public:
  // The same choice is returned on every call, so one dialog can serve several saves in a row.
  explicit ScriptedDialog(DialogChoice choice) : choice_(std::move(choice)) {}
  // Records the call under the mutex, because save_download_as may call it from a thread other
  // than the one reading suggested() or folders().
  DialogChoice choose_save_path(const std::string& suggested_name,
                                const fs::path& start_folder) override {
    std::lock_guard lock(m_);
    suggested_.push_back(suggested_name);
    folders_.push_back(start_folder);
    return choice_;
  }
  // Returns a copy taken under the lock, so the caller never reads the vector while a call is
  // appending to it.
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

// Each test gets a fresh temporary directory and its own runtime. tmp is declared before dir, so
// dir is set from an already constructed TempDir.
class SaveDownloadAs : public ::testing::Test {
 protected:
  vz::test::TempDir tmp;
  const fs::path dir = tmp.path();
  rt::Runtime runtime;
};

TEST_F(SaveDownloadAs, WritesTheChosenPathAndSuggestsTheLastComponent) {
  ScriptedDialog dialog(DialogChoice::at(dir / "chosen.docx"));
  // Only "summary.docx", the part after the last '/', may reach the dialog as the suggested name.
  auto r = save_download_as(runtime, dialog, "reports/2024/summary.docx", bytes_of("report"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (dir / "chosen.docx").string());
  EXPECT_EQ(read_file(dir / "chosen.docx"), "report");
  EXPECT_EQ(dialog.suggested(), std::vector<std::string>{"summary.docx"});

  ScriptedDialog windows_style(DialogChoice::at(dir / "b.xlsx"));
  // Backslashes also count as separators, so only the last component is suggested. Empty content
  // still succeeds.
  ASSERT_TRUE(save_download_as(runtime, windows_style, "..\\out\\表格.xlsx", {}).ok());
  EXPECT_EQ(windows_style.suggested(), std::vector<std::string>{"表格.xlsx"});

  // A path that is not UTF-8 is written as it is and answered with replacement characters.
  ScriptedDialog latin1(DialogChoice::at(dir / "caf\xe9.txt"));
  r = save_download_as(runtime, latin1, "a.txt", bytes_of("x"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The lone byte 0xE9 is not valid UTF-8, so the answer shows U+FFFD in its place, while the file
  // on disk keeps the raw byte in its name.
  EXPECT_EQ(*r, (dir / "caf\uFFFD.txt").string());
  EXPECT_EQ(read_file(dir / "caf\xe9.txt"), "x");
}

// The dialog opens in the Downloads folder, else the home folder; never in the working folder.
TEST_F(SaveDownloadAs, TheDialogOpensInTheDownloadsFolder) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  // ScopedEnv puts both variables back when the test ends.
  ScopedEnv env;
  env.unset("USERPROFILE");
  env.set("HOME", home.string());
  ScriptedDialog dialog(DialogChoice::cancelled());
  // First call: HOME has no Downloads yet, so the dialog starts in home itself.
  ASSERT_TRUE(save_download_as(runtime, dialog, "a.txt", {}).ok());
  fs::create_directories(home / "Downloads");
  // Second call: HOME/Downloads now exists and is preferred.
  ASSERT_TRUE(save_download_as(runtime, dialog, "a.txt", {}).ok());
  env.set("USERPROFILE", (dir / "profile").string());
  fs::create_directories(dir / "profile" / "Downloads");
  // Third call: USERPROFILE is set and has a Downloads folder, so it wins over HOME.
  ASSERT_TRUE(save_download_as(runtime, dialog, "a.txt", {}).ok());
  env.unset("USERPROFILE");
  env.unset("HOME");
  // Fourth call: with neither variable set, the start folder is an empty path, not the working
  // folder.
  ASSERT_TRUE(save_download_as(runtime, dialog, "a.txt", {}).ok());
  // The four start folders in call order. The cancelled choice lets every call succeed without
  // writing anything.
  EXPECT_EQ(dialog.folders(), (std::vector<fs::path>{home, home / "Downloads",
                                                     dir / "profile" / "Downloads", fs::path()}));
}

TEST_F(SaveDownloadAs, ReplacesTheContentOfAnExistingFile) {
  // The old content is longer than "new", so a write that did not truncate would leave an old tail
  // behind.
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
  // Nothing was created in dir, not even a temporary, yet the dialog was still asked exactly once.
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(dialog.suggested().size(), 1u);
}

TEST_F(SaveDownloadAs, Failures) {
  // A choice that is not a local path is an error, not a cancel.
  ScriptedDialog remote(DialogChoice::not_a_path());
  auto r = save_download_as(runtime, remote, "a.txt", bytes_of("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "无效的保存路径");

  ScriptedDialog missing_folder(DialogChoice::at(dir / "no" / "such" / "a.txt"));
  r = save_download_as(runtime, missing_folder, "a.txt", bytes_of("x"));
  ASSERT_FALSE(r.ok());
  // The system's error text follows the fixed prefix. A missing parent folder is not created.
  EXPECT_EQ(r.error(), "写入文件失败: No such file or directory");

  // Choosing the folder itself fails only when writing. Only the prefix is checked.
  ScriptedDialog a_folder(DialogChoice::at(dir));
  r = save_download_as(runtime, a_folder, "a.txt", bytes_of("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("写入文件失败: ")) << r.error();
}

TEST_F(SaveDownloadAs, AFullDiskLeavesNothingAtTheChosenPath) {
  vz::test::SmallDisk disk(dir / "small");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
  // 256 KiB of 0x5a, more than the small file system can hold.
  const std::vector<std::uint8_t> big(256 * 1024, 0x5a);
  ScriptedDialog dialog(DialogChoice::at(dir / "small" / "a.bin"));
  auto r = save_download_as(runtime, dialog, "a.bin", big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "写入文件失败: No space left on device");
  // No partial file and no temporary remain after the failed write.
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
  // Sized so that, with the 12 KiB file in place, about 8 KiB stays free. The assertion below
  // checks that the disk really is nearly full.
  write_file(small / "filler", std::string(64 * 1024 - 12 * 1024 - 8 * 1024, 'f'));
  const auto space = fs::space(small);
  ASSERT_LE(space.available, 8u * 1024) << "the disk is not nearly full";

  ScriptedDialog dialog(DialogChoice::at(target));
  // 24 KiB of new content cannot fit in about 8 KiB free, so the save must fail.
  auto r =
      save_download_as(runtime, dialog, "digao.xlsx", std::vector<std::uint8_t>(24 * 1024, 'n'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "写入文件失败: No space left on device");
  EXPECT_TRUE(read_file(target) == old) << "the old file changed";
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Only the target and filler remain, so no temporary was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 2);

  // A three-byte replacement fits, and it must keep the old file's 0640 mode rather than get a
  // default one.
  r = save_download_as(runtime, dialog, "digao.xlsx", bytes_of("new"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 2);
}

// Runs `fn` in a child process of another user (uid 65534, no groups); what it returns.
std::string as_other_user(const std::function<std::string()>& fn) {
  // The pipe carries the child's result string back to the parent.
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  // In the child, supplementary groups are dropped, then the gid is set, then the uid. The uid
  // comes last because after it the process could no longer change the other two.
  if (pid == 0) {
    ::close(out[0]);
    std::string r = "could not become the other user";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      // fn runs only if all three calls succeeded. Otherwise the fixed message is sent back, and
      // it fails any exact comparison.
      r = fn();
    }
    (void)!::write(out[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  // Reads until EOF, which arrives once the child exits and its write end is closed.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    got.append(buf, size_t(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

// Collects the entry names of dir, sorted, so whole folder contents can be compared at once.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// Over the user's 0600 file in a folder others can list, written slowly: another user watching
// the folder the whole time opens nothing of the new content, and the file keeps its mode.
TEST_F(SaveDownloadAs, NoOtherUserCanOpenTheContentWhileItIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // 0755 lets the other user list dir and open any entry whose own mode allows it.
  fs::permissions(dir, fs::perms(0755));
  const fs::path target = dir / "secret.xlsx";
  write_file(target, "old");
  fs::permissions(target, fs::perms(0600));
  // Set for the whole test so the write is slow, as the comment above the test says, and the
  // watcher gets many passes over it.
  ScopedEnv pause("VOVEZARAZA_TEST_EXPORT_PAUSE_MS", "40");
  // The watcher runs in a process of its own for a fixed time, well beyond the write.
  auto watcher = std::async(std::launch::async, [&] {
    return as_other_user([&] {
      std::string opened;
      // The watcher runs for 1.5 s, longer than the 100 ms head start plus the save.
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      while (std::chrono::steady_clock::now() < end) {
        for (const auto& e : fs::directory_iterator(dir)) {
          // O_NONBLOCK keeps the open from hanging on a FIFO. Any entry that opens is recorded by
          // name.
          const int fd = ::open(e.path().c_str(), O_RDONLY | O_NONBLOCK);
          if (fd < 0) continue;
          opened += e.path().filename().string() + " ";
          ::close(fd);
        }
      }
      return opened;
    });
  });
  // Gives the watcher time to fork and switch user before the save starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ScriptedDialog dialog(DialogChoice::at(target));
  // 2 << 20 bytes is 2 MiB.
  const std::vector<std::uint8_t> big(2 << 20, 's');
  auto r = save_download_as(runtime, dialog, "secret.xlsx", big);
  // An empty string means the other user never opened any entry: not the old 0600 file and not any
  // staged copy.
  EXPECT_EQ(watcher.get(), "");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fs::file_size(target), big.size());
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
  // Only the target remains afterwards, so no temporary was left.
  EXPECT_EQ(names_in(dir), std::set<std::string>{"secret.xlsx"});
}

// A hard stop while the content is staged, before it has its name, leaves nothing in the folder
// that anyone can find.
TEST_F(SaveDownloadAs, AHardStopBeforeTheContentIsPlacedLeavesNothingBehind) {
  // The child stages 2 MiB in dir, then kills itself with SIGKILL so that no cleanup runs. If
  // staging failed it uses SIGTERM instead, which the parent reports as a staging failure.
  const pid_t child = ::fork();
  if (child == 0) {
    auto staged = platform::StagedFile::write(dir, std::vector<std::uint8_t>(2 << 20, 'p'));
    ::kill(::getpid(), staged ? SIGKILL : SIGTERM);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL) << "the content could not be staged";
  // An empty listing means the staged content never had a name anyone could find in dir.
  EXPECT_EQ(names_in(dir), std::set<std::string>{});
}

// Saving over a link replaces the content of the file it leads to, beside that file; the link
// stays, and the answer is the path the user chose.
TEST_F(SaveDownloadAs, OverALinkTheFileItLeadsToGetsTheContent) {
  fs::create_directories(dir / "share");
  fs::create_directories(dir / "Downloads");
  // Each case puts a different kind of symlink at the chosen path.
  const struct {
    const char* what;
    fs::path link_to;
  } cases[] = {
      {"an absolute link", dir / "share" / "team.xlsx"},
      {"a relative link", fs::path("..") / "share" / "team.xlsx"},
      {"a link to a link", dir / "share" / "alias.xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // team.xlsx and alias.xlsx are reset each round, so one case cannot affect the next.
    write_file(dir / "share" / "team.xlsx", "the team's old content");
    fs::permissions(dir / "share" / "team.xlsx", fs::perms(0640));
    fs::remove(dir / "share" / "alias.xlsx");
    // alias.xlsx points to team.xlsx relative to share, which makes the two-step chain for the
    // third case.
    fs::create_symlink("team.xlsx", dir / "share" / "alias.xlsx");
    const fs::path chosen = dir / "Downloads" / "secret.xlsx";
    fs::remove(chosen);
    // In the relative case, ".." is resolved from Downloads, so the link reaches
    // dir/share/team.xlsx.
    fs::create_symlink(c.link_to, chosen);
    ScriptedDialog dialog(DialogChoice::at(chosen));
    auto r = save_download_as(runtime, dialog, "secret.xlsx", bytes_of("new"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, chosen.string());
    EXPECT_TRUE(fs::is_symlink(chosen));
    // The link keeps its exact target text, whether relative or absolute.
    EXPECT_EQ(fs::read_symlink(chosen), c.link_to);
    EXPECT_TRUE(fs::is_symlink(dir / "share" / "alias.xlsx"));
    EXPECT_EQ(read_file(dir / "share" / "team.xlsx"), "new");
    EXPECT_EQ(fs::status(dir / "share" / "team.xlsx").permissions(), fs::perms(0640));
    // No temporary remains in share, beside the file that received the content.
    EXPECT_EQ(names_in(dir / "share"), (std::set<std::string>{"alias.xlsx", "team.xlsx"}));
    EXPECT_EQ(names_in(dir / "Downloads"), std::set<std::string>{"secret.xlsx"});
  }
  // A link that leads to nothing is never followed to make a file elsewhere: it is replaced.
  const fs::path dangling = dir / "Downloads" / "dangling.xlsx";
  fs::create_symlink(dir / "share" / "missing.xlsx", dangling);
  ScriptedDialog dialog(DialogChoice::at(dangling));
  ASSERT_TRUE(save_download_as(runtime, dialog, "dangling.xlsx", bytes_of("new")).ok());
  // The dangling link itself has become a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dangling)));
  EXPECT_FALSE(fs::exists(dir / "share" / "missing.xlsx"));
}

// A colleague's 0666 file in a sticky 1777 folder: the user may write it but not rename over it.
// Its content is replaced in place, owner, mode and identity kept; where the new content does not
// fit on the disk, the file stays as it was.
TEST_F(SaveDownloadAs, AFileWeMayWriteButNotRenameOverGetsItsContentInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path shared = dir / "shared";
  vz::test::SmallDisk disk(shared);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
  fs::permissions(dir, fs::perms(0755));
  fs::permissions(shared, fs::perms(01777));
  const fs::path target = shared / "digao.xlsx";
  write_file(target, std::string(1024, 'o'));
  fs::permissions(target, fs::perms(0666));
  // The inode, owner and mode before the save, compared after the in-place write.
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  // Runs save_as_blocking as the other user, who may write the 0666 file but may not rename over a
  // root-owned file in a sticky folder. Returns "saved <path>" or "failed <error>".
  const auto save = [&](std::size_t size) {
    return as_other_user([&] {
      ScriptedDialog dialog(DialogChoice::at(target));
      // Called directly, without runtime, inside the forked child.
      auto r = save_as_blocking(dialog, "digao.xlsx", std::vector<std::uint8_t>(size, 'n'));
      return r.ok() ? "saved " + *r : "failed " + r.error();
    });
  };
  EXPECT_EQ(save(3000), "saved " + target.string());
  EXPECT_EQ(read_file(target), std::string(3000, 'n'));
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // The same inode and root as owner show the file was rewritten in place, not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  EXPECT_EQ(names_in(shared), std::set<std::string>{"digao.xlsx"});

  // The staged copy fits; the file's own growth does not: it keeps its old content.
  write_file(shared / "filler", std::string(fs::space(shared).available - 12 * 1024, 'f'));
  ASSERT_EQ(fs::space(shared).available, 12u * 1024);
  // 9 KiB can be staged in the 12 KiB free, which leaves about 3 KiB. Growing the file in place
  // from 3000 bytes to 9 KiB needs more than that, so the save fails.
  EXPECT_EQ(save(9 * 1024), "failed 写入文件失败: No space left on device");
  EXPECT_EQ(read_file(target), std::string(3000, 'n'));
  // No staged temporary is left beside the file.
  EXPECT_EQ(names_in(shared), (std::set<std::string>{"digao.xlsx", "filler"}));
}

TEST_F(SaveDownloadAs, NoFileNameIsRefusedWithoutADialog) {
  ScriptedDialog dialog(DialogChoice::at(dir / "x"));
  // Names with no last component: empty, "..", the root, and a path ending in "..".
  for (const char* name : {"", "..", "/", "a/.."}) {
    auto r = save_download_as(runtime, dialog, name, bytes_of("x"));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "非法文件名");
  }
  // Each name is refused before the dialog is asked, and nothing is written.
  EXPECT_TRUE(dialog.suggested().empty());
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(SaveDownloadAs, ADialogThatFailsAnswersTheTaskFailure) {
  // The exception text comes back inside the task's failure message.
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
  // Each answer is folder_ joined with the suggested name.
  explicit HeldDialog(fs::path folder) : folder_(std::move(folder)) {}
  // Counts itself as open, wakes wait_until_open, then blocks until release.
  DialogChoice choose_save_path(const std::string& suggested_name, const fs::path&) override {
    std::unique_lock lock(m_);
    ++open_;
    cv_.notify_all();
    // released_ stays true once set, so dialogs opened after release return at once.
    cv_.wait(lock, [&] { return released_; });
    return DialogChoice::at(folder_ / suggested_name);
  }
  // Blocks the test until at least n calls are waiting inside choose_save_path.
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
  // Both dialogs are blocked at once, so neither save waits for the other's dialog.
  dialog.wait_until_open(2);  // both dialogs are open at the same time

  // A plain task and a blocking task both finish while the two dialogs are held, so open dialogs
  // do not keep other work from running.
  auto task = runtime.spawn([] { return util::Result<int>(7); });
  auto blocking = runtime.spawn_blocking([] { return util::Result<int>(8); });
  EXPECT_EQ(*task.join(), 7);
  EXPECT_EQ(*blocking.join(), 8);
  // Both saves are still waiting on their held dialogs.
  EXPECT_FALSE(first.finished());
  EXPECT_FALSE(second.finished());

  dialog.release();
  auto one = first.join();
  auto two = second.join();
  ASSERT_TRUE(one.ok() && two.ok());
  // Each answer is the folder joined with that call's own suggested name.
  EXPECT_EQ(*one, (dir / "one.txt").string());
  EXPECT_EQ(*two, (dir / "two.txt").string());
  EXPECT_EQ(read_file(dir / "one.txt"), "1");
  EXPECT_EQ(read_file(dir / "two.txt"), "2");
}

}  // namespace
}  // namespace vz::commands
