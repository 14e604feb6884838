// The notifier and the URL opener against the real desktop plumbing: a session bus of the test's
// own with a stand-in notification service, and GIO's default handlers read from the test's own
// XDG folders. Each test must run in a process of its own (CTest runs them so): GIO looks up the
// bus and the handlers once per process.
#include <gio/gio.h>
#include <pango/pango.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/notify_user.h"
#include "platform/notifier.h"
#include "platform/url_opener.h"
#include "temp_home.h"

namespace vz {
namespace {

namespace fs = std::filesystem;
using vz::test::read_file;
using vz::test::write_file;

// No address the bus library could reach or start a bus for.
void no_session_bus() {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
}

// Waits for a file that another process writes; gives up after a generous while so a broken
// handler fails the test instead of hanging it.
bool wait_for_file(const fs::path& p) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The command's answer, which comes through the main loop: the call itself returns first.
util::Result<nlohmann::json> notify_and_wait(platform::Notifier& notifier, const std::string& title,
                                             const std::string& body) {
  std::optional<util::Result<nlohmann::json>> answer;
  int answers = 0;
  commands::notify_user(notifier, title, body, [&](util::Result<nlohmann::json> r) {
    answer.emplace(std::move(r));
    ++answers;
  });
  EXPECT_FALSE(answer) << "answered inside the call";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!answer && std::chrono::steady_clock::now() < give_up) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!answer) return util::err("no answer");
  // Whatever else the loop runs afterwards, nothing answers a second time.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < settle)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(answers, 1);
  return std::move(*answer);
}

TEST(NotifierWithoutService, CommandAnswersTheFailureText) {
  no_session_bus();
  auto notifier = platform::system_notifier();
  auto r = notify_and_wait(*notifier, "分析完成", "报告已生成");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("系统通知发送失败: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("系统通知发送失败: ").size());
}

// A private dbus-daemon and, on a thread of its own, a stand-in for the desktop's notification
// service that records what it is asked to show, and shows the body as a service would: read as
// markup when it offers "body-markup". A silent one takes every notification and never answers.
class NotificationService {
 public:
  std::atomic<bool> markup{false};
  std::atomic<bool> silent{false};

  explicit NotificationService(const fs::path& dir) {
    const fs::path config = dir / "bus.conf";
    write_file(config,
               "<busconfig><type>session</type><listen>unix:dir=" + dir.string() +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy></busconfig>");
    GError* error = nullptr;
    daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon", "--nofork",
                               "--print-address=1", ("--config-file=" + config.string()).c_str(),
                               nullptr);
    if (!daemon_) throw std::runtime_error(error->message);
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    g_object_unref(out);
    if (!line) throw std::runtime_error("dbus-daemon printed no address");
    address_ = line;
    g_free(line);

    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    started.get();
  }

  ~NotificationService() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_subprocess_force_exit(daemon_);
    g_subprocess_wait(daemon_, nullptr, nullptr);
    g_object_unref(daemon_);
  }

  const std::string& address() const { return address_; }

  struct Shown {
    std::string app, icon, summary, body;
    size_t actions = 0;
    std::string shown;  // the body as the service shows it; "(unreadable)" when it does not parse
  };
  std::vector<Shown> shown() {
    std::lock_guard lock(m_);
    return shown_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                      gpointer self_ptr) {
    auto* self = static_cast<NotificationService*>(self_ptr);
    const std::string m = method;
    if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      GVariantIter* actions;
      guint32 replaces;
      gint32 timeout;
      GVariant* hints;
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      std::string shown = body;
      if (self->markup) {
        gchar* text = nullptr;
        shown = pango_parse_markup(body, -1, 0, nullptr, &text, nullptr, nullptr) ? text
                                                                                  : "(unreadable)";
        g_free(text);
      }
      {
        std::lock_guard lock(self->m_);
        self->shown_.push_back(
            {app, icon, summary, body, g_variant_iter_n_children(actions), shown});
      }
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      if (self->silent) {
        // Kept until the service ends, so the call is never answered, not even with an error.
        self->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(call)));
        return;
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
    } else if (m == "GetCapabilities") {
      const gchar* with[] = {"body", "body-markup", nullptr};
      const gchar* without[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(call,
                                            g_variant_new("(^as)", self->markup ? with : without));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(ssss)", "stand-in", "test", "1.0", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  void serve(std::promise<void>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    ready.set_value();
    g_main_loop_run(loop_);
    for (auto* call : unanswered_)
      g_object_unref(call);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  GSubprocess* daemon_ = nullptr;
  std::string address_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex m_;
  std::vector<Shown> shown_;
  std::vector<GDBusMethodInvocation*> unanswered_;  // the service thread's only
};

// Whether the service reads the body as markup is asked at each notification, and either way the
// notification shows the page's own text.
TEST(NotifierWithService, ShowsTitleAndBodyAsWrittenAndNothingElse) {
  const vz::test::TempDir tmp;
  NotificationService service(tmp.path());
  setenv("DBUS_SESSION_BUS_ADDRESS", service.address().c_str(), 1);
  auto notifier = platform::system_notifier();
  const std::pair<const char*, const char*> texts[] = {
      {"分析完成", "项目 华南电力 的报告已生成"},
      {"分析完成：华夏银行", "资产负债率 < 60% 且 流动比率 > 1.2；A&B 公司 <未知标签> 结束"},
      {"<b>粗体</b>", "<b>粗体</b> &amp; \"引号\" '撇号'\n下一行"},
  };
  size_t seen = 0;
  for (const bool markup : {true, false}) {
    service.markup = markup;
    for (const auto& [title, body] : texts) {
      SCOPED_TRACE(std::string(markup ? "markup: " : "plain: ") + body);
      auto r = notify_and_wait(*notifier, title, body);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->is_null());
      const auto shown = service.shown();
      ASSERT_EQ(shown.size(), ++seen);
      EXPECT_EQ(shown.back().app, "Vovezaraza LLM");
      EXPECT_EQ(shown.back().summary, title);
      EXPECT_EQ(shown.back().shown, body);
      EXPECT_EQ(shown.back().icon, "");
      EXPECT_EQ(shown.back().actions, 0u);
    }
  }
}

TEST(NotifierWithSilentService, AnswersTheTimeOutWhileTheLoopRuns) {
  const vz::test::TempDir tmp;
  NotificationService service(tmp.path());
  service.silent = true;
  setenv("DBUS_SESSION_BUS_ADDRESS", service.address().c_str(), 1);
  auto notifier = platform::system_notifier(std::chrono::milliseconds(400));
  // The loop goes on turning while the service keeps the call.
  int ticks = 0;
  const guint ticker = g_timeout_add(
      50,
      [](gpointer n) -> gboolean {
        ++*static_cast<int*>(n);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  const auto start = std::chrono::steady_clock::now();
  auto r = notify_and_wait(*notifier, "分析完成", "报告已生成");
  const auto waited = std::chrono::steady_clock::now() - start;
  g_source_remove(ticker);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "系统通知发送失败: Timeout was reached");
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_GE(ticks, 5);
  EXPECT_EQ(service.shown().size(), 1u);
}

// XDG folders of the test's own, so only the handlers the test declares exist.
class DesktopFolders {
 public:
  DesktopFolders() {
    fs::create_directories(dir / "data" / "applications");
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "empty");
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir / "empty").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir / "empty").c_str(), 1);
    no_session_bus();
  }

  // A handler for https addresses that writes the address it was given into the file `opened`.
  void add_https_handler() {
    const fs::path script = dir / "handler.sh";
    write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir / "opened.tmp").string() +
                           "\" && mv \"" + (dir / "opened.tmp").string() + "\" \"" +
                           (dir / "opened").string() + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
    write_file(dir / "data" / "applications" / "vz-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    write_file(dir / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=vz-test-browser.desktop\n");
  }

  vz::test::TempDir tmp;
  const fs::path dir = tmp.path();
};

TEST(OpenerWithHandler, HandsTheAddressToTheDefaultHandler) {
  DesktopFolders desktop;
  desktop.add_https_handler();
  auto opener = platform::system_url_opener();
  const std::string url = "https://dl.vovezaraza.com/download?v=0.2.19&os=linux";
  auto s = opener->open_url(url);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(wait_for_file(desktop.dir / "opened"));
  EXPECT_EQ(read_file(desktop.dir / "opened"), url);
}

TEST(OpenerWithoutHandler, ReportsTheDesktopError) {
  DesktopFolders desktop;
  auto opener = platform::system_url_opener();
  auto s = opener->open_url("https://example.com/");
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().empty());
  EXPECT_FALSE(opener->open_url(std::string("https://a\0b", 11)).ok());
}

}  // namespace
}  // namespace vz
