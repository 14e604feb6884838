/*
 * Cuts WebKit's right-click menu down to a few stock copy and edit items. restrict_context_menu
 * connects on_context_menu to a view's "context-menu" signal. Each time a menu opens, the handler
 * walks WebKit's items and looks each one up in kActions through find_action and kept. It removes
 * every item not marked kept, plus kept items that carry a submenu, and trims separators so that
 * one stays only between kept items. If nothing is left, or the body throws, the handler returns
 * TRUE and no menu appears; test builds can log the offered and kept names.
 */
#include "platform/gtk/web_menu_gtk.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk/no_throw_into_c.h"
#include "util/log.h"

#ifndef VZ_TEST_HOOKS_ON
// Defaults to 0 so the menu log stays off unless the build defines the macro.
#define VZ_TEST_HOOKS_ON 0
#endif

namespace vz::platform::gtk {
namespace {

// One row of the table: the stock action, the name written to the test log, and whether the item
// survives filtering.
struct Action {
  WebKitContextMenuAction action;
  const char* name;
  bool kept;
};

// Every stock item WebKit may build, by the name the test log uses. Unknown and custom items go.
constexpr Action kActions[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, "open-link", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, "open-link-in-new-window", false},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, "download-link", false},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "copy-link", true},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, "open-image-in-new-window", false},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, "download-image", false},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, "copy-image", false},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD, "copy-image-url", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, "open-frame-in-new-window", false},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "back", false},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, "forward", false},
    {WEBKIT_CONTEXT_MENU_ACTION_STOP, "stop", false},
    {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "reload", false},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "copy", true},
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "cut", true},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "paste", true},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "delete", false},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "select-all", true},
    {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, "input-methods", false},
    {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, "unicode", false},
    {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, "spelling-guess", true},
    {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, "no-guesses-found", true},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, "ignore-spelling", false},
    {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, "learn-spelling", false},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR, "ignore-grammar", false},
    {WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU, "font", false},
    {WEBKIT_CONTEXT_MENU_ACTION_BOLD, "bold", false},
    {WEBKIT_CONTEXT_MENU_ACTION_ITALIC, "italic", false},
    {WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE, "underline", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OUTLINE, "outline", false},
    {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, "inspect", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, "open-video-in-new-window", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, "open-audio-in-new-window", false},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD, "copy-video-link", false},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD, "copy-audio-link", false},
    {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS, "media-controls", false},
    {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP, "media-loop", false},
    {WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN, "video-fullscreen", false},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, "media-play", false},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE, "media-pause", false},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE, "media-mute", false},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, "download-video", false},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, "download-audio", false},
    {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, "insert-emoji", false},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "paste-as-plain-text", false},
};

// Linear scan of kActions; returns nullptr for custom items and for any action the table lacks,
// and kept() then treats those as removed.
const Action* find_action(WebKitContextMenuAction a) {
  for (const auto& entry : kActions) {
    if (entry.action == a) return &entry;
  }
  return nullptr;
}

// Separators log as "-"; an action missing from the table logs by its number, so an action with
// value 42 becomes "action-42".
std::string name_of(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item)) return "-";
  const auto a = webkit_context_menu_item_get_stock_action(item);
  const Action* entry = find_action(a);
  return entry ? entry->name : "action-" + std::to_string(int(a));
}

// A kept action that carries a submenu is still removed, so only plain leaf items remain.
bool kept(WebKitContextMenuItem* item) {
  const Action* entry = find_action(webkit_context_menu_item_get_stock_action(item));
  return entry && entry->kept && !webkit_context_menu_item_get_submenu(item);
}

// Test builds only: the items WebKit offered and the ones left, one line per menu.
bool log_menus() {
  // Only the presence of the variable counts, not its value; with hooks off, if constexpr discards
  // the getenv call and the function always returns false.
  if constexpr (VZ_TEST_HOOKS_ON) return std::getenv("VOVEZARAZA_TEST_MENU_LOG") != nullptr;
  return false;
}

// Returning FALSE lets WebKit show the trimmed menu; returning TRUE marks the event handled, so
// nothing is shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  bool show = false;
  no_throw_into_c(
      "context menu",
      [&] {
        std::string offered, left;
        // Items are collected and removed after the walk, because removing them from the menu
        // during the loop would change the GList being iterated.
        std::vector<WebKitContextMenuItem*> drop;
        // A separator stays only between two kept items.
        WebKitContextMenuItem* pending_separator = nullptr;
        bool any_kept = false;
        for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
          auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
          if (!offered.empty()) offered += ',';
          offered += name_of(item);
          if (webkit_context_menu_item_is_separator(item)) {
            // A separator before any kept item would lead the menu, and a second one in a row
            // would double it, so both are dropped.
            if (pending_separator || !any_kept) {
              drop.push_back(item);
            } else {
              pending_separator = item;
            }
            continue;
          }
          if (!kept(item)) {
            drop.push_back(item);
            continue;
          }
          pending_separator = nullptr;
          any_kept = true;
          if (!left.empty()) left += ',';
          left += name_of(item);
        }
        // A separator still held after the last item would end the menu, so it is dropped too.
        if (pending_separator) drop.push_back(pending_separator);
        // The menu owns its items: removing one drops its last reference.
        for (auto* item : drop)
          webkit_context_menu_remove(menu, item);
        // A menu with no kept item is suppressed entirely instead of opening empty.
        show = any_kept;
        if (log_menus())
          util::log_out("sidecar", "context menu: offered " + offered + "; kept " + left);
      },
      [&] { show = false; });
  // TRUE: handled, nothing is shown.
  return show ? FALSE : TRUE;
}

}  // namespace

// Connects with no user data; the handler needs nothing but the menu WebKit passes it.
void restrict_context_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(&on_context_menu), nullptr);
}

}  // namespace vz::platform::gtk
