// download_update against real local HTTPS release hosts: the hold of DownloadInFlight, the
// manifest re-read, the ranged download, the fallback with its pauses, and the log lines.
#include "commands/download_update.h"

#include <condition_variable>
#include <regex>

#include "tests/support/file_server.h"
#include "tests/update/update_fixture.h"
#include "update/download_in_flight.h"
#include "update/update_download.h"

namespace vz::update_test {
namespace {

using commands::download_update;
using update::perform_update_download;

// Holds server answers until the test lets them go; knows how many are held.
class Gate {
 public:
  // Runs on a server handler's thread: counts itself, wakes wait_for_holder, then blocks until
  // open; once opened, later waits pass at once.
  void wait() {
    std::unique_lock lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // True as soon as one handler is waiting, false if none arrives within limit.
  bool wait_for_holder(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// One download_update result together with the stderr text written during it.
struct Outcome {
  util::Result<nlohmann::ordered_json> answer;
  std::string log;
};

class DownloadUpdate : public UpdateTest {
 protected:
  // No server thread may stay held when the servers stop.
  void TearDown() override {
    for (auto& g : gates_)
      g->open();
  }
  // Stderr is captured around the call so the updater's log lines can be compared exactly,
  // including when there are none.
  Outcome run(const update::UpdateEnv& e) {
    testing::internal::CaptureStderr();
    auto r = download_update(pending_, in_flight_, e);
    return {std::move(r), testing::internal::GetCapturedStderr()};
  }
  // Idle means the hold is fully released: the active flag cleared and no version announced.
  bool idle() {
    auto v = in_flight_.version.lock();
    return !in_flight_.active.load() && !v->has_value();
  }
  std::string pending_bytes() {
    auto p = pending_.package.lock();
    return *p ? (*p)->bytes : "<none>";
  }
  // Shared with the handlers that wait on it, so it outlives a server thread still inside one.
  std::shared_ptr<Gate> gate() { return gates_.emplace_back(std::make_shared<Gate>()); }

  update::PendingUpdate pending_;
  update::DownloadInFlight in_flight_;
  std::vector<std::shared_ptr<Gate>> gates_;
};

constexpr const char* kDownloaded =
    R"({"version":"9.9.9","notes":"修复若干问题","downloaded":true,"in_progress":false})";

// 2,000,000 bytes served by file_handler are fetched in four segments; a second call after a newer
// release is published answers from the held package with no request and no log line.
TEST_F(DownloadUpdate, RangedDownloadIsHeldAndAnsweredAgainWithoutNetwork) {
  const auto package = test::patterned_bytes(2'000'000);
  const std::string signature = sign(*package);
  a_->route("/pkg.bin", test::file_handler(package));
  a_->put("/latest.json", Response::with_status(200, manifest("9.9.9", a_->url("/pkg.bin"),
                                                              signature, "修复若干问题")));
  const auto e = env({a_->url("/latest.json"), b_->url("/latest.json")});

  auto first = run(e);
  ASSERT_TRUE(first.answer) << first.answer.error();
  EXPECT_EQ(first.answer->dump(), kDownloaded);
  EXPECT_TRUE(std::regex_match(
      first.log, std::regex("\\[updater\\] 并行下载完成: 2000000 bytes / 4 段 / \\d+ms\n")))
      << first.log;
  // Four GETs, one for each of the four segments in the log line.
  EXPECT_EQ(a_->count("/pkg.bin", "GET"), 4u);
  EXPECT_EQ(pending_bytes(), *package);
  EXPECT_TRUE(idle());
  {
    auto p = pending_.package.lock();
    EXPECT_EQ((*p)->release.signature, signature);
  }

  publish(*a_, "9.9.10", "newer");  // published since: the held package still answers
  // Total request count before the second call; it must not grow.
  const size_t asked = a_->count();
  auto again = run(e);
  ASSERT_TRUE(again.answer);
  EXPECT_EQ(again.answer->dump(), kDownloaded);
  EXPECT_EQ(a_->count(), asked);
  EXPECT_EQ(again.log, "");
}

TEST_F(DownloadUpdate, SecondCallerGetsTheInProgressAnswer) {
  // Two gates pause the first call: checking holds its first manifest request, fetching holds the
  // package GET, so other calls can be made at each stage.
  const auto checking = gate();
  const auto fetching = gate();
  const std::string package = "small package";
  const std::string m = manifest("9.9.9", a_->url("/pkg.bin"), sign(package), "修复若干问题");
  auto manifests = std::make_shared<std::atomic<int>>(0);
  a_->route("/latest.json", [checking, m, manifests](const Request&) {
    // fetch_add returns the earlier count, so only the first manifest request waits and the
    // manifest re-read passes straight through.
    if (manifests->fetch_add(1) == 0) checking->wait();  // the release check's request
    return Response::with_status(200, m);
  });
  a_->route("/pkg.bin", [fetching, package](const Request& r) {
    // Only the GET waits; a HEAD goes through at once.
    if (r.method == "GET") fetching->wait();
    return Response::with_status(200, package);
  });
  const auto e = env({a_->url("/latest.json")});
  auto first = runtime_.spawn([&] { return download_update(pending_, in_flight_, e); });

  ASSERT_TRUE(checking->wait_for_holder());
  // While the check is held no version is known yet, so the in-progress answer carries an empty
  // version.
  auto during_check = download_update(pending_, in_flight_, e);
  ASSERT_TRUE(during_check);
  EXPECT_EQ(during_check->dump(),
            R"({"version":"","notes":null,"downloaded":false,"in_progress":true})");
  checking->open();

  ASSERT_TRUE(fetching->wait_for_holder());
  // Once the package request is held the version 9.9.9 is announced, but notes stay null.
  auto during_fetch = download_update(pending_, in_flight_, e);
  ASSERT_TRUE(during_fetch);
  EXPECT_EQ(during_fetch->dump(),
            R"({"version":"9.9.9","notes":null,"downloaded":false,"in_progress":true})");
  fetching->open();

  auto done = first.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->dump(), kDownloaded);
  EXPECT_TRUE(idle());
  // With the hold released, a later call answers from the held package.
  auto after = download_update(pending_, in_flight_, e);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->dump(), kDownloaded);
}

// The package answers 404 and the re-read has only dead_url's address, so the download falls back
// and pauses 2 s before a second try; an abort in that pause must end the task within 3 s after
// one package request, with the hold released.
TEST_F(DownloadUpdate, AbortInAFallbackPauseReleasesTheHold) {
  publish(*a_, "9.9.9", "pkg");
  a_->put("/pkg.bin", Response::with_status(404));
  const auto e = env({a_->url("/latest.json")}, std::vector<std::string>{dead_url()});
  testing::internal::CaptureStderr();
  auto task = runtime_.spawn([&] { return download_update(pending_, in_flight_, e); });
  const auto end = Clock::now() + 10s;
  // Polls for up to 10 s until the first package request has arrived.
  while (a_->count("/pkg.bin") == 0 && Clock::now() < end)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // inside the 2 s pause before the second try
  EXPECT_TRUE(in_flight_.active.load());
  const auto aborted = Clock::now();
  task.abort();
  auto r = task.join();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "task was cancelled");
  EXPECT_LT(Clock::now() - aborted, 3s);  // not after the second try and its 4 s pause
  EXPECT_EQ(a_->count("/pkg.bin"), 1u);
  EXPECT_TRUE(idle());
  EXPECT_EQ(log, "[updater] 未取到平台下载 URL（回退单线程）\n");
}

// The re-read asks /m1.json first and moves to /m2.json only when the first answer is unusable;
// the package then comes from the host its manifest names.
TEST_F(DownloadUpdate, ManifestReReadWalksTheTwoAddresses) {
  const std::string package = "the package";
  const std::string signature = sign(package);
  a_->put("/pkg.bin", Response::with_status(200, package));
  b_->put("/pkg.bin", Response::with_status(200, package));
  // The release check's endpoint; the re-read asks /m1.json, then /m2.json.
  a_->put("/latest.json", Response::with_status(200, manifest("9.9.9", a_->url("/pkg.bin"),
                                                              signature, "修复若干问题")));
  const struct {
    const char* name;
    Response first;
    bool second_asked;
    const char* package_host;  // "a" or "b"
  } cases[] = {
      {"first lacks the target",
       Response::with_status(200,
                             manifest("9.9.9", "https://127.0.0.1:1/x", "s", {}, "windows-x86_64")),
       true, "b"},
      {"first not JSON", Response::with_status(200, "oops"), true, "b"},
      {"first answers 500 with a usable body",
       Response::with_status(500, manifest("9.9.9", a_->url("/pkg.bin"), "s")), false, "a"},
  };
  for (const auto& c : cases) {
    // Drops the package held from the previous case, so each case downloads again.
    pending_.package.lock()->reset();
    a_->put("/m1.json", c.first);
    b_->put("/m2.json", Response::with_status(200, manifest("9.9.9", b_->url("/pkg.bin"), "s")));
    // Counts are taken before each case so the checks compare only this case's requests.
    const size_t a_before = a_->count("/pkg.bin"), b_before = b_->count("/pkg.bin");
    const size_t m2_before = b_->count("/m2.json");
    auto out = run(env({a_->url("/latest.json")},
                       std::vector<std::string>{a_->url("/m1.json"), b_->url("/m2.json")}));
    ASSERT_TRUE(out.answer) << c.name << ": " << out.answer.error();
    EXPECT_EQ(out.answer->dump(), kDownloaded) << c.name;
    // Lacking the target (only a windows-x86_64 entry) or not being JSON moves on to /m2.json; a
    // 500 whose body is a usable manifest is still taken.
    EXPECT_EQ(b_->count("/m2.json") - m2_before, c.second_asked ? 1u : 0u) << c.name;
    const bool from_b = std::string(c.package_host) == "b";
    EXPECT_EQ(b_->count("/pkg.bin") - b_before, from_b ? 2u : 0u) << c.name;  // HEAD + GET
    EXPECT_EQ(a_->count("/pkg.bin") - a_before, from_b ? 0u : 2u) << c.name;
    // The 11-byte package is logged as a single segment.
    EXPECT_TRUE(std::regex_match(
        out.log, std::regex("\\[updater\\] 并行下载完成: 11 bytes / 1 段 / \\d+ms\n")))
        << c.name << ": " << out.log;
  }
}

// A re-read version other than the checked 9.9.9, even "v9.9.9" or one with build metadata, is an
// error at once: /m2.json and the package are never asked for and nothing is held.
TEST_F(DownloadUpdate, VersionMismatchIsAnErrorWithoutFallback) {
  const std::string package = "the package";
  a_->put("/pkg.bin", Response::with_status(200, package));
  a_->put("/latest.json",
          Response::with_status(200, manifest("9.9.9", a_->url("/pkg.bin"), sign(package))));
  for (const char* other : {"v9.9.9", "9.9.9+build.1", "9.9.10"}) {
    a_->put("/m1.json", Response::with_status(200, manifest(other, a_->url("/pkg.bin"), "s")));
    b_->put("/m2.json", Response::with_status(200, manifest("9.9.9", b_->url("/pkg.bin"), "s")));
    auto out = run(env({a_->url("/latest.json")},
                       std::vector<std::string>{a_->url("/m1.json"), b_->url("/m2.json")}));
    ASSERT_FALSE(out.answer) << other;
    EXPECT_EQ(out.answer.error(), std::string("更新清单版本不一致（检查到 v9.9.9，下载源为 v") +
                                      other + "），可能恰逢新版本发布切换，请稍后重试");
    EXPECT_EQ(out.log,
              std::string("[updater] 清单版本不一致: check=9.9.9 / manifest=") + other + "\n");
    EXPECT_TRUE(idle());
  }
  EXPECT_EQ(b_->count(), 0u);
  EXPECT_EQ(a_->count("/pkg.bin"), 0u);
  EXPECT_EQ(pending_bytes(), "<none>");
}

// Two routes to the component's own GET: the ranged download giving up, and the re-read finding no
// platform address.
TEST_F(DownloadUpdate, FallbackAfterTheOwnDownloadFailsOrHasNoAddress) {
  const std::string package = "the package";
  const std::string signature = sign(package);
  // HEAD without Content-Length: the ranged downloader gives up, the component's GET works.
  test::FileServerOptions no_length;
  no_length.head_length = false;
  a_->route("/pkg.bin", test::file_handler(std::make_shared<std::string>(package), no_length));
  a_->put("/latest.json", Response::with_status(200, manifest("9.9.9", a_->url("/pkg.bin"),
                                                              signature, "修复若干问题")));

  auto own_failed = run(env({a_->url("/latest.json")}));
  ASSERT_TRUE(own_failed.answer) << own_failed.answer.error();
  EXPECT_EQ(own_failed.answer->dump(), kDownloaded);
  EXPECT_EQ(own_failed.log, "[updater] 并行下载失败（回退单线程）: 响应缺 Content-Length\n");
  EXPECT_EQ(pending_bytes(), package);

  // Clears the held package so the second run downloads again.
  pending_.package.lock()->reset();
  // Both re-read addresses come from dead_url, so no platform address is found and the manifest's
  // own package URL is fetched.
  auto no_address =
      run(env({a_->url("/latest.json")}, std::vector<std::string>{dead_url(), dead_url()}));
  ASSERT_TRUE(no_address.answer) << no_address.answer.error();
  EXPECT_EQ(no_address.answer->dump(), kDownloaded);
  EXPECT_EQ(no_address.log, "[updater] 未取到平台下载 URL（回退单线程）\n");
  EXPECT_EQ(pending_bytes(), package);
}

// A filtering proxy's block page in place of the package: an error status with an HTML body and no
// Accept-Ranges, for the HEAD and the GET alike. It is never taken as the package; the component's
// own download meets the same page and its text is the answer.
TEST_F(DownloadUpdate, AnErrorPageIsNeverThePackage) {
  const std::string page =
      "<html><head><title>403 Forbidden</title></head><body><h1>Access denied</h1>"
      "<p>The requested URL is blocked by the company's web filter.</p></body></html>";
  // Both statuses run with the route and manifest replaced each time.
  for (const int status : {403, 404}) {
    a_->route("/pkg.bin", [&](const Request&) {
      Response r = Response::with_status(status, page);
      r.headers = {{"Content-Type", "text/html"}};
      return r;
    });
    a_->put("/latest.json",
            Response::with_status(200, manifest("9.9.9", a_->url("/pkg.bin"), sign("package"))));
    // net::status_text gives the status text that both the error and the log line end with.
    const std::string status_line = net::status_text(status);
    auto out = run(env({a_->url("/latest.json")}));
    // On failure the message shows the JSON that was answered instead of an error.
    ASSERT_FALSE(out.answer) << out.answer->dump();
    EXPECT_EQ(out.answer.error(), "下载更新包失败: HTTP " + status_line);
    EXPECT_EQ(out.log,
              "[updater] 并行下载失败（回退单线程）: 下载失败: HTTP " + status_line + "\n");
    EXPECT_EQ(pending_bytes(), "<none>");
    EXPECT_TRUE(idle());
  }
}

TEST_F(DownloadUpdate, FallbackFailingThreeTimesAnswersTheLastText) {
  // The manifest signs "signed bytes" while the third answer sends other bytes, so the last try
  // reaches the signature check and its error is the answer.
  a_->put("/latest.json",
          Response::with_status(200, manifest("9.9.9", a_->url("/pkg.bin"), sign("signed bytes"))));
  a_->put_sequence("/pkg.bin", {Response::with_status(500), Response::with_status(502),
                                Response::with_status(200, "other bytes")});
  const auto started = Clock::now();
  auto out = run(env({a_->url("/latest.json")}, std::vector<std::string>{dead_url(), dead_url()}));
  const auto took = Clock::now() - started;
  ASSERT_FALSE(out.answer);
  EXPECT_EQ(out.answer.error(), "更新包签名校验失败：签名与下载内容不匹配");
  // Three tries with the 2 s and 4 s pauses between them take at least 6 s.
  EXPECT_GE(took, 6s);
  EXPECT_EQ(a_->count("/pkg.bin"), 3u);
  EXPECT_EQ(out.log, "[updater] 未取到平台下载 URL（回退单线程）\n");
  EXPECT_TRUE(idle());
  EXPECT_EQ(pending_bytes(), "<none>");
}

// 0.2.19 is not offered as newer, so the call fails with the same error twice, and idle after each
// shows the hold was released.
TEST_F(DownloadUpdate, NothingNewerAndFailedChecksReleaseTheHold) {
  publish(*a_, "0.2.19", "pkg");
  for (int i = 0; i < 2; ++i) {  // the next call may start again at once
    auto out = run(env({a_->url("/latest.json")}));
    ASSERT_FALSE(out.answer);
    EXPECT_EQ(out.answer.error(), "没有可用更新");
    EXPECT_EQ(out.log, "");
    EXPECT_TRUE(idle());
  }
  auto e = env({a_->url("/latest.json")});
  // Settings with a pubkey but no endpoints fail, and the hold is still released.
  e.updater = settings({{"pubkey", pubkey_}});
  auto no_updater = run(e);
  ASSERT_FALSE(no_updater.answer);
  EXPECT_EQ(no_updater.answer.error(), "updater 配置缺少 endpoints");
  EXPECT_TRUE(idle());
}

TEST_F(DownloadUpdate, PoisonedLocks) {
  const std::string package = "the package";
  publish(*a_, "9.9.9", package);
  const auto e = env({a_->url("/latest.json")});

  // The version lock: nothing is announced, the download itself goes on, the hold is released.
  poison(in_flight_.version);
  // active is set only to read the in-progress status with the version lock poisoned, then cleared
  // before the call.
  in_flight_.active = true;
  EXPECT_EQ(update::update_status_json(update::in_flight_status(in_flight_)).dump(),
            R"({"version":"","notes":null,"downloaded":false,"in_progress":true})");
  in_flight_.active = false;
  // The call still succeeds despite the poisoned version lock and clears active.
  auto out = run(e);
  ASSERT_TRUE(out.answer) << out.answer.error();
  EXPECT_FALSE(in_flight_.active.load());

  // PendingUpdate poisoned at the start: nothing is fetched, the hold is never taken.
  update::PendingUpdate poisoned_first;
  poison(poisoned_first.package);
  const size_t asked = a_->count();
  auto r = download_update(poisoned_first, in_flight_, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lock poisoned");
  EXPECT_EQ(a_->count(), asked);

  // Poisoned while the package travels: the bytes are dropped, the hold is released.
  update::PendingUpdate late;
  update::DownloadInFlight fresh;
  a_->route("/pkg.bin", [&](const Request& req) {
    // Poisoning during the GET lets the check and fetch proceed and makes only the final store
    // fail.
    if (req.method == "GET") poison(late.package);
    return Response::with_status(200, package);
  });
  testing::internal::CaptureStderr();
  auto at_store = download_update(late, fresh, e);
  // The captured text is discarded; capturing only keeps the log out of the test output.
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(at_store);
  EXPECT_EQ(at_store.error(), "lock poisoned");
  EXPECT_FALSE(fresh.active.load());
  EXPECT_FALSE(fresh.version.lock()->has_value());
  EXPECT_FALSE(late.package.lock()->has_value());
}

}  // namespace
}  // namespace vz::update_test
