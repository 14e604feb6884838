// The shell's entry point: puts the process together in a fixed order and runs the event loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "assets/asset_table.h"
#include "main/app.h"
#include "main/build_settings.h"
#include "main/compose.h"
#include "main/config_thread.h"
#include "main/main_window.h"
#include "main/orderly_exit.h"
#include "platform/child_launcher.h"
#include "platform/notifier.h"
#include "platform/paths.h"
#include "platform/process_table.h"
#include "platform/save_dialog.h"
#include "platform/single_instance.h"
#include "platform/url_opener.h"
#include "platform/web_host.h"
#include "sidecar/launcher.h"
#include "util/identity.h"
#include "util/log.h"

namespace vz::app {
namespace {

// Test builds only: knobs that let the end-to-end tests reach paths a person cannot easily
// provoke. A release build compiles none of this in.
struct TestHooks {
  std::string extra_script;
  bool config_panics = false;
  bool window_fails = false;
  std::string trace_path;
};

TestHooks read_test_hooks() {
  TestHooks hooks;
  if constexpr (build::kTestHooks) {
    if (auto path = platform::env_var("VOVEZARAZA_TEST_SCRIPT")) {
      std::ifstream in(*path, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      hooks.extra_script = text.str();
    }
    hooks.config_panics = platform::env_var("VOVEZARAZA_TEST_CONFIG_PANIC").has_value();
    hooks.window_fails = platform::env_var("VOVEZARAZA_TEST_WINDOW_FAILS").has_value();
    hooks.trace_path = platform::env_var("VOVEZARAZA_TEST_TRACE").value_or("");
  }
  return hooks;
}

// Test builds only: the start-up profile of the benchmark, one line per step as it ends, the
// monotonic clock in nanoseconds (the clock the launching benchmark reads) and the step's name.
// Every step is marked on the main thread; each line is flushed, since the process ends by exit.
class StartTrace {
 public:
  explicit StartTrace(const std::string& path)
      : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "w")) {}
  StartTrace(const StartTrace&) = delete;
  StartTrace& operator=(const StartTrace&) = delete;
  ~StartTrace() {
    if (file_) std::fclose(file_);
  }
  bool on() const { return file_ != nullptr; }
  void mark(std::string_view step) {
    if (!file_) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::fprintf(file_, "%lld %.*s\n",
                 static_cast<long long>(std::chrono::nanoseconds(now).count()),
                 static_cast<int>(step.size()), step.data());
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// The window host with the window creation refused, for the test of a failed window build.
class FailingWindowHost final : public platform::WebHost {
 public:
  explicit FailingWindowHost(std::unique_ptr<platform::WebHost> inner) : inner_(std::move(inner)) {}
  util::Status create_window(const platform::WindowSpec&) override {
    return util::err("the window system refused the window (test)");
  }
  bool has_window(std::string_view l) const override { return inner_->has_window(l); }
  util::Status window_op(std::string_view l, platform::WindowOp op) override {
    return inner_->window_op(l, op);
  }
  util::Result<nlohmann::json> window_query(std::string_view l, std::string_view w) override {
    return inner_->window_query(l, w);
  }
  util::Status emit(std::string_view l, std::string_view e, const nlohmann::json& p) override {
    return inner_->emit(l, e, p);
  }
  void run_on_main(std::function<void()> fn) override { inner_->run_on_main(std::move(fn)); }
  void run() override { inner_->run(); }

 private:
  std::unique_ptr<platform::WebHost> inner_;
};

}  // namespace

int app_main(int argc, char** argv) {
  const TestHooks hooks = read_test_hooks();
  StartTrace trace(hooks.trace_path);
  trace.mark("main");

  // 1. The process-wide TLS policy is the HTTP layer's own: the first HTTP client to be built
  //    loads the HTTP and TLS libraries and installs it, before that client exists and so before
  //    any request. Not here: loading them would hold up the window by some 15 ms.

  // 2. The application builder.
  auto app = std::make_unique<App>();

  // 3. Plugins, in order. A second launch hands over to the running instance and ends here,
  //    before any window or backend exists; so does one that finds an instance it cannot reach.
  //    A launch that shares either folder of an instance's state is a second launch of it: two
  //    shells would write one heartbeat folder and policy cache, or stop each other's backend.
  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::filesystem::path> folders;
  if (auto app_data = platform::app_data_dir(util::kIdentifier)) folders.push_back(*app_data);
  folders.push_back(sidecar::backend_data_dir());
  auto instance = platform::acquire_single_instance(util::kIdentifier, folders, args);
  if (instance.role == platform::InstanceRole::HandedOver) return 0;
  if (instance.role == platform::InstanceRole::Unreachable) {
    util::log_err("sidecar", "not starting a second instance: " + instance.error);
    return 1;
  }
  if (!instance.guard) {
    // Without a guard nothing tells this launch whether the backend on record belongs to a shell
    // that still runs, and two shells would stop each other's backend.
    util::log_err("sidecar", instance.error);
    auto table = platform::system_process_table();
    if (auto pid = sidecar::registered_backend(*table, sidecar::backend_data_dir())) {
      util::log_err("sidecar", "not starting a second instance: a backend already runs (pid " +
                                   std::to_string(*pid) + ") and this launch cannot tell whose");
      return 1;
    }
  }
  trace.mark("instance guard");
  App* app_ptr = app.get();
  app->instance = instance.guard.get();
  // The platform services in their order; then 4. the shared state records, empty, in order.
  compose_app(*app, {.launcher = platform::system_child_launcher(),
                     .opener = platform::system_url_opener(),
                     // The updater component takes everything from the configuration: each
                     // update command builds its own instance from it, so nothing is registered.
                     .processes = platform::system_process_table(),
                     .dialog = platform::system_save_dialog(),
                     .notifier = platform::system_notifier()});
  trace.mark("services and state records");

  // 5 and 6: the dispatcher and the setup hook are wired into the host below.
  platform::HostCallbacks callbacks = host_callbacks(*app);

  // 7. The generated configuration, on its own thread with an 8 MiB stack.
  const assets::AssetTable& table = assets::embedded_table();
  auto context = build_on_config_thread([&table, &hooks] {
    if (hooks.config_panics) throw std::runtime_error("configuration test failure");
    return build_generated_context(table);
  });
  if (!context) {
    util::log_err("sidecar",
                  "creating the generated application context panicked: " + context.error());
    return 101;
  }
  auto ctx = std::make_unique<GeneratedContext>(std::move(*context));
  app->context = ctx.get();
  trace.mark("configuration");

  // 8. The application: the toolkit and its host, then the setup hook.
  platform::HostOptions options;
  options.application_id = util::kIdentifier;
  options.scheme = util::kScheme;
  options.origin = util::kOrigin;
  options.bridge_scripts = app->context->bridge_scripts;
  options.extra_script = hooks.extra_script;
  if (trace.on()) options.trace = [&trace](std::string_view step) { trace.mark(step); };
  auto host = platform::make_web_host(std::move(options), std::move(callbacks));
  if (!host) fatal("error while building the application: " + host.error());
  std::unique_ptr<platform::WebHost> web_host = std::move(*host);
  if (hooks.window_fails) web_host = std::make_unique<FailingWindowHost>(std::move(web_host));
  app->host = web_host.get();
  setup_app(*app);
  trace.mark("setup hook");
  // Later launches reach the window from here on, and only through the main loop: the guard's
  // thread never touches the application. Launches that came in earlier were held until now.
  if (instance.guard) {
    instance.guard->deliver_to([app_ptr, host = app->host](platform::SecondLaunch launch) {
      host->run_on_main(
          [app_ptr, launch = std::move(launch)] { on_second_instance(*app_ptr, launch); });
    });
  }

  // 9. The event loop; the exit sequence ends the process from inside it.
  trace.mark("event loop");
  app->host->run();
  on_run_event(*app, {RunEvent::ExitRequested, 0, {}});
  instance.guard.reset();  // before the host it posts to goes
  return 0;
}

}  // namespace vz::app

int main(int argc, char** argv) {
  return vz::app::app_main(argc, argv);
}
