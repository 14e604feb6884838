// The export tests' own ground: a temporary folder that stands in for the user's home (HOME set,
// USERPROFILE unset, both restored afterwards), and a small disk to see what a full one does.
// Temporary folders, environment overrides and files come from the shared test library.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vz::test {

// A small file system mounted at `dir` for one test, to see what a full disk does. Mounting needs
// root; `mounted()` is false where it is not allowed, and the test skips.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string cmd = "mount -t tmpfs -o size=64k tmpfs '" + dir.string() + "' 2>/dev/null";
    mounted_ = geteuid() == 0 && std::system(cmd.c_str()) == 0;
  }
  ~SmallDisk() {
    // Lazily: a folder watch of the GTK file chooser may still hold it for a moment.
    if (mounted_) (void)std::system(("umount -l '" + dir_.string() + "'").c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// HOME points at a fresh folder, USERPROFILE is unset.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", root.string());
    env.unset("USERPROFILE");
  }
  std::filesystem::path downloads() const { return root / "Downloads"; }

  TempDir home_;
  const std::filesystem::path root = home_.path();
  ScopedEnv env;  // HOME and USERPROFILE, and whatever a test changes on top
};

}  // namespace vz::test
