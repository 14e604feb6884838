/*
 * Builds the permission tables afresh on each call. The first table, "core", has no commands of
 * its own and lists a ":default" identifier for each core group pushed after it. Every later table
 * comes from `group`, which gives each command an "allow-" and a "deny-" permission and fills the
 * default set with "allow-" identifiers. `find_permission` and `find_set` look up a table's
 * entries by identifier.
 */
#include "bridge/permission_tables.h"

#include <algorithm>
#include <initializer_list>

namespace vz::bridge {
namespace {

using Names = std::initializer_list<const char*>;

// Example: "emit_to" becomes "emit-to", so the identifiers are "allow-emit-to" and "deny-emit-to".
std::string permission_name(std::string_view command) {
  std::string id(command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

// A group whose every command has an "allow-…" and a "deny-…" permission; the default set grants
// the commands named in `defaults`.
PermissionTable group(const char* name, const char* key_group, Names commands, Names defaults) {
  // The table starts empty except for its name and key group; every permission is appended below
  // in command order, allow before deny.
  PermissionTable t{name, key_group, {}, {}, {}};
  for (const char* c : commands) {
    // The allow entry names the command in its first command list and the deny entry names it in
    // its second, so each command gets exactly two permissions.
    t.permissions.push_back({"allow-" + permission_name(c), {c}, {}, {}});
    t.permissions.push_back({"deny-" + permission_name(c), {}, {c}, {}});
  }
  // Defaults use the same hyphenated form: "host_version" becomes "allow-host-version".
  for (const char* c : defaults)
    t.default_set.push_back("allow-" + permission_name(c));
  return t;
}

// The same, with every command in the default set.
PermissionTable group(const char* name, const char* key_group, Names commands) {
  // Passing `commands` twice grants every command of the group by default.
  return group(name, key_group, commands, commands);
}

}  // namespace

// Linear search that returns the first entry with that identifier, or nullptr. The pointer refers
// into `permissions`, so it is valid only while the table is alive and unchanged.
const Permission* PermissionTable::find_permission(std::string_view identifier) const {
  for (const auto& p : permissions)
    if (p.identifier == identifier) return &p;
  return nullptr;
}

// The same first-match search over `sets`; `group` itself never adds any sets.
const PermissionSet* PermissionTable::find_set(std::string_view identifier) const {
  for (const auto& s : sets)
    if (s.identifier == identifier) return &s;
  return nullptr;
}

// Tables are pushed in this order and returned by value, so each caller gets its own copy.
std::vector<PermissionTable> permission_tables() {
  std::vector<PermissionTable> t;
  // The entries are the default identifiers of the core groups below, from "core:path" to
  // "core:tray".
  t.push_back({"core",
               "",
               {"core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"},
               {},
               {}});
  // For core tables the key group ("app") differs from the table name ("core:app"). Eight of the
  // fifteen app commands are default; "app_hide" or "set_app_theme", for instance, still get allow
  // and deny permissions but are granted only by naming "allow-…" explicitly.
  t.push_back(group("core:app", "app",
                    {"app_hide", "app_show", "bundle_type", "default_window_icon",
                     "fetch_data_store_identifiers", "host_version", "identifier", "name",
                     "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
                     "set_dock_visibility", "supports_multiple_windows", "version"},
                    {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                     "supports_multiple_windows", "version", "host_version"}));
  // All four event commands, including "listen" and "emit", are in the default set.
  t.push_back(group("core:event", "event", {"emit", "emit_to", "listen", "unlisten"}));
  t.push_back(group("core:image", "image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  // Every menu command is in the default set, so each of them has both permissions and a default
  // "allow-" entry.
  t.push_back(group("core:menu", "menu",
                    {"append",
                     "create_default",
                     "get",
                     "insert",
                     "is_checked",
                     "is_enabled",
                     "items",
                     "new",
                     "popup",
                     "prepend",
                     "remove",
                     "remove_at",
                     "set_accelerator",
                     "set_as_app_menu",
                     "set_as_help_menu_for_nsapp",
                     "set_as_window_menu",
                     "set_as_windows_menu_for_nsapp",
                     "set_checked",
                     "set_enabled",
                     "set_icon",
                     "set_text",
                     "text"}));
  // Every path command is granted by default.
  t.push_back(group("core:path", "path",
                    {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                     "resolve", "resolve_directory"}));
  t.push_back(group("core:resources", "resources", {"close"}));
  t.push_back(group("core:tray", "tray",
                    {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                     "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                     "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  // Only four webview commands are default: listing webviews, reading their position and size, and
  // toggling devtools. Creating, closing or resizing webviews needs an explicit allow.
  t.push_back(
      group("core:webview", "webview",
            {"clear_all_browsing_data", "create_webview", "create_webview_window",
             "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
             "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
             "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
             "webview_hide", "webview_position", "webview_show", "webview_size"},
            {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}));
  // The window defaults are the read-only queries plus "internal_toggle_maximize"; "close",
  // "minimize", "maximize", "start_dragging" and every setter need an explicit "allow-…"
  // permission.
  t.push_back(group(
      "core:window", "window",
      {"activity_name",
       "available_monitors",
       "center",
       "close",
       "create",
       "current_monitor",
       "cursor_position",
       "destroy",
       "get_all_windows",
       "hide",
       "inner_position",
       "inner_size",
       "internal_toggle_maximize",
       "is_always_on_top",
       "is_closable",
       "is_decorated",
       "is_enabled",
       "is_focused",
       "is_fullscreen",
       "is_maximizable",
       "is_maximized",
       "is_minimizable",
       "is_minimized",
       "is_resizable",
       "is_visible",
       "maximize",
       "minimize",
       "monitor_from_point",
       "outer_position",
       "outer_size",
       "primary_monitor",
       "request_user_attention",
       "scale_factor",
       "scene_identifier",
       "set_always_on_bottom",
       "set_always_on_top",
       "set_background_color",
       "set_badge_count",
       "set_badge_label",
       "set_closable",
       "set_content_protected",
       "set_cursor_grab",
       "set_cursor_icon",
       "set_cursor_position",
       "set_cursor_visible",
       "set_decorations",
       "set_effects",
       "set_enabled",
       "set_focus",
       "set_focusable",
       "set_fullscreen",
       "set_icon",
       "set_ignore_cursor_events",
       "set_max_size",
       "set_maximizable",
       "set_min_size",
       "set_minimizable",
       "set_overlay_icon",
       "set_position",
       "set_progress_bar",
       "set_resizable",
       "set_shadow",
       "set_simple_fullscreen",
       "set_size",
       "set_size_constraints",
       "set_skip_taskbar",
       "set_theme",
       "set_title",
       "set_title_bar_style",
       "set_visible_on_all_workspaces",
       "show",
       "start_dragging",
       "start_resize_dragging",
       "theme",
       "title",
       "toggle_maximize",
       "unmaximize",
       "unminimize"},
      {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
       "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
       "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
       "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
       "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
       "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
       "scale_factor",       "scene_identifier",   "theme",           "title"}));
  // For tables outside core, the name and the key group are the same text.
  t.push_back(group("dialog", "dialog", {"ask", "confirm", "message", "open", "save"}));
  t.push_back(group("notification", "notification",
                    {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                     "get_active", "get_pending", "is_permission_granted", "list_channels",
                     "notify", "permission_state", "register_action_types", "register_listener",
                     "remove_active", "request_permission", "show"}));
  // "open_path" gets allow and deny permissions but is left out of the default set, unlike
  // "open_url" and "reveal_item_in_dir".
  t.push_back(group("opener", "opener", {"open_path", "open_url", "reveal_item_in_dir"},
                    {"open_url", "reveal_item_in_dir"}));
  t.push_back(group("process", "process", {"exit", "restart"}));
  // Only "open" is default; "execute", "spawn", "kill" and "stdin_write" need an explicit allow.
  t.push_back(
      group("shell", "shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}));
  // Every updater command, "install" included, is in the default set.
  t.push_back(
      group("updater", "updater", {"check", "download", "download_and_install", "install"}));
  return t;
}

}  // namespace vz::bridge
