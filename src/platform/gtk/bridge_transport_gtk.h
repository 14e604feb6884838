// The bridge's transport on WebKitGTK: the relay in a script world of its own, the page's calls
// read off its script messages, the answers batched back into that world, and events delivered
// to the page. Its page side is the relay (src/bridge/scripts/relay.js) with the core module
// beside it; the names both sides must agree on are spelled once, in bridge_transport_gtk.cpp,
// and put into the scripts as they are injected.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/web_host.h"
#include "util/result.h"

namespace vz::platform::gtk {

// The script world that alone holds the bridge's message handler. A script message does not say
// which frame sent it, and a handler of the pages' own world is reachable from every frame, so the
// handler lives in a world of its own where only the relay runs, injected into the top frame of
// the shell's pages only. The pages' frames, of any origin, have no way to the handler.
inline constexpr char kBridgeWorld[] = "vovezaraza-bridge";

// A bridge script as injected into the page of the window `window_label`: the label and the
// relay's channel in place of their placeholders.
std::string page_script(std::string_view source, std::string_view window_label);

// The script that hands `event` with `payload` to the listeners of the page's bridge.
std::string delivery_script(std::string_view event, const nlohmann::json& payload);

// One window's end of the bridge. It lives as long as its window, which the shell never
// destroys. Main thread, except that an answer may come from any thread.
class BridgeTransport {
 public:
  // A page's call (main thread) and the answer it is owed, given once, from any thread.
  using OnCall = std::function<void(MessageText frame, ReplyFn reply)>;

  // Puts the relay into the top frame of the pages of `ucm` whose address matches `allow_pattern`
  // (ahead of the page's other scripts) and registers its message handler.
  static util::Result<std::unique_ptr<BridgeTransport>> connect(WebKitUserContentManager* ucm,
                                                                const std::string& allow_pattern,
                                                                OnCall on_call);

  // The view made with the content manager: answers go to its page. Before the first load.
  void answer_into(WebKitWebView* view) { view_ = view; }

 private:
  explicit BridgeTransport(OnCall on_call) : on_call_(std::move(on_call)) {}

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
  // Any thread: `envelope`, or else `error`, for the call of `key`.
  void answer(const std::string& key, const std::string* envelope, const char* error);

  OnCall on_call_;
  WebKitWebView* view_ = nullptr;
  // Answers on their way to the page: the pairs of one __vzAnswer call, sent together on the
  // main loop, so that many answers cost one script run.
  std::mutex answers_mutex_;
  std::string answers_;       // guarded by answers_mutex_
  bool answers_due_ = false;  // guarded by answers_mutex_
};

}  // namespace vz::platform::gtk
