// The GTK web view host with a real web view on a virtual display of the test's own; the test's
// main thread is the GTK main thread and turns the loop itself.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/web_host.h"
#include "tests/support/virtual_display.h"

namespace vz {
namespace {

constexpr const char* kOrigin = "vovezaraza://localhost";

// Turns the main loop until `done`; gives up after a generous while so a load that never ends
// fails the test instead of hanging it.
bool turn_loop_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// Whether a load finished after the request `path` was asked for.
bool finished_after(const std::vector<std::string>& steps, const std::string& path) {
  bool asked = false;
  for (const auto& s : steps) {
    asked = asked || s == "page request " + path;
    if (asked && s == "load finished") return true;
  }
  return false;
}

// One host for the whole program: its windows stay in GTK's list of toplevels and call back
// into it for as long as the process runs.
class WebHostGtk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::HostOptions options;
    options.scheme = "vovezaraza";
    options.origin = kOrigin;
    options.trace = [](std::string_view step) { steps().emplace_back(step); };
    platform::HostCallbacks callbacks;
    callbacks.on_scheme_request = [](std::string_view path,
                                     std::string_view) -> std::optional<platform::SchemeResponse> {
      if (path.starts_with("/throws")) throw std::runtime_error("the asset table is unreadable");
      platform::SchemeResponse page;
      page.content_type = "text/html";
      page.bytes = "<!doctype html><title>page</title><img src=\"/throws.png\">";
      return page;
    };
    auto made = platform::make_web_host(std::move(options), std::move(callbacks));
    ASSERT_TRUE(made) << made.error();
    host() = std::move(*made);
  }
  static std::vector<std::string>& steps() {
    static std::vector<std::string> s;
    return s;
  }
  static std::unique_ptr<platform::WebHost>& host() {
    static std::unique_ptr<platform::WebHost> h;
    return h;
  }
};

// A request whose answer throws still ends, with an error, and the load ends with it instead of
// waiting for an answer that never comes: the page itself, and a page's image.
TEST_F(WebHostGtk, ALoadEndsWhenTheAnswerToARequestThrows) {
  ASSERT_TRUE(host());
  struct Case {
    const char* label;
    const char* page;
    const char* throwing_request;
  } cases[] = {{"image", "/index.html", "/throws.png"}, {"page", "/throws.html", "/throws.html"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    steps().clear();
    platform::WindowSpec spec;
    spec.label = c.label;
    spec.url = std::string(kOrigin) + c.page;
    ASSERT_TRUE(host()->create_window(spec));
    EXPECT_TRUE(turn_loop_until([&] { return finished_after(steps(), c.throwing_request); }));
  }
}

}  // namespace
}  // namespace vz

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vz::test::VirtualDisplay display;
  if (!display.ready()) {
    fprintf(stderr, "no virtual display: is Xvfb installed?\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
