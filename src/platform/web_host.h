// The window and web-view host as the core sees it: windows found by label, events delivered to a
// window's page, window operations, and the main loop. One implementation per platform
// (src/platform/gtk/ on Linux); the core never sees a toolkit type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace vz::platform {

struct WindowSpec {
  std::string label;
  std::string url;  // first page, an address of the shell's own origin
  std::string title;
  int width = 800, height = 600;      // inner size, logical pixels
  int min_width = 0, min_height = 0;  // minimum inner size
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  // The web view's own handling of dropped files; off, the host hands files dropped from other
  // programs to the page's drop event itself.
  bool file_drop_handler = true;
  std::vector<std::uint8_t> icon_png;  // the window's icon as a PNG file's bytes; none when empty
};

enum class WindowOp {
  Show,
  Unminimize,
  SetFocus,
  Close,
  Minimize,
  Maximize,
  Unmaximize,
  ToggleMaximize,
  StartDragging,
};

// One response to a page's call, answered exactly once (on any thread).
using ReplyFn = std::function<void(std::string envelope_json)>;

// The JSON text a page posted. The host hands its own buffer over as it is (a large export is
// tens of megabytes of text), so nothing copies it again on its way to the decoder.
class MessageText {
 public:
  MessageText() = default;
  MessageText(std::string text)  // implicit: a plain text is a message
      : size_(text.size()) {
    auto owned = std::make_shared<std::string>(std::move(text));
    data_ = std::shared_ptr<const char>(owned, owned->data());
  }
  MessageText(const char* text) : MessageText(std::string(text)) {}
  // Takes `size` bytes at `data`, which `release` frees once nobody reads them any more.
  MessageText(char* data, std::size_t size, void (*release)(void*))
      : data_(data, [release](const char* p) { release(const_cast<char*>(p)); }), size_(size) {}

  std::string_view view() const { return {data_ ? data_.get() : "", size_}; }

 private:
  std::shared_ptr<const char> data_;
  std::size_t size_ = 0;
};

struct PageRequest {
  std::string window_label;
  std::string page_uri;  // the web view's current address when the message arrived
  MessageText message;   // the JSON text the page posted
};

// What a page request to the shell's scheme is answered with.
struct SchemeResponse {
  int status = 200;  // 304: the page's copy is current, `bytes` is empty
  std::string bytes;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HostCallbacks {
  // A page posted a message (main thread). `reply` may be called later from any thread.
  std::function<void(PageRequest, ReplyFn reply)> on_message;
  // A window asked to close (the user, or a close command); the host never closes it by itself.
  std::function<void(std::string_view label)> on_close_requested;
  // The application was asked to exit (a signal, or an exit/restart request).
  std::function<void(int code)> on_exit_requested;
  // The web view's toolkit is about to end the process (any thread): runs the exit sequence
  // without ending the process, which the host then starts anew; false when the sequence is under
  // way already.
  std::function<bool()> on_restart_needed;
  // A request under the shell's scheme: the path with its query. nullopt answers "not found".
  // `if_none_match`: the request's If-None-Match header, empty when it has none.
  std::function<std::optional<SchemeResponse>(std::string_view path,
                                              std::string_view if_none_match)>
      on_scheme_request;
};

class WebHost {
 public:
  virtual ~WebHost() = default;

  // Main thread. Creates and shows a window; an error text when it cannot be created.
  virtual util::Status create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;  // any thread
  // Main thread. Each operation on its own; an error when the window is unknown.
  virtual util::Status window_op(std::string_view label, WindowOp op) = 0;
  // Main thread. Focuses a window for a later launch that carried the desktop's activation token
  // `token` (empty when it had none).
  virtual util::Status present(std::string_view label, std::string_view token) {
    (void)token;
    return window_op(label, WindowOp::SetFocus);
  }
  // Main thread. Simple queries on a window.
  virtual util::Result<nlohmann::json> window_query(std::string_view label,
                                                    std::string_view what) = 0;

  // Any thread: delivers an event with a JSON payload to the page of one window (or of every
  // window when `label` is empty). Fails when the window does not exist.
  virtual util::Status emit(std::string_view label, std::string_view event,
                            const nlohmann::json& payload) = 0;

  // Any thread: runs `fn` on the main loop.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Main thread: runs the main loop until the process ends.
  virtual void run() = 0;
};

struct HostOptions {
  std::string application_id;               // ties the window to its desktop entry
  std::string scheme;                       // the shell's own custom scheme, e.g. "vovezaraza"
  std::string origin;                       // its one origin, e.g. "vovezaraza://localhost"
  std::vector<std::string> bridge_scripts;  // injected at document start, in order
  std::string extra_script;                 // test builds only: injected at document end
  // Test builds only: told of each step of the first page's way to the screen (a short text)
  // as it happens on the main thread, for the start-up profile. Empty in a release.
  std::function<void(std::string_view step)> trace;
};

// Initialises the toolkit and the host; an error text when there is no display.
util::Result<std::unique_ptr<WebHost>> make_web_host(HostOptions options, HostCallbacks callbacks);

}  // namespace vz::platform
