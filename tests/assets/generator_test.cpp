// The generator as the build runs it: its refusals, and a reproducible output.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support.h"

namespace vz::assets {
namespace {
namespace fs = std::filesystem;

// status is the tool's exit code, or -1 if popen failed or the tool did not exit normally; output
// holds stdout and stderr together, merged by 2>&1.
struct ToolRun {
  int status;
  std::string output;
};

ToolRun gen_assets(const std::string& args) {
  // Only the tool's path is quoted, so a build path with spaces survives the shell. The args are
  // appended as given, so callers quote their own paths, as base_args does.
  const std::string cmd = std::string("'") + VZ_GEN_ASSETS + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  // The loop reads 4096-byte chunks until fread returns 0 at end of output.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
    out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the test name make the directory unique to each test. remove_all clears
    // anything left from an earlier run with the same name.
    dir_ = fs::temp_directory_path() /
           ("vz-gen-assets-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "pages/js/vendor");
    std::ofstream(dir_ / "pages/index.html") << "<!DOCTYPE html><p>main</p>\n";
    std::ofstream(dir_ / "pages/js/vendor/lib.js") << "window.lib = 1;\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string base_args(const fs::path& out) const {
    return "--out '" + out.string() + "' --function t --dir '" + (dir_ / "pages").string() +
           "' --prefix /static --top index.html";
  }

  fs::path dir_;
};

TEST_F(Generator, AMissingLibraryFailsWithTheRemedy) {
  const fs::path out = dir_ / "t.cpp";
  // The --extra file does not exist. The tool must exit with 1, name the remedy and write no
  // output file.
  const ToolRun r = gen_assets(base_args(out) + " --extra /static/js/vendor/echarts.min.js=" +
                               (dir_ / "node_modules/echarts/dist/echarts.min.js").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("node_modules/echarts/dist/echarts.min.js (for "
                          "/static/js/vendor/echarts.min.js) is missing: run scripts/setup.sh"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(Generator, AKeyFromTwoFilesIsRefused) {
  const fs::path lib = dir_ / "lib.js";
  std::ofstream(lib) << "window.other = 1;\n";
  // The pages folder already gives /static/js/vendor/lib.js under the prefix /static, so mapping
  // the extra file to the same key makes two sources for one key.
  const ToolRun r =
      gen_assets(base_args(dir_ / "t.cpp") + " --extra /static/js/vendor/lib.js=" + lib.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("key /static/js/vendor/lib.js comes from both"), std::string::npos)
      << r.output;
}

TEST_F(Generator, TheSameInputGivesTheSameSource) {
  const ToolRun a = gen_assets(base_args(dir_ / "a.cpp"));
  const ToolRun b = gen_assets(base_args(dir_ / "b.cpp"));
  ASSERT_EQ(a.status, 0) << a.output;
  ASSERT_EQ(b.status, 0) << b.output;
  EXPECT_NE(a.output.find("3 entries, 2 blocks"), std::string::npos) << a.output;
  // Two runs writing to different output paths must produce byte-identical files.
  EXPECT_EQ(test::read_bytes(dir_ / "a.cpp"), test::read_bytes(dir_ / "b.cpp"));
}

}  // namespace
}  // namespace vz::assets
