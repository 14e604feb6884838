/*
 * Checks the resolved access list for the window "main" from several sides: the exact set of
 * granted command keys and how many each group holds, that each entry is bound to local pages of
 * that one window, which entries carry scopes and what those scopes admit, that the permission
 * tables know every refused command, and how check_call sorts a call by key, window and origin.
 * Most tests read the one list returned by list(); the last test builds its own lists by calling
 * resolve on a changed capability. Pattern globs are tested on their own, with cases shaped like
 * window labels and URL prefixes.
 */
#include "bridge/access_list.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::bridge {
namespace {

using nlohmann::json;

// A single accessor, so every test checks the same list object by reference rather than a copy of
// it.
const AccessList& list() {
  return main_window_access_list();
}

// The resolved list as the window "main" must see it, group by group.
const std::map<std::string, std::vector<std::string>>& expected_commands() {
  // The groups hold 8 + 4 + 5 + 22 + 1 + 8 + 1 + 2 + 12 + 4 + 34 commands, which is the 101 that
  // the tests assert; adding or removing a grant means changing this table and those counts
  // together.
  static const std::map<std::string, std::vector<std::string>> m = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "host_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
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
        "text"}},
      {"opener", {"open_url"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"kill", "spawn"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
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
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "theme",
        "title",
        "close",
        "maximize",
        "minimize",
        "start_dragging",
        "toggle_maximize",
        "unmaximize"}},
  };
  return m;
}

// Each expected command becomes a key of the form "plugin:<group>|<command>", for example
// "plugin:window|close".
TEST(AccessList, HoldsExactlyTheGrantedCommands) {
  std::set<std::string> want;
  std::map<std::string, size_t> want_counts;
  for (const auto& [group, commands] : expected_commands()) {
    for (const auto& c : commands)
      want.insert("plugin:" + group + "|" + c);
    want_counts[group] = commands.size();
  }
  // This guards the expected table itself: because want is a set, a command listed twice in one
  // group would bring the count below 101.
  ASSERT_EQ(want.size(), 101u);

  std::set<std::string> got;
  std::map<std::string, size_t> counts;
  for (const auto& e : list().entries) {
    // insert returns false in .second when the key is already in the set, so a duplicate entry in
    // the list is reported by name.
    EXPECT_TRUE(got.insert(e.key).second) << "twice: " << e.key;
    const auto bar = e.key.find('|');
    // The prefix and the bar are checked before substr runs, so a malformed key stops the test
    // instead of being cut at npos.
    ASSERT_TRUE(e.key.starts_with("plugin:") && bar != std::string::npos) << e.key;
    // 7 is the length of "plugin:". For "plugin:window|close" the bar is at 13, so substr(7, 6)
    // yields "window".
    ++counts[e.key.substr(7, bar - 7)];
  }
  // Together with the duplicate check above, a size of 101 means the entries are exactly the 101
  // distinct keys in got.
  EXPECT_EQ(list().entries.size(), 101u);
  // Per-group counts are compared before the full sets, so a command placed in the wrong group
  // shows up as a count mismatch for both groups.
  EXPECT_EQ(counts, want_counts);
  EXPECT_EQ(got, want);
}

// Each entry must name exactly one window pattern, whose text is "main", place no restriction on
// webviews, and be limited to local pages.
TEST(AccessList, EveryEntryIsForLocalPagesOfWindowMainOnly) {
  for (const auto& e : list().entries) {
    ASSERT_EQ(e.windows.size(), 1u) << e.key;
    EXPECT_EQ(e.windows[0].text(), "main") << e.key;
    EXPECT_TRUE(e.webviews.empty()) << e.key;
    EXPECT_TRUE(e.local_only) << e.key;
  }
}

TEST(AccessList, ScopesAreOpenUrlHttpsAndTheBackendProgram) {
  const json backend = {{"name", "sidecar/vovezaraza-server"}, {"sidecar", true}};
  ASSERT_EQ(list().scopes.size(), 3u);
  EXPECT_EQ(list().scopes[0].allow, std::vector<json>{json({{"url", "https://*"}})});
  EXPECT_EQ(list().scopes[1].allow, std::vector<json>{backend});
  EXPECT_EQ(list().scopes[2].allow, std::vector<json>{backend});
  for (const auto& s : list().scopes)
    EXPECT_TRUE(s.deny.empty());

  // Entries point to scopes by number: open_url to 1, spawn to 2 and kill to 3, matching scopes[0]
  // to scopes[2] above. Every other entry's scope must test false.
  const std::map<std::string, int> scoped = {
      {"plugin:opener|open_url", 1}, {"plugin:shell|spawn", 2}, {"plugin:shell|kill", 3}};
  for (const auto& e : list().entries) {
    const auto it = scoped.find(e.key);
    if (it == scoped.end()) {
      EXPECT_FALSE(e.scope) << e.key;
    } else {
      EXPECT_EQ(e.scope, it->second) << e.key;
    }
  }
}

TEST(AccessList, TablesHoldSixteenGroupsAndEveryRefusedCommand) {
  std::set<std::string> names;
  // known is the union of every command that any table allows, under the group name used in keys
  // (key_group), not under the table's own name.
  std::set<std::string> known;  // every command key some table allows
  for (const auto& t : list().tables) {
    names.insert(t.name);
    for (const auto& p : t.permissions)
      for (const auto& c : p.commands_allow)
        known.insert("plugin:" + t.key_group + "|" + c);
  }
  EXPECT_EQ(names, (std::set<std::string>{"core", "core:app", "core:event", "core:image",
                                          "core:menu", "core:path", "core:resources", "core:tray",
                                          "core:webview", "core:window", "dialog", "notification",
                                          "opener", "process", "shell", "updater"}));
  // Every granted entry must come from some table, so the list grants nothing that no table
  // defines.
  for (const auto& e : list().entries)
    EXPECT_TRUE(known.count(e.key)) << e.key;
  // Each of these keys exists in some table but is not granted. A refusal of these therefore comes
  // from the capability, not from an unknown command name.
  for (const char* key : {"plugin:window|set_title",
                          "plugin:window|set_size",
                          "plugin:window|set_position",
                          "plugin:window|set_decorations",
                          "plugin:window|create",
                          "plugin:webview|create_webview",
                          "plugin:dialog|save",
                          "plugin:dialog|open",
                          "plugin:notification|notify",
                          "plugin:updater|check",
                          "plugin:updater|install",
                          "plugin:process|restart",
                          "plugin:process|exit",
                          "plugin:shell|execute",
                          "plugin:shell|open",
                          "plugin:shell|stdin_write",
                          "plugin:opener|open_path",
                          "plugin:opener|reveal_item_in_dir",
                          "plugin:app|app_hide",
                          "plugin:app|app_show",
                          "plugin:app|default_window_icon",
                          "plugin:app|set_app_theme",
                          "plugin:app|set_dock_visibility",
                          "plugin:app|remove_data_store"}) {
    EXPECT_TRUE(known.count(key)) << key << " missing from the tables";
    EXPECT_EQ(list().find(key), nullptr) << key << " must not be granted";
  }
  // The core default set is made of the nine default sets of the host's groups.
  const auto core = std::find_if(list().tables.begin(), list().tables.end(),
                                 [](const PermissionTable& t) { return t.name == "core"; });
  ASSERT_NE(core, list().tables.end());
  // The core table's default set has one member for each of the nine "core:" tables named above.
  EXPECT_EQ(core->default_set.size(), 9u);
}

// check_call returns Plugin for a granted key, AppCommand for a name without the "plugin:" prefix
// called from a local page, Passthrough for the channel fetch key, and Refused for everything else
// in these cases.
TEST(AccessList, CheckCallDecidesByKeyWindowAndOrigin) {
  using K = Decision::Kind;
  struct Case {
    const char* command;
    const char* window;
    Origin origin;
    K want;
  };
  // Window labels must match exactly: "mainx" and "" are refused just like "settings". A remote
  // origin is refused even for shell commands, while a local page in any window reaches the
  // dispatcher with any non-plugin name.
  const Case cases[] = {
      {"plugin:window|close", "main", Origin::Local, K::Plugin},
      {"plugin:window|start_dragging", "main", Origin::Local, K::Plugin},
      {"plugin:window|toggle_maximize", "main", Origin::Local, K::Plugin},
      {"plugin:event|listen", "main", Origin::Local, K::Plugin},
      {"plugin:opener|open_url", "main", Origin::Local, K::Plugin},
      {"plugin:app|host_version", "main", Origin::Local, K::Plugin},
      {"plugin:window|set_title", "main", Origin::Local, K::Refused},
      {"plugin:window|set_size", "main", Origin::Local, K::Refused},
      {"plugin:dialog|save", "main", Origin::Local, K::Refused},
      {"plugin:notification|notify", "main", Origin::Local, K::Refused},
      {"plugin:updater|check", "main", Origin::Local, K::Refused},
      {"plugin:process|restart", "main", Origin::Local, K::Refused},
      {"plugin:shell|execute", "main", Origin::Local, K::Refused},
      {"plugin:shell|open", "main", Origin::Local, K::Refused},
      {"plugin:shell|stdin_write", "main", Origin::Local, K::Refused},
      {"plugin:opener|open_path", "main", Origin::Local, K::Refused},
      {"plugin:no_such_group|thing", "main", Origin::Local, K::Refused},
      {"plugin:Window|close", "main", Origin::Local, K::Refused},  // keys are case-sensitive
      // A page of another origin: nothing, not even the shell's own commands.
      {"plugin:window|close", "main", Origin::Remote, K::Refused},
      {"plugin:event|listen", "main", Origin::Remote, K::Refused},
      {"get_backend_url", "main", Origin::Remote, K::Refused},
      {"save_download_as", "settings", Origin::Remote, K::Refused},
      // Another window: no plugin command, but the shell's own commands still pass.
      {"plugin:window|close", "settings", Origin::Local, K::Refused},
      {"plugin:event|listen", "mainx", Origin::Local, K::Refused},
      {"plugin:event|listen", "", Origin::Local, K::Refused},
      {"get_backend_url", "settings", Origin::Local, K::AppCommand},
      {"get_backend_url", "main", Origin::Local, K::AppCommand},
      {"no_such_command", "main", Origin::Local, K::AppCommand},  // the dispatcher says not found
      // The channel fetch passes without a check.
      {"plugin:__vovezaraza|fetch_channel_data", "other", Origin::Remote, K::Passthrough},
  };
  for (const auto& c : cases) {
    // The label is passed twice, once in each label position, so a case describes a window and its
    // webview with one name.
    const Decision d = check_call(list(), c.command, c.window, c.window, c.origin);
    EXPECT_EQ(d.kind, c.want) << c.command << " from " << c.window << " " << d.refusal;
    // A Plugin decision must point at the entry whose key equals the command exactly.
    if (d.kind == K::Plugin) {
      ASSERT_NE(d.entry, nullptr);
      EXPECT_EQ(d.entry->key, c.command);
    }
    // Every refusal text names the command it refused, whatever the reason for the refusal.
    if (d.kind == K::Refused) {
      EXPECT_NE(d.refusal.find(c.command), std::string::npos) << d.refusal;
    }
  }
  // The exact wording is pinned here because this text is what the page receives.
  EXPECT_EQ(check_call(list(), "plugin:window|set_title", "main", "main", Origin::Local).refusal,
            "command plugin:window|set_title not allowed by the access list");
}

TEST(AccessList, OpenUrlScopeAdmitsOnlyHttps) {
  const Entry* e = list().find("plugin:opener|open_url");
  ASSERT_NE(e, nullptr);
  struct Case {
    json args;
    bool ok;
  };
  const Case cases[] = {
      {{{"url", "https://dl.vovezaraza.com/setup.exe"}}, true},
      {{{"url", "https://example.com/a?b=c#d"}}, true},
      {{{"url", "https://example.com"}, {"with", nullptr}}, true},
      {{{"url", "http://example.com"}}, false},
      {{{"url", "HTTP://example.com"}}, false},
      {{{"url", "mailto:someone@example.com"}}, false},
      {{{"url", "tel:+861234567"}}, false},
      {{{"url", "file:///etc/passwd"}}, false},
      {{{"url", "/home/user/report.docx"}}, false},
      {{{"url", " https://example.com"}}, false},
      {{{"url", "javascript:alert(1)//https://x"}}, false},
      {{{"url", 42}}, false},
      {json::object(), false},
      {json::array(), false},
  };
  for (const auto& c : cases) {
    // check_scope returns a status whose error begins with the command key and "refused". The test
    // asserts only that prefix and not the reason after it.
    const auto s = check_scope(list(), *e, c.args);
    EXPECT_EQ(s.ok(), c.ok) << c.args.dump();
    if (!s.ok()) {
      EXPECT_TRUE(s.error().starts_with("command plugin:opener|open_url refused")) << s.error();
    }
  }
}

TEST(AccessList, SpawnAndKillScopesAdmitOnlyTheBackendProgram) {
  const Entry* spawn = list().find("plugin:shell|spawn");
  const Entry* kill = list().find("plugin:shell|kill");
  ASSERT_TRUE(spawn && kill);
  const json sidecar = {{"sidecar", true}};
  struct Case {
    json args;
    bool ok;
  };
  const Case spawns[] = {
      {{{"program", "sidecar/vovezaraza-server"}, {"options", sidecar}}, true},
      {{{"program", "sidecar/vovezaraza-server"}, {"args", json::array()}, {"options", sidecar}},
       true},
      {{{"program", "sidecar/vovezaraza-server"}, {"options", {{"sidecar", false}}}}, false},
      {{{"program", "sidecar/vovezaraza-server"}}, false},
      {{{"program", "sidecar/vovezaraza-server"}, {"args", {"--port", "1"}}, {"options", sidecar}},
       false},
      {{{"program", "vovezaraza-server"}, {"options", sidecar}}, false},
      {{{"program", "sidecar/*"}, {"options", sidecar}}, false},
      {{{"program", "/bin/sh"}, {"args", {"-c", "id"}}}, false},
      {{{"program", "sh"}, {"options", sidecar}}, false},
      {json::object(), false},
  };
  for (const auto& c : spawns) {
    EXPECT_EQ(scope_allows(list(), *spawn, c.args), c.ok) << c.args.dump();
  }
  EXPECT_TRUE(scope_allows(list(), *kill, {{"pid", 4242}}));
  EXPECT_FALSE(scope_allows(list(), *kill, {{"pid", "4242"}}));
  EXPECT_FALSE(scope_allows(list(), *kill, {{"pid", -1}}));
  EXPECT_FALSE(scope_allows(list(), *kill, json::object()));
  // program_allowed checks a program name and sidecar flag against kill's scope directly. Both the
  // exact name and sidecar = true are needed.
  EXPECT_TRUE(program_allowed(list(), *kill, "sidecar/vovezaraza-server", true));
  EXPECT_FALSE(program_allowed(list(), *kill, "sidecar/vovezaraza-server", false));
  EXPECT_FALSE(program_allowed(list(), *kill, "other", true));

  // Commands without a scope take any arguments.
  const Entry* close = list().find("plugin:window|close");
  ASSERT_NE(close, nullptr);
  // An entry whose scope is false accepts any arguments through scope_allows.
  EXPECT_TRUE(scope_allows(list(), *close, {{"label", "main"}}));
}

// "*" matches any run of characters, including an empty one, and "?" matches exactly one
// character. Matching is case-sensitive and covers the whole text, so a trailing space fails.
// "a*b*c" against "aXbYbZc" must match even though the first b is followed by Y, while "aXbYbZ"
// fails because it does not end in c.
TEST(AccessList, GlobPatterns) {
  struct Case {
    const char* glob;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"m*", "main", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"https://*", "https://", true},
      {"https://*", "https:/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pattern(c.glob).matches(c.text), c.match) << c.glob << " ~ " << c.text;
  }
}

// resolve builds a list from a capability's grants and the permission tables, and reports an error
// for any grant it cannot find.
TEST(AccessList, ResolveHonoursDenyAndReportsUnknownPermissions) {
  auto tables = permission_tables();
  Capability cap = main_window_capability();
  // The deny grant takes plugin:window|title out of what the window default grants, leaving 27
  // entries, and check_call on the resulting list then refuses title.
  cap.grants = {{"core:window:default", {}}, {"core:window:deny-title", {}}};
  auto r = resolve(cap, tables);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->entries.size(), 27u);
  EXPECT_EQ(r->find("plugin:window|title"), nullptr);
  EXPECT_EQ(check_call(*r, "plugin:window|title", "main", "main", Origin::Local).kind,
            Decision::Refused);

  // An unknown permission inside a known table and an unknown table prefix both make resolve fail,
  // rather than being skipped.
  cap.grants = {{"core:window:allow-no-such-thing", {}}};
  EXPECT_FALSE(resolve(cap, tables).ok());
  cap.grants = {{"nowhere:default", {}}};
  EXPECT_FALSE(resolve(cap, tables).ok());
}

}  // namespace
}  // namespace vz::bridge
