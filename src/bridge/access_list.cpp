/*
 * Builds a window's access list by expanding a capability's grants through the permission tables,
 * then gates each bridge call with it. `resolve` drives a `Resolver`, which follows defaults and
 * sets down to single permissions, collecting granted keys with merged scopes and denied keys;
 * denied keys win, and the rest become sorted entries. `check_call` decides from the command,
 * caller labels and origin, then `check_scope` tests the arguments against the entry's scope by
 * command kind.
 */
#include "bridge/access_list.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace vz::bridge {
namespace {

bool is_scoped(const Scope& s) {
  // A scope with neither allow nor deny values adds nothing, so a command granted only through
  // such scopes keeps no scope number.
  return !s.allow.empty() || !s.deny.empty();
}

void append(Scope& to, const Scope& from) {
  to.allow.insert(to.allow.end(), from.allow.begin(), from.allow.end());
  to.deny.insert(to.deny.end(), from.deny.begin(), from.deny.end());
}

// Collects the commands of one capability while its grants are expanded.
struct Resolver {
  const std::vector<PermissionTable>& tables;
  // Ordered by key, which `resolve` relies on to emit entries already sorted; the value is empty
  // for an unscoped command, otherwise a 1-based index into `scopes`.
  std::map<std::string, std::optional<int>> granted;  // key -> scope number
  std::vector<std::string> denied;
  std::vector<Scope> scopes;

  const PermissionTable* table(std::string_view name) const {
    for (const auto& t : tables)
      if (t.name == name) return &t;
    return nullptr;
  }

  void grant_command(const PermissionTable& t, const std::string& command, const Scope& scope) {
    const std::string key = "plugin:" + t.key_group + "|" + command;
    // try_emplace records the key even when the scope is empty, and leaves an existing scope
    // number untouched.
    const auto it = granted.try_emplace(key).first;
    if (!is_scoped(scope)) return;
    // A command granted more than once keeps one scope holding every grant's values.
    if (it->second) {
      append(scopes[*it->second - 1], scope);
    } else {
      scopes.push_back(scope);
      // Stored as the size after the push, so numbers start at 1 and match the numbering of
      // AccessList::scopes.
      it->second = static_cast<int>(scopes.size());
    }
  }

  util::Status expand(std::string_view identifier, const Scope& added, int depth) {
    // Nesting deeper than eight levels is an error, which also stops a set that includes itself
    // from recursing without end.
    if (depth > 8) return util::err("permission nesting too deep at " + std::string(identifier));
    // The last colon splits group from name, so "core:window:allow-close" names permission
    // "allow-close" in group "core:window".
    const auto colon = identifier.rfind(':');
    if (colon == std::string_view::npos) {
      return util::err("permission " + std::string(identifier) + " names no group");
    }
    const PermissionTable* t = table(identifier.substr(0, colon));
    if (!t) return util::err("unknown permission group in " + std::string(identifier));
    const std::string_view name = identifier.substr(colon + 1);
    const auto expand_all = [&](const std::vector<std::string>& items) -> util::Status {
      for (const auto& item : items) {
        // Items of a set are the group's own permissions unless they name a group themselves.
        const std::string full = item.find(':') == std::string::npos ? t->name + ":" + item : item;
        if (auto s = expand(full, added, depth + 1); !s) return s;
      }
      return {};
    };
    // "default" is tried first, then set names, then single permissions, so a set or permission
    // named "default" is never reached.
    if (name == "default") return expand_all(t->default_set);
    if (const auto* set = t->find_set(name)) return expand_all(set->permissions);
    const Permission* p = t->find_permission(name);
    if (!p) return util::err("unknown permission " + std::string(identifier));
    // The capability's scope values are appended after the permission's own, and the merged scope
    // goes to each allowed command.
    Scope scope = p->scope;
    append(scope, added);
    for (const auto& c : p->commands_allow)
      grant_command(*t, c, scope);
    for (const auto& c : p->commands_deny)
      denied.push_back("plugin:" + t->key_group + "|" + c);
    return {};
  }
};

std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

bool entry_admits_caller(const Entry& e, std::string_view window, std::string_view webview) {
  const auto hit = [](const std::vector<Pattern>& ps, std::string_view label) {
    // A caller is admitted when its window label matches any window pattern or its web-view label
    // matches any web-view pattern.
    return std::any_of(ps.begin(), ps.end(), [&](const Pattern& p) { return p.matches(label); });
  };
  return hit(e.windows, window) || hit(e.webviews, webview);
}

// One scope value against the arguments of a call, by the kind of command the entry is.
enum class ScopeKind { Url, Program, Pid, Unknown };

ScopeKind scope_kind(std::string_view key) {
  if (key == "plugin:opener|open_url") return ScopeKind::Url;
  if (key == "plugin:shell|spawn") return ScopeKind::Program;
  if (key == "plugin:shell|kill") return ScopeKind::Pid;
  return ScopeKind::Unknown;
}

bool text_matches(const nlohmann::json& value, const char* field, std::string_view text) {
  const auto it = value.find(field);
  // The scope value's text is compiled as a glob on each call; a missing or non-text field never
  // matches.
  return it != value.end() && it->is_string() && Pattern(it->get<std::string>()).matches(text);
}

bool program_matches(const nlohmann::json& value, std::string_view program, bool sidecar,
                     bool has_args) {
  if (!value.is_object()) return false;
  const auto name = value.find("name");
  if (name == value.end() || !name->is_string() || *name != program) return false;
  const auto flag = value.find("sidecar");
  // A missing or non-boolean "sidecar" counts as false, and the flag must equal the caller's.
  const bool value_sidecar = flag != value.end() && flag->is_boolean() && flag->get<bool>();
  if (value_sidecar != sidecar) return false;
  // Arguments pass only where the value says so with "args": true.
  const auto args = value.find("args");
  const bool args_allowed = args != value.end() && args->is_boolean() && args->get<bool>();
  return !has_args || args_allowed;
}

util::Status refuse(const Entry& e, std::string_view why) {
  return util::err("command " + e.key + " refused by its scope: " + std::string(why));
}

}  // namespace

Pattern::Pattern(std::string_view glob) : glob_(glob) {
  // Any "*" or "?" makes the glob a pattern; otherwise `matches` compares the text exactly.
  literal_ = glob_.find_first_of("*?") == std::string::npos;
}

bool Pattern::matches(std::string_view text) const {
  if (literal_) return text == glob_;
  // Greedy match with one back-tracking point: the last "*" seen.
  const std::string_view p = glob_;
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  // Tracing "a*c" on "abc": "a" matches; "*" sets star to 1 and mark to 1; "c" fails on "b", so
  // the star absorbs "b" and ti becomes 2; then "c" matches and the pattern is used up.
  while (ti < text.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && p[pi] == text[ti]))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*')
    ++pi;
  return pi == p.size();
}

const Entry* AccessList::find(std::string_view key) const {
  // Binary search, which needs `entries` sorted by key, as `resolve` builds them.
  const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                   [](const Entry& e, std::string_view k) { return e.key < k; });
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

const Scope* AccessList::scope_of(const Entry& entry) const {
  if (!entry.scope || *entry.scope < 1 || static_cast<size_t>(*entry.scope) > scopes.size()) {
    return nullptr;
  }
  return &scopes[static_cast<size_t>(*entry.scope) - 1];
}

Capability main_window_capability() {
  // The backend program's scope value: a sidecar with that name and, having no "args" key, no
  // arguments.
  const nlohmann::json backend = {{"name", "sidecar/vovezaraza-server"}, {"sidecar", true}};
  Capability c;
  c.identifier = "main-window";
  c.windows = {std::string(util::kMainWindow)};
  c.local_only = true;
  // The URL opener is limited to https URLs by its glob, and spawn and kill to the backend value;
  // the remaining grants carry no scope.
  c.grants = {
      {"core:default", {}},
      {"core:window:allow-close", {}},
      {"core:window:allow-maximize", {}},
      {"core:window:allow-minimize", {}},
      {"core:window:allow-start-dragging", {}},
      {"core:window:allow-toggle-maximize", {}},
      {"core:window:allow-unmaximize", {}},
      {"opener:allow-open-url", {{nlohmann::json{{"url", "https://*"}}}, {}}},
      {"shell:allow-spawn", {{backend}, {}}},
      {"shell:allow-kill", {{backend}, {}}},
  };
  return c;
}

util::Result<AccessList> resolve(const Capability& capability,
                                 std::vector<PermissionTable> tables) {
  // The resolver keeps a reference to `tables`, which is moved into the list only after every
  // grant is expanded.
  Resolver r{tables, {}, {}, {}};
  for (const auto& g : capability.grants) {
    // The first failing grant ends resolution with its error.
    if (auto s = r.expand(g.permission, g.scope, 0); !s) return util::err(s.error());
  }
  AccessList list;
  std::sort(r.denied.begin(), r.denied.end());
  r.denied.erase(std::unique(r.denied.begin(), r.denied.end()), r.denied.end());
  for (auto& [key, scope] : r.granted) {  // std::map: already sorted by key
    // A command both granted and denied stays denied.
    if (std::binary_search(r.denied.begin(), r.denied.end(), key)) continue;
    Entry e;
    e.key = key;
    for (const auto& w : capability.windows)
      e.windows.emplace_back(w);
    for (const auto& w : capability.webviews)
      e.webviews.emplace_back(w);
    e.local_only = capability.local_only;
    e.scope = scope;
    list.entries.push_back(std::move(e));
  }
  list.scopes = std::move(r.scopes);
  list.tables = std::move(tables);
  return list;
}

const AccessList& main_window_access_list() {
  // Function-local static: resolved once, thread-safe, never written afterwards.
  static const AccessList list = [] {
    auto r = resolve(main_window_capability(), permission_tables());
    // A failure escapes the static's initialiser, so a later call tries the initialisation again.
    if (!r) throw std::logic_error("access list of the window main: " + r.error());
    return std::move(r).value();
  }();
  return list;
}

Decision check_call(const AccessList& list, std::string_view command, std::string_view window_label,
                    std::string_view webview_label, Origin origin) {
  const auto refused = [](std::string text) {
    return Decision{Decision::Refused, nullptr, std::move(text)};
  };
  // Checked before the "plugin:" branch: the fetch command's name carries that prefix but has no
  // entry, so that branch would refuse it.
  if (command == kChannelFetchCommand) return {Decision::Passthrough, nullptr, {}};
  if (command.starts_with("plugin:")) {
    const Entry* e = list.find(command);
    if (!e) return refused("command " + std::string(command) + " not allowed by the access list");
    if (!entry_admits_caller(*e, window_label, webview_label)) {
      return refused("command " + std::string(command) + " not allowed on window " +
                     quoted(window_label) + " by the access list");
    }
    if (e->local_only && origin != Origin::Local) {
      return refused("command " + std::string(command) +
                     " not allowed for pages of another origin by the access list");
    }
    return {Decision::Plugin, e, {}};
  }
  // The shell's own commands: no access manifest of the application, so the list is not consulted;
  // only the origin decides.
  if (origin != Origin::Local) {
    return refused("command " + std::string(command) + " not allowed for pages of another origin");
  }
  return {Decision::AppCommand, nullptr, {}};
}

util::Status check_scope(const AccessList& list, const Entry& entry, const nlohmann::json& args) {
  // An entry without a scope number admits any arguments, while a number that resolves to no scope
  // is refused.
  if (!entry.scope) return {};
  const Scope* scope = list.scope_of(entry);
  if (!scope) return refuse(entry, "unknown scope");
  if (!args.is_object()) return refuse(entry, "arguments are not an object");

  switch (scope_kind(entry.key)) {
    case ScopeKind::Url: {
      const auto url = args.find("url");
      if (url == args.end() || !url->is_string()) return refuse(entry, "no url");
      const std::string text = url->get<std::string>();
      const auto hit = [&](const nlohmann::json& v) {
        return v.is_object() && text_matches(v, "url", text);
      };
      // A deny match refuses even a URL that an allow value matches, and an empty allow list
      // refuses every URL.
      if (std::any_of(scope->deny.begin(), scope->deny.end(), hit) ||
          !std::any_of(scope->allow.begin(), scope->allow.end(), hit)) {
        return refuse(entry, "url " + text + " is not allowed");
      }
      return {};
    }
    case ScopeKind::Program: {
      const auto program = args.find("program");
      if (program == args.end() || !program->is_string()) return refuse(entry, "no program");
      bool sidecar = false;
      if (const auto opts = args.find("options"); opts != args.end() && opts->is_object()) {
        if (const auto s = opts->find("sidecar"); s != opts->end() && s->is_boolean()) {
          sidecar = s->get<bool>();
        }
      }
      const auto a = args.find("args");
      // Missing, null or an empty array count as no arguments; anything else, even an empty string
      // or object, counts as arguments.
      const bool has_args = a != args.end() && !a->is_null() && !(a->is_array() && a->empty());
      const std::string name = program->get<std::string>();
      const auto hit = [&](const nlohmann::json& v) {
        return program_matches(v, name, sidecar, has_args);
      };
      // A deny value names a program whatever its arguments.
      const auto denied = [&](const nlohmann::json& v) {
        return program_matches(v, name, sidecar, false);
      };
      // For the built-in backend value, spawning it as a sidecar with no arguments passes, while
      // adding arguments or dropping the sidecar flag is refused.
      if (std::any_of(scope->deny.begin(), scope->deny.end(), denied) ||
          !std::any_of(scope->allow.begin(), scope->allow.end(), hit)) {
        return refuse(entry, "program " + name + " is not allowed");
      }
      return {};
    }
    case ScopeKind::Pid: {
      // Any allow value is enough here, and the id must be a non-negative integer.
      if (scope->allow.empty()) return refuse(entry, "no program may be ended");
      const auto pid = args.find("pid");
      if (pid == args.end() || !pid->is_number_integer() || pid->get<long long>() < 0) {
        return refuse(entry, "no process id");
      }
      return {};
    }
    case ScopeKind::Unknown:
      break;
  }
  // Reached for a scoped command of no known kind: it is refused rather than let through
  // unchecked.
  return refuse(entry, "no scope check for this command");
}

bool program_allowed(const AccessList& list, const Entry& entry, std::string_view program,
                     bool sidecar) {
  const Scope* scope = list.scope_of(entry);
  // Unlike `check_scope`, an entry without a scope admits no program here.
  if (!scope) return false;
  const auto hit = [&](const nlohmann::json& v) {
    return program_matches(v, program, sidecar, false);
  };
  return !std::any_of(scope->deny.begin(), scope->deny.end(), hit) &&
         std::any_of(scope->allow.begin(), scope->allow.end(), hit);
}

}  // namespace vz::bridge
