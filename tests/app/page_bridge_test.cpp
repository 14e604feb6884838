#include <future>

#include "app_fixture.h"
#include "main/page_bridge.h"

namespace vz::test {
namespace {

using nlohmann::json;

json post(AppFixture& f, const std::string& uri, const std::string& cmd, json args,
          const std::string& label = "main") {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  platform::PageRequest req{label, uri, json{{"cmd", cmd}, {"args", std::move(args)}}.dump()};
  app::handle_page_message(f.app, std::move(req),
                           [promise](std::string e) { promise->set_value(std::move(e)); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return json::parse(future.get());
}

const std::string kLocal = "vovezaraza://localhost/index.html";
const std::string kRemote = "http://127.0.0.1:8720/index.html";

TEST(PageBridge, ShellCommandsOnlyForTheShellsOwnPages) {
  AppFixture f;
  EXPECT_EQ(post(f, kLocal, "get_app_version", json::object()), (json{{"ok", "0.2.19"}}));
  EXPECT_TRUE(post(f, kRemote, "get_app_version", json::object()).contains("err"));
  EXPECT_TRUE(post(f, "vovezaraza://localhost.evil/x", "get_app_version", {}).contains("err"));
  EXPECT_EQ(post(f, kLocal, "no_such_command", json::object()),
            (json{{"err", "Command no_such_command not found"}}));
  // Another window of the shell's origin still reaches the shell's commands, not the plugins.
  EXPECT_EQ(post(f, kLocal, "get_app_version", json::object(), "other"), (json{{"ok", "0.2.19"}}));
  EXPECT_TRUE(
      post(f, kLocal, "plugin:window|minimize", {{"label", "other"}}, "other").contains("err"));
}

TEST(PageBridge, WindowControlsAndRefusedSetters) {
  AppFixture f;
  for (const char* op :
       {"minimize", "maximize", "unmaximize", "toggle_maximize", "start_dragging"}) {
    EXPECT_EQ(post(f, kLocal, std::string("plugin:window|") + op, {{"label", "main"}}),
              (json{{"ok", nullptr}}))
        << op;
  }
  EXPECT_EQ(f.host.ops.size(), 5u);
  EXPECT_TRUE(post(f, kLocal, "plugin:window|set_title", {{"value", "x"}}).contains("err"));
  EXPECT_TRUE(post(f, kLocal, "plugin:window|set_size", {{"value", 1}}).contains("err"));
  EXPECT_TRUE(post(f, kRemote, "plugin:window|minimize", {{"label", "main"}}).contains("err"));
  EXPECT_EQ(f.host.ops.size(), 5u);  // refused calls ran nothing
}

TEST(PageBridge, UrlOpenerOpensHttpsOnly) {
  AppFixture f;
  EXPECT_EQ(post(f, kLocal, "plugin:opener|open_url", {{"url", "https://example.invalid/dl"}}),
            (json{{"ok", nullptr}}));
  for (const char* url : {"http://example.invalid/", "mailto:a@b.c", "tel:123", "/etc/passwd",
                          "file:///etc/passwd"}) {
    EXPECT_TRUE(post(f, kLocal, "plugin:opener|open_url", {{"url", url}}).contains("err")) << url;
  }
  EXPECT_TRUE(post(f, kLocal, "plugin:opener|open_path", {{"path", "/tmp"}}).contains("err"));
  ASSERT_EQ(f.opener->opened.size(), 1u);
  EXPECT_EQ(f.opener->opened[0], "https://example.invalid/dl");
}

TEST(PageBridge, EventsGoToThePages) {
  AppFixture f;
  EXPECT_EQ(post(f, kLocal, "plugin:event|listen", {{"event", "backend-ready"}, {"eventId", 3}}),
            (json{{"ok", 3}}));
  EXPECT_EQ(post(f, kLocal, "plugin:event|emit", {{"event", "ping"}, {"payload", {{"a", 1}}}}),
            (json{{"ok", nullptr}}));
  ASSERT_EQ(f.host.emitted.size(), 1u);
  EXPECT_EQ(f.host.emitted[0], R"(|ping|{"a":1})");
}

TEST(PageBridge, MalformedCallsRunNothing) {
  AppFixture f;
  auto promise = std::make_shared<std::promise<std::string>>();
  app::handle_page_message(f.app, {"main", kLocal, "not json"},
                           [promise](std::string e) { promise->set_value(std::move(e)); });
  EXPECT_TRUE(json::parse(promise->get_future().get()).contains("err"));
}

}  // namespace
}  // namespace vz::test
