/*
 * Tests save_download and file_name_of. save_download writes bytes into the Downloads folder under
 * the user's home, taken from USERPROFILE when it is non-empty and else from HOME, and creates the
 * folder and its parents. file_name_of reduces a name to its last component, treating both '/' and
 * '\\' as separators. When the name is taken, the export tries "stem (n).ext" for n from 1 to 99
 * and leaves existing files, links and full-disk failures without changes under the name. TempHome
 * provides root, env and downloads(). One test checks that leftover temporaries of dead writers
 * are removed by the next export, while those of live or locked writers stay.
 */
#include "commands/save_download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_home.h"

namespace vz::commands {
namespace {

namespace fs = std::filesystem;
using vz::test::read_file;
using vz::test::write_file;

// Copies each char into one byte, so contents can be written as string literals.
std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// Each test gets its own home under root, with env and downloads() from TempHome.
class SaveDownload : public vz::test::TempHome {};

TEST_F(SaveDownload, PicksTheFirstFreeName) {
  struct Case {
    std::vector<std::string> files;    // already in Downloads
    std::vector<std::string> folders;  // already in Downloads
    std::string default_name;
    std::string written;
  };
  // Worked cases: "archive.tar.gz" splits at the last dot, giving "archive.tar (1).gz". ".env" is
  // all stem, giving ".env (1)". "draft." drops its trailing dot. "..." becomes ".. (1)".
  const Case cases[] = {
      {{"report.docx", "report (1).docx"}, {}, "report.docx", "report (2).docx"},
      {{}, {"notes"}, "notes", "notes (1)"},
      {{}, {}, "sub/dir/a.txt", "a.txt"},
      {{}, {}, "..\\x.txt", "x.txt"},
      {{}, {}, "C:\\Users\\me\\授信报告.docx", "授信报告.docx"},
      {{"b"}, {}, "a/b/.", "b (1)"},
      {{"archive.tar.gz"}, {}, "archive.tar.gz", "archive.tar (1).gz"},
      {{".env"}, {}, ".env", ".env (1)"},
      {{"draft."}, {}, "draft.", "draft (1)"},
      {{"..."}, {}, "...", ".. (1)"},
      // Numbered names are built from the original stem, not from the last candidate.
      {{"r.txt", "r (1).txt", "r (2).txt", "r (3).txt"}, {}, "r.txt", "r (4).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_name);
    // Downloads is recreated for each case, so files from earlier cases do not take names.
    fs::remove_all(downloads());
    fs::create_directories(downloads());
    for (const auto& f : c.files)
      write_file(downloads() / f, "old " + f);
    for (const auto& d : c.folders)
      fs::create_directory(downloads() / d);

    auto r = save_download(c.default_name, bytes_of("new content"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (downloads() / c.written).string());
    EXPECT_EQ(read_file(downloads() / c.written), "new content");
    // Every file already there keeps its old content.
    for (const auto& f : c.files)
      EXPECT_EQ(read_file(downloads() / f), "old " + f);
  }
}

TEST_F(SaveDownload, CreatesTheDownloadsFolderWithParents) {
  // Removes the whole home, so Downloads and all its parents must be created.
  fs::remove_all(root);
  // The bytes 0, 1 and 0xff must survive unchanged.
  auto r = save_download("a.bin", bytes_of(std::string("\0\x01\xff", 3)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(downloads() / "a.bin"), std::string("\0\x01\xff", 3));
  // Empty content still makes a file.
  r = save_download("empty.txt", {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::is_regular_file(downloads() / "empty.txt"));
  EXPECT_EQ(fs::file_size(downloads() / "empty.txt"), 0u);
}

TEST_F(SaveDownload, RefusesNamesWithoutAFileNameAfterMakingTheFolder) {
  for (const char* name : {"", ".", "..", "/", "\\", "a/..", "./", "x\\..\\"}) {
    SCOPED_TRACE(name);
    fs::remove_all(downloads());
    auto r = save_download(name, bytes_of("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "非法文件名");
    // Downloads is created before the name is refused, and it stays empty.
    EXPECT_TRUE(fs::is_directory(downloads()));
    EXPECT_TRUE(fs::is_empty(downloads()));
  }
}

TEST_F(SaveDownload, HomeIsUserProfileThenHome) {
  const fs::path other = root / "profile";
  env.set("USERPROFILE", other.string());
  auto r = save_download("a.txt", bytes_of("x"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (other / "Downloads" / "a.txt").string());
  // USERPROFILE wins, so HOME's Downloads is never created.
  EXPECT_FALSE(fs::exists(downloads()));

  // An empty profile folder counts as none: HOME is used, never a folder relative to here.
  env.set("USERPROFILE", "");
  r = save_download("b.txt", bytes_of("x"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (downloads() / "b.txt").string());

  env.unset("USERPROFILE");
  // An empty HOME counts as missing, just like an unset one.
  env.set("HOME", "");
  r = save_download("a.txt", bytes_of("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "无法定位用户主目录");

  env.unset("HOME");
  r = save_download("a.txt", bytes_of("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "无法定位用户主目录");
}

TEST_F(SaveDownload, DownloadsThatIsAFileCannotBeCreated) {
  // A regular file named Downloads makes folder creation fail. The message carries a cause after
  // the prefix, and the file is left untouched.
  write_file(downloads(), "i am a file");
  auto r = save_download("a.txt", bytes_of("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("创建下载目录失败: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("创建下载目录失败: ").size());
  EXPECT_EQ(read_file(downloads()), "i am a file");
}

TEST_F(SaveDownload, WriteFailureNamesTheCause) {
  // Too long for the file system even though it is a single component.
  auto r = save_download(std::string(300, 'n') + ".txt", bytes_of("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("写入文件失败: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("写入文件失败: ").size());
}

TEST_F(SaveDownload, AFullDiskLeavesNothingUnderTheName) {
  vz::test::SmallDisk disk(downloads());
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
  const std::vector<std::uint8_t> big(256 * 1024, 0x5a);
  auto r = save_download("report.docx", big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "写入文件失败: No space left on device");
  // No partial file or temporary remains in Downloads.
  EXPECT_TRUE(fs::is_empty(downloads()));
  // The next try gets the name itself again, not a numbered one.
  r = save_download("report.docx", bytes_of("small"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (downloads() / "report.docx").string());
  EXPECT_EQ(read_file(downloads() / "report.docx"), "small");
}

TEST_F(SaveDownload, ANulInTheNameIsRefusedBeforeAnyLookup) {
  fs::create_directories(downloads() / "x");
  write_file(downloads() / "a", "old a");
  for (const std::string& name :
       {std::string("a\0b.txt", 7), std::string("x/y\0", 4), std::string("\0", 1)}) {
    SCOPED_TRACE(name.size());
    auto r = save_download(name, bytes_of("new"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "写入文件失败: file name contains a NUL byte");
  }
  EXPECT_EQ(read_file(downloads() / "a"), "old a");
  // Two entries, folder x and file a, so nothing was added.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads()), fs::directory_iterator()), 2);
}

TEST_F(SaveDownload, NeverWritesThroughASymbolicLink) {
  fs::create_directories(downloads());
  const fs::path outside = root / "outside.txt";
  fs::create_symlink(outside, downloads() / "link.txt");  // dangling
  auto r = save_download("link.txt", bytes_of("x"));
  ASSERT_TRUE(r.ok()) << r.error();
  // A dangling link still takes the name, so the numbered name is used and the link's target is
  // never created.
  EXPECT_EQ(*r, (downloads() / "link (1).txt").string());
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(SaveDownload, AllNinetyNineNumbersTakenReplacesNothing) {
  fs::create_directories(downloads());
  write_file(downloads() / "report.docx", "original");
  // Takes every number from 1 to 99.
  for (int i = 1; i <= 99; ++i) {
    write_file(downloads() / ("report (" + std::to_string(i) + ").docx"), std::to_string(i));
  }
  auto r = save_download("report.docx", bytes_of("new"));
  ASSERT_FALSE(r.ok());
  // The error names the base path, not any numbered one.
  EXPECT_EQ(r.error(), "下载目录中同名文件过多: " + (downloads() / "report.docx").string());
  EXPECT_EQ(read_file(downloads() / "report.docx"), "original");
  for (int i = 1; i <= 99; ++i) {
    EXPECT_EQ(read_file(downloads() / ("report (" + std::to_string(i) + ").docx")),
              std::to_string(i));
  }
  // Still 100 entries, so nothing was added or replaced.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads()), fs::directory_iterator()), 100);

  // With one number free again, that one is used.
  fs::remove(downloads() / "report (57).docx");
  r = save_download("report.docx", bytes_of("new"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (downloads() / "report (57).docx").string());
}

TEST_F(SaveDownload, ConcurrentSavesOfOneNameGetDistinctFiles) {
  constexpr int kWriters = 8;
  std::vector<std::string> paths(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // Eight threads race on one name. Each must get its own path holding its own content.
    writers.emplace_back([&, i] {
      auto r = save_download("same.txt", bytes_of("writer " + std::to_string(i)));
      paths[i] = r.ok() ? *r : "error: " + r.error();
    });
  }
  for (auto& t : writers)
    t.join();
  // Eight distinct paths, so no writer overwrote another.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), size_t{kWriters});
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(read_file(paths[i]), "writer " + std::to_string(i)) << paths[i];
  }
}

// Field 22 of /proc/<pid>/stat, the process's start after boot: with the id, what a temporary of
// an export names its writer by.
std::string start_time_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may contain spaces, so parsing starts after the last ')'. The
  // next token is field 3, and the loop stops at field 22.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    rest >> field;
  return field;
}

// Temporaries that hard stops left behind go with the next export into the folder, but only those
// whose writer is certainly gone: its process ended, and nobody holds the lock on it.
TEST_F(SaveDownload, AbandonedTemporariesGoWithTheNextExport) {
  fs::create_directories(downloads());
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Waits until the child shows state Z: it has exited, but its stat file can still be read until
  // it is reaped.
  while (read_file("/proc/" + std::to_string(child) + "/stat").find(") Z ") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string dead = std::to_string(child) + "-" + start_time_of(child);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string self = std::to_string(getpid()) + "-" + start_time_of(getpid());
  // This process's own pid with start time 1 matches no live process, so its writer counts as
  // gone.
  const std::string reused = std::to_string(getpid()) + "-1";

  // Temporary names are the prefix, pid-starttime, and a suffix.
  const std::string gone = ".vovezaraza-export-" + dead + "-aaaaaa";
  const std::string gone_too = ".vovezaraza-export-" + reused + "-bbbbbb";
  const std::string locked = ".vovezaraza-export-" + dead + "-cccccc";
  const std::string ours = ".vovezaraza-export-" + self + "-dddddd";
  // odd does not fit the pid-starttime pattern, so it is left alone.
  const std::string odd = ".vovezaraza-export-zz";
  for (const auto& n : {gone, gone_too, locked, ours, odd, std::string(".hidden")})
    write_file(downloads() / n, "part");
  // The exclusive flock is held during the export, so locked stays even though its writer is dead.
  const int lock = ::open((downloads() / locked).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  auto r = save_download("report.xlsx", bytes_of("whole"));
  ASSERT_TRUE(r.ok()) << r.error();
  ::close(lock);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(downloads()))
    left.insert(e.path().filename().string());
  // gone and gone_too were removed. locked, ours, odd and .hidden stay beside the new file.
  EXPECT_EQ(left, (std::set<std::string>{locked, ours, odd, ".hidden", "report.xlsx"}));
}

TEST(FileNameOf, LastComponent) {
  struct Case {
    const char* name;
    const char* want;  // null: none
  };
  // Worked cases: "a/." gives "a" because "." is skipped. "a\\b\\\\" skips the trailing separators
  // and gives "b". "a/.." and "//" have no file name.
  const Case cases[] = {
      {"a.txt", "a.txt"},     {"sub/dir/a.txt", "a.txt"},
      {"..\\x.txt", "x.txt"}, {"a/b/", "b"},
      {"a\\b\\\\", "b"},      {"./a", "a"},
      {"a/.", "a"},           {"a b .docx", "a b .docx"},
      {"", nullptr},          {".", nullptr},
      {"..", nullptr},        {"/", nullptr},
      {"a/..", nullptr},      {"//", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = file_name_of(c.name);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.name;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.name;
    }
  }
}

}  // namespace
}  // namespace vz::commands
