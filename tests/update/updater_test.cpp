// The updater component against real local HTTPS servers: version order, the walk of the
// endpoints, its own package download with the signature check, and the installer hand-off with
// real processes.
#include "update/updater.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "platform/installer.h"
#include "tests/support/silent_server.h"
#include "tests/update/update_fixture.h"
#include "update/semver.h"
#include "update/update_env.h"

namespace vz::update_test {
namespace {

using update::compare_semantic_versions;
using update::parse_semantic_version;

TEST(SemanticVersion, StrictForm) {
  // Accepted forms include pre-release and build identifiers, a major version equal to 2^64 - 1,
  // and a numeric pre-release identifier longer than any 64-bit number.
  for (const char* good : {"0.2.19", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y.z",
                           "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+001",
                           "18446744073709551615.0.0", "1.0.0-99999999999999999999999"}) {
    EXPECT_TRUE(parse_semantic_version(good)) << good;
  }
  // Rejected forms: leading zeros in version numbers and in numeric pre-release identifiers, empty
  // identifiers, a second '+', surrounding spaces, a "v" prefix, fewer or more than three parts,
  // and a major version one past 2^64 - 1.
  for (const char* bad : {"",
                          "v1.2.3",
                          "1.2",
                          "1.2.3.4",
                          "01.2.3",
                          "1.02.3",
                          "1.2.03",
                          "1.2.3-01",
                          "1.2.3-",
                          "1.2.3+",
                          "1.2.3-a..b",
                          "1.2.3-a_b",
                          "1.2.3+a+b",
                          " 1.2.3",
                          "1.2.3 ",
                          "1.-2.3",
                          "1..3",
                          "+1.2.3",
                          "18446744073709551616.0.0",
                          "1.2.x"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(SemanticVersion, PrecedenceChain) {
  // Each orders strictly before the next.
  const std::vector<std::string> chain = {
      "0.2.9",      "0.2.19-rc.1",  "0.2.19",        "0.2.20-beta.1",
      "0.10.0",     "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",      "2.0.0",        "10.0.0",        "18446744073709551615.0.0"};
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    const auto a = *parse_semantic_version(chain[i]);
    const auto b = *parse_semantic_version(chain[i + 1]);
    // Both directions are checked, so the comparison is shown to be antisymmetric and not just
    // negative.
    EXPECT_LT(compare_semantic_versions(a, b), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(compare_semantic_versions(b, a), 0) << chain[i + 1] << " > " << chain[i];
  }
  // Build metadata plays no part in precedence: 1.0.0+a equals 1.0.0+b.
  EXPECT_EQ(compare_semantic_versions(*parse_semantic_version("1.0.0+a"),
                                      *parse_semantic_version("1.0.0+b")),
            0);
  // Numeric pre-release identifiers compare by value, not as text: as text, the 19-digit
  // "9999999999999999999" would sort after the 20-digit "10000000000000000000".
  EXPECT_LT(compare_semantic_versions(*parse_semantic_version("1.0.0-9999999999999999999"),
                                      *parse_semantic_version("1.0.0-10000000000000000000")),
            0);
}

class Updater : public UpdateTest {
 protected:
  // Builds from the fixture's environment with the given endpoints; the build is expected to
  // succeed.
  update::Updater updater(std::vector<std::string> endpoints) {
    auto u = update::make_updater(env(std::move(endpoints)));
    EXPECT_TRUE(u) << u.error();
    return std::move(*u);
  }
};

TEST_F(Updater, BuildRefusesUnusableConfiguration) {
  // A verifier that accepts everything, so only the configuration and the version decide the
  // result.
  const update::UpdaterSetup setup{kTarget, [](auto, auto, auto) { return true; }, {}};
  const struct {
    nlohmann::json section;
    const char* version;
    const char* error;
  } cases[] = {
      {nullptr, "0.2.19", "updater 配置缺失"},
      {{{"pubkey", "k"}}, "0.2.19", "updater 配置缺少 endpoints"},
      {{{"endpoints", {1, 2}}, {"pubkey", "k"}}, "0.2.19", "updater 配置缺少 endpoints"},
      {{{"endpoints", {"https://x/latest.json"}}}, "0.2.19", "updater 配置缺公钥（pubkey）"},
      {{{"endpoints", {"https://x/latest.json"}},
        {"pubkey", "k"},
        {"windows", {{"installMode", 1}}}},
       "0.2.19",
       "updater 配置的 installMode 不是文本"},
      {{{"endpoints", {"https://x/latest.json"}}, {"pubkey", "k"}},
       "v0.2.19",
       "当前版本号无效: v0.2.19"},
  };
  for (const auto& c : cases) {
    auto u = update::build_updater(settings(c.section), c.version, setup);
    ASSERT_FALSE(u) << c.section.dump();
    EXPECT_EQ(u.error(), c.error);
  }
  // Non-text endpoints are dropped, leaving only the text ones, and an empty pubkey does not stop
  // the build; with no windows section the install mode becomes "passive".
  auto u = update::build_updater(
      settings({{"endpoints", {7, "https://x/latest.json"}}, {"pubkey", ""}}), "0.2.19", setup);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->endpoints, std::vector<std::string>{"https://x/latest.json"});
  EXPECT_EQ(u->install_mode, "passive");
}

TEST_F(Updater, NewerReleaseGivesTheWholeRecord) {
  const std::string signature = publish(*a_, "0.3.0", "package");
  auto r = update::check_release(updater({a_->url("/latest.json"), b_->url("/latest.json")}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  const auto& rel = **r;
  EXPECT_EQ(rel.version, "0.3.0");
  EXPECT_EQ(rel.notes, "修复若干问题");
  EXPECT_EQ(rel.pub_date, "2026-03-01T08:00:00Z");
  EXPECT_EQ(rel.target, kTarget);
  EXPECT_EQ(rel.url, a_->url("/pkg.bin"));
  EXPECT_EQ(rel.signature, signature);
  EXPECT_EQ(rel.install_mode, "passive");
  // The first endpoint answered, so the second was never asked.
  EXPECT_EQ(b_->count(), 0u);
}

TEST_F(Updater, VersionOrderAgainstTheRunningOne) {
  const struct {
    const char* manifest_version;
    bool newer;
  } cases[] = {
      {"0.2.19", false},       {"0.2.18", false}, {"0.2.19-rc.1", false}, {"0.2.19+build.7", false},
      {"0.2.20-beta.1", true}, {"0.2.20", true},  {"1.0.0", true}};
  for (const auto& c : cases) {
    a_->put("/latest.json",
            Response::with_status(200, manifest(c.manifest_version, a_->url("/pkg.bin"), "sig")));
    auto r = update::check_release(updater({a_->url("/latest.json"), b_->url("/latest.json")}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_value(), c.newer) << c.manifest_version;
  }
  // "Not newer" is an answer: the second endpoint is never asked.
  EXPECT_EQ(b_->count(), 0u);
}

// `manifest` with `levels` arrays nested in a member of another name.
std::string nested_in(const std::string& manifest, size_t levels) {
  // For example, nested_in(m, 64) puts 64 arrays inside the manifest object, 65 levels in all,
  // which is past the limit.
  return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + "," +
         manifest.substr(1);
}

// With endless set, the server keeps sending this body of spaces, which never becomes valid JSON.
Response endless_manifest() {
  Response r;
  r.endless = true;
  r.body = std::string(16384, ' ');
  return r;
}

TEST_F(Updater, EveryFailureOfAnEndpointMovesOnToTheNext) {
  const std::string ok = manifest("0.3.0", "https://127.0.0.1/p", "sig");
  const std::string dead = dead_url();
  const struct {
    const char* name;
    Response first;
    std::string first_failure;  // after "<endpoint>: "
  } cases[] = {
      {"status", Response::with_status(500, ok), "HTTP 500 Internal Server Error"},
      {"not JSON", Response::with_status(200, "<html>"), "清单不是有效的 JSON"},
      {"not an object", Response::with_status(200, "[1]"), "清单不是 JSON 对象"},
      {"version a number", Response::with_status(200, R"({"version":3})"), "清单缺少 version"},
      {"version not semver", Response::with_status(200, manifest("v0.3.0", "u", "s")),
       "清单版本号无效: v0.3.0"},
      {"no target", Response::with_status(200, manifest("0.3.0", "u", "s", {}, "windows-x86_64")),
       "清单没有 linux-x86_64 平台"},
      {"no signature",
       Response::with_status(200,
                             R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u"}}})"),
       "清单的 linux-x86_64 缺少 signature"},
      {"notes not text",
       Response::with_status(200, R"({"version":"0.3.0","notes":5,"platforms":{}})"),
       "清单的 notes 不是文本"},
      // A number past a double's range is JSON: where a text is read it is the wrong type.
      {"version past a double", Response::with_status(200, R"({"version":1e400})"),
       "清单缺少 version"},
      {"notes past a double",
       Response::with_status(200, R"({"version":"0.3.0","notes":-1E+400,"platforms":{}})"),
       "清单的 notes 不是文本"},
      {"url past a double",
       Response::with_status(
           200,
           R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":1e400,"signature":"s"}}})"),
       "清单的 linux-x86_64 缺少 url"},
      {"over 1 MiB", Response::with_status(200, ok + std::string((1 << 20) + 1 - ok.size(), ' ')),
       "清单不是有效的 JSON"},
      {"endless body", endless_manifest(), "清单不是有效的 JSON"},
      {"NUL after the manifest", Response::with_status(200, ok + std::string(1, '\0') + "x"),
       "清单不是有效的 JSON"},
      {"nested 65 deep", Response::with_status(200, nested_in(ok, 64)), "清单不是有效的 JSON"},
  };
  for (const auto& c : cases) {
    a_->put("/latest.json", c.first);
    // b_ always holds a good manifest, so each failure of a_ must lead on to b_.
    b_->put("/latest.json", Response::with_status(200, ok));
    auto r = update::check_release(updater({a_->url("/latest.json"), b_->url("/latest.json")}));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_TRUE(*r) << c.name;
    EXPECT_EQ((*r)->version, "0.3.0");

    // With the second one failing too, the error names the last failure only.
    auto both = update::check_release(updater({a_->url("/latest.json"), dead}));
    ASSERT_FALSE(both) << c.name;
    EXPECT_EQ(both.error().rfind(dead + ": 请求失败: ", 0), 0u) << both.error();
    // With the dead address first, the error names a_ and its failure text; this pins each
    // failure's exact message.
    auto alone = update::check_release(updater({dead, a_->url("/latest.json")}));
    ASSERT_FALSE(alone) << c.name;
    EXPECT_EQ(alone.error(), a_->url("/latest.json") + ": " + c.first_failure);
  }
}

// The manifest requests have the manifest client's limits (5 s to connect, 8 s in all): a slow
// link that the policy check gets through (a proxy far away, four round trips before the answer)
// gets the update check through as well, and a silent host fails at the connect limit.
TEST_F(Updater, ManifestRequestsHaveTheManifestClientsLimits) {
  publish(*a_, "0.3.0", "the package");
  const std::string text = manifest("0.3.0", a_->url("/pkg.bin"), sign("the package"));
  a_->route("/slow.json", [text](const Request&) {
    // 3.5 s is under the 8 s limit for the whole request, so the slow answer still gets through.
    std::this_thread::sleep_for(3500ms);
    return Response::with_status(200, text);
  });
  auto slow = update::check_release(updater({a_->url("/slow.json")}));
  ASSERT_TRUE(slow) << slow.error();
  ASSERT_TRUE(*slow);
  EXPECT_EQ((*slow)->version, "0.3.0");

  test::SilentServer silent;
  const auto started = Clock::now();
  // The silent server accepts the connection but never answers, so the TLS handshake never
  // completes.
  auto r = update::check_release(updater({silent.url("https", "/latest.json")}));
  const auto took = Clock::now() - started;
  ASSERT_FALSE(r);
  // The handshake never completes: the connect limit, which covers TLS, ends it.
  EXPECT_GE(took, 5s - 100ms);
  // Taking more than 8 s would mean something other than the connect limit ended the request.
  EXPECT_LT(took, 5s + 3s);
}

TEST_F(Updater, OwnDownloadChecksStatusAndSignature) {
  publish(*a_, "0.3.0", "the package");
  auto u = updater({a_->url("/latest.json")});
  auto rel = update::check_release(u);
  ASSERT_TRUE(rel && *rel);
  auto bytes = update::download_package(u, **rel);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, "the package");

  // One byte changed against the signature from the manifest: the download is refused with the
  // signature mismatch.
  a_->put("/pkg.bin", Response::with_status(200, "the packagf"));
  auto changed = update::download_package(u, **rel);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "更新包签名校验失败：签名与下载内容不匹配");

  // A 404 is refused before the signature is checked, even though the body matches it.
  a_->put("/pkg.bin", Response::with_status(404, "the package"));
  auto missing = update::download_package(u, **rel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "下载更新包失败: HTTP 404 Not Found");
}

TEST_F(Updater, ManifestWithinItsLimitsIsRead) {
  const std::string ok = manifest("0.3.0", "https://127.0.0.1/p", "sig");
  // The last one holds numbers past a double's range where nothing is read: JSON all the same.
  for (const std::string& text : {ok + std::string((1 << 20) - ok.size(), ' '), nested_in(ok, 63),
                                  R"({"size":1e400,"x":[-1E+400,"1e400"],)" + ok.substr(1)}) {
    a_->put("/latest.json", Response::with_status(200, text));
    auto r = update::check_release(updater({a_->url("/latest.json")}));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->version, "0.3.0");
  }
}

TEST_F(Updater, RequestsThatStartOnHttpsStayThere) {
  // The plain-http host holds a good release, manifest and package alike.
  const std::string package = "the package";
  const std::string signature = sign(package);
  std::string plain_url;
  test::HttpServer plain([&](const Request& req) {
    if (req.target == "/pkg.bin") return Response::with_status(200, package);
    return Response::with_status(200, manifest("0.3.0", plain_url + "/pkg.bin", signature));
  });
  plain_url = plain.url();
  a_->put("/latest.json", Response::redirect(plain.url("/latest.json")));
  auto checked = update::check_release(updater({a_->url("/latest.json")}));
  ASSERT_FALSE(checked);
  // The redirect to plain http is refused, so the error names the https endpoint and its request
  // failure.
  EXPECT_EQ(checked.error().rfind(a_->url("/latest.json") + ": 请求失败: ", 0), 0u)
      << checked.error();

  // The manifest may spell the package address with one slash after the scheme: curl still speaks
  // TLS there, so the request is one that started on https.
  publish(*b_, "0.3.0", package);
  const std::string one_slash = "https:/" + b_->url("/pkg.bin").substr(8);
  for (const bool spelled_with_one_slash : {false, true}) {
    if (spelled_with_one_slash)
      b_->put("/latest.json", Response::with_status(200, manifest("0.3.0", one_slash, signature)));
    auto u = updater({b_->url("/latest.json")});
    auto rel = update::check_release(u);
    ASSERT_TRUE(rel && *rel);
    // After the check, the package address redirects to the plain host; the download must refuse
    // it under either spelling.
    b_->put("/pkg.bin", Response::redirect(plain.url("/pkg.bin")));
    auto bytes = update::download_package(u, **rel);
    ASSERT_FALSE(bytes) << (*rel)->url;
    EXPECT_EQ(bytes.error().rfind("下载更新包失败: ", 0), 0u) << bytes.error();
  }
  // The plain host never received a request, for the manifest or for the package.
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(Updater, OwnDownloadStopsAtTheFixedLimit) {
  publish(*a_, "0.3.0", "the package");
  auto u = updater({a_->url("/latest.json")});
  auto rel = update::check_release(u);
  ASSERT_TRUE(rel && *rel);
  // The release names no size: a package past 1 GiB is refused at its announced length.
  Response huge;
  // Only the header is sent, with a length one past net::kMaxBodyBytes; there is no body.
  huge.headers = {{"Content-Length", std::to_string(net::kMaxBodyBytes + 1)}};
  a_->put("/pkg.bin", huge);
  const auto started = Clock::now();
  auto bytes = update::download_package(u, **rel);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().rfind("读取更新包失败: ", 0), 0u) << bytes.error();
  // Refused at once, not ended by the stall limit while waiting for a body that never comes.
  EXPECT_LT(Clock::now() - started, update::kPackageStallLimit / 2);
}

// The hand-off with a real installer: a script that reports its argument, where it runs and what
// it inherited.
class Installer : public UpdateTest {
 protected:
  // TMPDIR points at the test's folder so files_left can see any file the hand-off leaves there.
  void SetUp() override {
    UpdateTest::SetUp();
    env_vars_.set("TMPDIR", dir_.path().string());
  }
  std::filesystem::path marker() const { return dir_.path() / "marker"; }
  std::string script() const {
    // The marker gets six lines: the first argument, the number of arguments, the parent pid, the
    // session id (field 6 of /proc/$$/stat), where stdout points, and the octal mode of the
    // program file.
    return "#!/bin/sh\n"
           "m='" +
           marker().string() +
           "'\n"
           "sid=$(awk '{print $6}' /proc/$$/stat)\n"
           "out=$(readlink /proc/$$/fd/1)\n"
           "printf '%s\\n%s\\n%s\\n%s\\n%s\\n' \"$1\" \"$#\" \"$PPID\" \"$sid\" \"$out\" > "
           "\"$m.tmp\"\n"
           "stat -L -c %a \"$0\" >> \"$m.tmp\"\n"
           "mv \"$m.tmp\" \"$m\"\n";
  }
  std::vector<std::string> wait_for_marker() const {
    const auto end = Clock::now() + 10s;
    while (!std::filesystem::exists(marker()) && Clock::now() < end)
      std::this_thread::sleep_for(20ms);
    std::vector<std::string> lines;
    std::istringstream in(read_file(marker()));
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }
  // Counts the files in the test folder that carry the hand-off's file-name prefix.
  size_t files_left() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      n += e.path().filename().string().rfind("vovezaraza-update-", 0) == 0;
    return n;
  }
};

TEST_F(Installer, StartsThePackageDetachedWithTheModeAsItsOnlyArgument) {
  auto s = platform::hand_off_to_installer(script(), "passive");
  ASSERT_TRUE(s) << s.error();
  const auto lines = wait_for_marker();
  ASSERT_EQ(lines.size(), 6u) << read_file(marker());
  EXPECT_EQ(lines[0], "passive");
  EXPECT_EQ(lines[1], "1");
  // A parent pid other than this process, and a session of its own, show the installer was
  // detached from the test process.
  EXPECT_NE(lines[2], std::to_string(::getpid())) << "the installer is a child of the shell";
  EXPECT_NE(lines[3], std::to_string(::getsid(0))) << "the installer shares the shell's session";
  EXPECT_EQ(lines[4], "/dev/null");
  // The script has mode 700 and stdout goes to /dev/null.
  EXPECT_EQ(lines[5], "700");
  EXPECT_EQ(files_left(), 0u);  // it ran from memory: no file in the temporary folder
}

// Another local user who may rename entries in the temporary folder (world-writable, no sticky
// bit) swaps a program of their own in for every file that appears there. The program that runs
// is still the installer that was handed over, every time.
TEST_F(Installer, ASharedTemporaryFolderCannotSwapTheInstaller) {
  const std::filesystem::path shared = dir_.path() / "shared";
  std::filesystem::create_directory(shared);
  // The test folder becomes 0755 so the unprivileged child can reach shared, which is
  // world-writable without the sticky bit.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);  // no sticky bit
  env_vars_.set("TMPDIR", shared.string());
  const std::string theirs = (shared / ".theirs").string();
  const std::string forged = "#!/bin/sh\nprintf 'forged\\n' > '" + marker().string() + "'\n";
  const std::string shared_dir = shared.string();
  const std::string prefix = shared_dir + "/";
  const std::string spare = theirs + ".x";
  const std::string fresh = theirs + ".new";

  // The child becomes the other local user and renames its own program over every new file in
  // shared.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The other user: nobody. Only system calls from here on.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    // Watches shared for new entries before announcing itself, so no file created after the
    // announcement is missed.
    const int in = ::inotify_init1(0);
    if (in < 0 || ::inotify_add_watch(in, shared_dir.c_str(), IN_CREATE) < 0) _exit(3);
    // The forged script is written under a hidden name and renamed into place; the parent waits
    // for that name to appear before handing off.
    const int f = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
    if (f < 0 || ::write(f, forged.data(), forged.size()) != ssize_t(forged.size())) _exit(4);
    ::close(f);
    ::rename(fresh.c_str(), theirs.c_str());  // ready
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // Names starting with '.' are skipped, so the child's own files never start a swap.
        if (ev->len && ev->name[0] != '.') {
          char target[8192];
          std::memcpy(target, prefix.data(), prefix.size());
          std::memcpy(target + prefix.size(), ev->name, std::strlen(ev->name) + 1);
          // A hard link and then a rename replace the new entry in one step, so whatever opens
          // that name afterwards gets the forged script.
          if (::link(theirs.c_str(), spare.c_str()) == 0) ::rename(spare.c_str(), target);
        }
        // Each inotify record is a fixed header followed by len bytes of name.
        at += ssize_t(sizeof(inotify_event) + ev->len);
      }
    }
  }
  // Kills and reaps the child on every way out of the test, including a failed ASSERT.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{other};
  const auto end = Clock::now() + 10s;
  while (!std::filesystem::exists(theirs) && Clock::now() < end)
    std::this_thread::sleep_for(10ms);
  // If the folder could not be reached, the child would never have created .theirs.
  ASSERT_TRUE(std::filesystem::exists(theirs)) << "the other user cannot reach the folder";

  // Ten hand-offs give the swapper ten chances; the forged script would write "forged", so
  // "passive" each time shows the handed-over installer ran.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(marker());
    auto s = platform::hand_off_to_installer(script(), "passive");
    ASSERT_TRUE(s) << s.error();
    const auto lines = wait_for_marker();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "passive");
  }
}

TEST_F(Installer, ProgramThatCannotStartIsAnErrorAndLeavesNoFile) {
  // These bytes have no #! line and are not an executable, so exec fails and the error carries its
  // errno text.
  auto s = platform::hand_off_to_installer("not a program\n", "passive");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "启动安装程序失败: Exec format error");
  // Even a failed start leaves no file in the temporary folder.
  EXPECT_EQ(files_left(), 0u);
}

}  // namespace
}  // namespace vz::update_test
