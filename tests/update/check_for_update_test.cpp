// check_for_update and its retries against real local HTTPS release hosts.
#include "commands/check_for_update.h"

#include "tests/update/update_fixture.h"
#include "update/release_check.h"

namespace vz::update_test {
namespace {

using commands::check_for_update;

// Each test starts with an empty PendingUpdate, so nothing is held until a test puts a package
// there.
class CheckForUpdate : public UpdateTest {
 protected:
  update::PendingUpdate pending_;
};

TEST_F(CheckForUpdate, AnswersTheReleaseOrNull) {
  const struct {
    const char* version;
    std::optional<std::string> notes;
    const char* answer;
  } cases[] = {
      {"9.9.9", "修复若干问题\n\"引号\"",
       R"({"version":"9.9.9","notes":"修复若干问题\n\"引号\"","downloaded":false,"in_progress":false})"},
      {"9.9.9", std::nullopt,
       R"({"version":"9.9.9","notes":null,"downloaded":false,"in_progress":false})"},
      {"0.2.19", "同版本", "null"},
  };
  // The cases share one fixture and run in order; each publish replaces the earlier manifest, and
  // the last one, 0.2.19, answers JSON null rather than a release object.
  for (const auto& c : cases) {
    publish(*a_, c.version, "pkg", c.notes);
    auto r = check_for_update(pending_, env({a_->url("/latest.json"), b_->url("/latest.json")}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), c.answer);
  }
}

TEST_F(CheckForUpdate, SecondAttemptAfterTwoSeconds) {
  // One 503 then a 200: the result needs exactly one retry, and the 2 s to 4 s bounds measure its
  // single pause.
  a_->put_sequence("/latest.json", {Response::with_status(503),
                                    Response::with_status(200, manifest("9.9.9", "u", "s", "n"))});
  const auto started = Clock::now();
  auto r = check_for_update(pending_, env({a_->url("/latest.json")}));
  const auto took = Clock::now() - started;
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["version"], "9.9.9");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);  // not the 2 s + 4 s of a third attempt
  EXPECT_EQ(a_->count("/latest.json"), 2u);
}

TEST_F(CheckForUpdate, ThreeFailuresGiveTheThirdOnesText) {
  // Three failures take the pauses of 2 s and 4 s, hence at least 6 s, and the error text ends
  // with the third response's URL and status.
  a_->put_sequence("/latest.json", {Response::with_status(500), Response::with_status(502),
                                    Response::with_status(503)});
  const auto started = Clock::now();
  auto r = check_for_update(pending_, env({a_->url("/latest.json")}));
  const auto took = Clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "检查更新清单失败：dl 主站与 GitHub 镜像均未连通，多为网络抖动，稍后重试即可（原始错误：" +
          a_->url("/latest.json") + ": HTTP 503 Service Unavailable）");
  EXPECT_GE(took, 6s);
  EXPECT_EQ(a_->count("/latest.json"), 3u);
}

TEST_F(CheckForUpdate, RetriesAreAbortableWaits) {
  const std::string dead = dead_url();
  auto e = env({dead});
  // With only dead_url's address the check fails and enters its first pause; abort must cut that
  // wait, so join reports cancellation within 1.5 s.
  auto task = runtime_.spawn([&]() -> util::Result<bool> {
    auto u = update::make_updater(e);
    (void)update::check_release_with_retries(*u);
    return true;
  });
  std::this_thread::sleep_for(300ms);  // inside the first pause
  const auto aborted = Clock::now();
  task.abort();
  auto r = task.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "task was cancelled");
  EXPECT_LT(Clock::now() - aborted, 1500ms);
}

TEST_F(CheckForUpdate, WaitingPackageIsAnsweredWithoutNetwork) {
  publish(*a_, "9.9.10", "newer");  // published since; the waiting one still answers
  {
    auto p = pending_.package.lock();
    update::Release rel;
    rel.version = "9.9.9";
    rel.notes = "已下载";
    *p = update::PendingPackage{rel, "bytes"};
  }
  // Whether the endpoint is dead or offers a newer release, the held 9.9.9 package answers with
  // downloaded true, and a_ counts no request.
  for (const auto& endpoints :
       {std::vector<std::string>{dead_url()}, std::vector<std::string>{a_->url("/latest.json")}}) {
    auto r = check_for_update(pending_, env(endpoints));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(),
              R"({"version":"9.9.9","notes":"已下载","downloaded":true,"in_progress":false})");
  }
  EXPECT_EQ(a_->count(), 0u);
}

TEST_F(CheckForUpdate, PoisonedLockAndUnusableConfiguration) {
  publish(*a_, "9.9.9", "pkg");
  auto no_section = env({a_->url("/latest.json")});
  // An updater setting read from an empty JSON object fails before any request is made.
  no_section.updater = policy::read_updater_config(nlohmann::json::object());
  auto r = check_for_update(pending_, no_section);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "updater 配置缺失");

  // A poisoned package lock fails the call with "lock poisoned"; the zero count below covers both
  // calls above.
  poison(pending_.package);
  auto poisoned = check_for_update(pending_, env({a_->url("/latest.json")}));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "lock poisoned");
  EXPECT_EQ(a_->count(), 0u);
}

}  // namespace
}  // namespace vz::update_test
