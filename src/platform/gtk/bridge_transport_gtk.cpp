#include "platform/gtk/bridge_transport_gtk.h"

#include <cstring>
#include <utility>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_loop_gtk.h"
#include "platform/gtk/no_throw_into_c.h"

namespace vz::platform::gtk {

// Compiled in from src/bridge/scripts/relay.js (src/platform/CMakeLists.txt).
extern const char kRelayScript[];

namespace {

// The relay's message handler, and so the channel of the core module's call and reply events.
constexpr std::string_view kChannel = "vovezaraza";
constexpr std::string_view kSignal = "script-message-received::";
// What the scripts hold in place of the names the host fills in: JSON string literals.
constexpr std::string_view kChannelPlaceholder = "'__VZ_BRIDGE_CHANNEL__'";
constexpr std::string_view kLabelPlaceholder = "'__VZ_WINDOW_LABEL__'";

std::string replace_all(std::string s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string with_channel(std::string source) {
  return replace_all(std::move(source), kChannelPlaceholder, nlohmann::json(kChannel).dump());
}

// Whether `utf8` is the whole of the script string `value`. The conversion to UTF-8 ends early at
// a lone surrogate, which UTF-8 cannot hold; the UTF-16 code units of what it gave (two for a
// four-byte sequence, one for any other) then fall short of the string's length.
bool converted_whole(JSCValue* value, const char* utf8, std::size_t size) {
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(value, "length"));
  std::size_t units = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return jsc_value_to_double(length.get()) == static_cast<double>(units);
}

// The relay's key of a call: the first element of the message, a short text of its own
// alphabet. Empty when the message has none.
std::string read_key(JSCValue* value) {
  if (!jsc_value_is_array(value)) return {};
  GObjectPtr<JSCValue> first(jsc_value_object_get_property_at_index(value, 0));
  if (!jsc_value_is_string(first.get())) return {};
  GCharPtr text(jsc_value_to_string(first.get()));
  const std::string_view key = text ? text.get() : "";
  if (key.empty() || key.size() > 40 || key.find_first_not_of("0123456789abcdef.") != key.npos) {
    return {};
  }
  return std::string(key);
}

// The text of a page's call in UTF-8, NUL characters included (a file's content follows one): the
// strings after the key, read as their concatenation, each converted on its own so that no more
// than one piece is ever held twice. The decoder reads this very buffer, which the request frees.
// Empty when an element is not a string or a string cannot be converted whole, so the call reads
// as no command.
MessageText read_frame(JSCValue* value) {
  GObjectPtr<JSCValue> length_value(jsc_value_object_get_property(value, "length"));
  const double length = jsc_value_to_double(length_value.get());
  std::size_t size = 0;
  char* text = nullptr;
  for (double i = 1; i < length; ++i) {
    GObjectPtr<JSCValue> piece(jsc_value_object_get_property_at_index(value, guint(i)));
    if (!jsc_value_is_string(piece.get())) {
      g_free(text);
      return {};
    }
    GBytesPtr bytes(jsc_value_to_string_as_bytes(piece.get()));
    gsize n = 0;
    const void* data = g_bytes_get_data(bytes.get(), &n);
    if (!converted_whole(piece.get(), static_cast<const char*>(data), n)) {
      g_free(text);
      return {};
    }
    // Large blocks grow in place (the allocator remaps their pages).
    text = static_cast<char*>(g_realloc(text, size + n));
    if (n) std::memcpy(text + size, data, n);
    size += n;
  }
  return MessageText(text, size, g_free);
}

}  // namespace

std::string page_script(std::string_view source, std::string_view window_label) {
  return replace_all(with_channel(std::string(source)), kLabelPlaceholder,
                     nlohmann::json(window_label).dump());
}

std::string delivery_script(std::string_view event, const nlohmann::json& payload) {
  return "window.__VOVEZARAZA__&&window.__VOVEZARAZA__.__deliver(" + nlohmann::json(event).dump() +
         "," + payload.dump() + ");";
}

util::Result<std::unique_ptr<BridgeTransport>> BridgeTransport::connect(
    WebKitUserContentManager* ucm, const std::string& allow_pattern, OnCall on_call) {
  std::unique_ptr<BridgeTransport> transport(new BridgeTransport(std::move(on_call)));
  const std::string relay = with_channel(kRelayScript);
  const gchar* allow[] = {allow_pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  const std::string channel(kChannel);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(ucm, channel.c_str(),
                                                                            kBridgeWorld)) {
    return util::err("cannot register the bridge message handler");
  }
  g_signal_connect(ucm, (std::string(kSignal) + channel).c_str(),
                   G_CALLBACK(&BridgeTransport::on_script_message), transport.get());
  return transport;
}

void BridgeTransport::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                        gpointer self) {
  auto* t = static_cast<BridgeTransport*>(self);
  std::string key;
  std::shared_ptr<std::once_flag> answered;
  no_throw_into_c(
      "bridge message",
      [&] {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // Only the relay posts here, always with a key; without one there is nobody to answer.
        key = read_key(value);
        if (key.empty()) return;
        answered = std::make_shared<std::once_flag>();
        ReplyFn reply = [t, key, answered](std::string envelope) {
          std::call_once(*answered, [&] { t->answer(key, &envelope, nullptr); });
        };
        t->on_call_(read_frame(value), std::move(reply));
      },
      [&] {
        // The page's call waits for its answer: unless the reply got there first, it is this.
        if (!answered) return;
        std::call_once(*answered,
                       [&] { t->answer(key, nullptr, "the shell could not read the call"); });
      });
}

// The first answer since the last __vzAnswer call schedules the next one on the main loop.
void BridgeTransport::answer(const std::string& key, const std::string* envelope,
                             const char* error) {
  const auto replace = nlohmann::json::error_handler_t::replace;
  // Appended piece by piece: GCC 12 at -O3 takes `"literal" + std::string&&` for an overlapping
  // copy (-Wrestrict).
  std::string pair = "[";
  pair += nlohmann::json(key).dump();
  pair += ',';
  if (envelope) {
    pair += nlohmann::json(*envelope).dump(-1, ' ', false, replace);
  } else {
    pair += "null,";
    pair += nlohmann::json(error).dump();
  }
  pair += ']';
  std::lock_guard lock(answers_mutex_);
  if (!answers_.empty()) answers_ += ",";
  answers_ += pair;
  if (answers_due_) return;
  answers_due_ = true;
  run_on_main_loop([this] {
    std::string script;
    {
      std::lock_guard lock(answers_mutex_);
      script = "window.__vzAnswer&&window.__vzAnswer([" + answers_ + "]);";
      answers_.clear();
      answers_due_ = false;
    }
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, kBridgeWorld, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

}  // namespace vz::platform::gtk
