/*
 * Sends named commands through AppFixture's decode-and-dispatch path and checks the JSON envelope
 * the page would receive, which carries either "ok" with a value or "err" with a text. The cases
 * cover argument decoding errors, exact command names, the backend address kept in shared state,
 * notifier failures, the member order of the policy verdict, and the update commands. A final test
 * shows that an exit request is only queued and that the process ends from the main loop. Each
 * test builds its own fixture.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "app_fixture.h"
#include "sidecar/backend_state.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vz::test {
namespace {

using nlohmann::json;

// One command call: its name, its arguments as the page sends them, and the exact envelope
// expected back.
struct ReplyCase {
  std::string name;
  json args;
  json envelope;
};

TEST(Dispatcher, RepliesInTheFrameworksWords) {
  AppFixture f;
  const TempDir tmp;
  const std::filesystem::path home = tmp.path();
  // HOME points at a temporary directory and USERPROFILE is unset, so any home-relative write
  // lands where the last check in this test looks.
  ScopedEnv env;
  env.unset("USERPROFILE");
  env.set("HOME", home.string());

  // Decoding errors read "invalid args `<key>` for command `<name>`: <reason>". save_download's
  // bytes must be an array of integers from 0 to 255; a base64 string is refused as the wrong
  // type. get_os_info ignores extra arguments.
  const std::vector<ReplyCase> cases = {
      {"get_os_info", {{"anything", 1}}, {{"ok", "Linux x64"}}},
      {"get_app_version", json::object(), {{"ok", "0.2.19"}}},
      {"get_backend_url", json::object(), {{"err", "backend is not ready yet"}}},
      {"notify_user",
       {{"title", "t"}},
       {{"err",
         "invalid args `body` for command `notify_user`: command notify_user missing "
         "required key body"}}},
      // Arguments are decoded in order: the first bad one answers.
      {"notify_user",
       json::object(),
       {{"err",
         "invalid args `title` for command `notify_user`: command notify_user missing "
         "required key title"}}},
      {"notify_user",
       {{"title", 5}, {"body", "b"}},
       {{"err",
         "invalid args `title` for command `notify_user`: invalid type: integer `5`, "
         "expected a string"}}},
      {"notify_user", {{"title", "t"}, {"body", "b"}}, {{"ok", nullptr}}},
      {"save_download",
       {{"defaultName", "a.txt"}, {"bytes", {1, 256}}},
       {{"err",
         "invalid args `bytes` for command `save_download`: invalid value: integer "
         "`256`, expected u8"}}},
      {"save_download",
       {{"defaultName", "a.txt"}, {"bytes", {1, -1}}},
       {{"err",
         "invalid args `bytes` for command `save_download`: invalid value: integer "
         "`-1`, expected u8"}}},
      {"save_download",
       {{"defaultName", "a.txt"}, {"bytes", "AAE="}},
       {{"err",
         "invalid args `bytes` for command `save_download`: invalid type: string "
         "\"AAE=\", expected a sequence"}}},
      {"save_download",
       {{"bytes", {1}}},
       {{"err",
         "invalid args `defaultName` for command `save_download`: command save_download "
         "missing required key defaultName"}}},
      {"check_policy",
       {{"refresh", "yes"}},
       {{"err",
         "invalid args `refresh` for command `check_policy`: invalid type: string "
         "\"yes\", expected a boolean"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    const auto a = f.call(c.name, c.args);
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.envelope, c.envelope);
  }
  // A refused argument wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(home / "Downloads" / "a.txt"));
}

// A name that is unknown or in another case is not handled, so call() returns before waiting for a
// reply. The "plugin:" form is not taken by this dispatcher either.
TEST(Dispatcher, NamesAreExactAndCaseSensitive) {
  AppFixture f;
  for (const char* name : {"get_Backend_url", "GET_OS_INFO", "get_os_info ", "", "plugin:x|y"}) {
    EXPECT_FALSE(f.call(name).handled) << name;
  }
  EXPECT_EQ(bridge::command_not_found_text("nope"), "Command nope not found");
}

TEST(Dispatcher, BackendAddressOnceReadyAndPoisonedLock) {
  AppFixture f;
  auto* state = f.app.states.try_get<sidecar::BackendState>();
  *state->url.lock() = "http://127.0.0.1:4321";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.call("get_backend_url").envelope, (json{{"ok", "http://127.0.0.1:4321"}}));
  }
  // The guard is destroyed while the exception unwinds, and that leaves the lock poisoned. After
  // that, reads answer with the poison error instead of the stored address.
  try {
    auto g = state->url.lock();
    throw std::runtime_error("a writer failed while holding the address");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(f.call("get_backend_url").envelope, (json{{"err", "backend URL lock poisoned"}}));
}

TEST(Dispatcher, NotificationFailureText) {
  AppFixture f;
  // A non-empty fail makes every show fail. The notifier's text is placed after a fixed prefix in
  // the "err" envelope.
  f.notifier->fail = "no notification service";
  EXPECT_EQ(f.call("notify_user", {{"title", "t"}, {"body", "b"}}).envelope,
            (json{{"err", "系统通知发送失败: no notification service"}}));
}

TEST(Dispatcher, PolicyVerdictKeepsItsMemberOrder) {
  AppFixture f;
  // The fixture's endpoints are on a loopback port nobody serves: the check fails open.
  const TempDir home;
  const ScopedEnv data("XDG_DATA_HOME", home.path().string());
  // The raw text is compared, not the parsed JSON, because parsed JSON would hide the member
  // order. With no reachable endpoint the verdict is "allow" with source "none".
  const auto a = f.call("check_policy", {{"refresh", nullptr}});
  EXPECT_EQ(a.text, R"({"ok":{"action":"allow","message":"","reason":"","min_supported":"",)"
                    R"("app_version":"0.2.19","source":"none"}})");
}

TEST(Dispatcher, UpdateCommandsRunAsTasksOnTheSharedRecords) {
  AppFixture f;
  // Nothing downloaded: the installation answers at once, from the record.
  EXPECT_EQ(f.call("install_downloaded_update").envelope,
            (json{{"err", "更新包不存在（应用可能已重启），请重新下载"}}));
  // The fixture's release endpoints are on a loopback port nobody serves.
  const auto a = f.call("check_for_update");
  ASSERT_TRUE(a.envelope.contains("err"));
  EXPECT_TRUE(a.envelope["err"].get<std::string>().starts_with("检查更新清单失败：")) << a.text;
}

// An exit request (the installer's restart) may come from any thread; the exit runs on the main
// loop's next turn, never inside the request.
TEST(Dispatcher, AnExitRequestEndsTheProcessFromTheMainLoop) {
  // EXPECT_EXIT runs this block in a child process. Code 3 means request_exit did not queue
  // exactly one job, and the "queued" line shows the process outlived the request itself. So exit
  // code 0 can only come from running the queued job, while code 4 means that job returned.
  EXPECT_EXIT(
      {
        AppFixture f;
        app::bridge_services(f.app).request_exit();
        if (f.host.queued_jobs() != 1) std::_Exit(3);
        std::fputs("queued\n", stderr);
        f.host.run_main_jobs();
        std::_Exit(4);  // the exit sequence did not end the process
      },
      testing::ExitedWithCode(0), "queued");
}

}  // namespace
}  // namespace vz::test
