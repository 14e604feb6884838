// The access list of the window "main": which host and plugin commands a page may call on its own,
// and the gate every bridge call passes before anything runs.
//
// The list is resolved, not written out: the permission tables of the host's groups and of its
// plugins (`permission_tables`, in permission_tables.h) name every command that exists, with an
// "allow-…" and a "deny-…" permission each, a default set per group and the permission sets; the
// capability of the window "main" grants the core default set, six window controls, the URL
// opener's open_url with an https-only scope and the launcher's spawn and kill for the backend
// program only. Resolving the capability against the tables yields the 101 entries. Every command
// the tables know and the capability does not grant is refused, exactly like a command nobody ever
// heard of.
//
// Keys are "plugin:<group>|<command>" for host groups and plugins alike ("plugin:window|close",
// "plugin:opener|open_url", "plugin:shell|spawn"). The host's own version query is
// "plugin:app|host_version". The host's internal channel-fetch command, which hands out large
// command results in chunks, is `kChannelFetchCommand` and passes every check.
//
// Window patterns and scope patterns are globs: "*" stands for any run of characters ("/"
// included), "?" for one character, everything else for itself, case-sensitively. A pattern without
// "*" or "?" (the label "main") matches only that exact text.
//
// Built once and read-only afterwards: readers on any thread need no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/permission_tables.h"
#include "util/identity.h"
#include "util/result.h"

namespace vz::bridge {

// The host's internal channel-fetch command.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__vovezaraza|fetch_channel_data";
// Where the calling page comes from: the shell's own origin, or anywhere else.
enum class Origin { Local, Remote };

// A compiled glob (see the file comment).
class Pattern {
 public:
  explicit Pattern(std::string_view glob);
  bool matches(std::string_view text) const;
  const std::string& text() const { return glob_; }

 private:
  std::string glob_;
  bool literal_ = true;
};

// One command a page of the window "main" may call.
struct Entry {
  std::string key;                // "plugin:<group>|<command>"
  std::vector<Pattern> windows;   // window labels admitted; one pattern "main" in every entry
  std::vector<Pattern> webviews;  // web-view labels admitted; none in every entry
  bool local_only = true;         // only pages of the shell's own origin
  std::optional<int> scope;       // number in AccessList::scopes, when the command has a scope
};

// One permission granted by a capability, with the scope the capability adds to it.
struct Grant {
  std::string permission;  // full identifier: "core:default", "opener:allow-open-url"
  Scope scope;
};

// The capability a list is resolved from.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local_only = true;
  std::vector<Grant> grants;
};

// The resolved list with the tables it came from.
struct AccessList {
  std::vector<Entry> entries;  // sorted by key, each key once
  std::vector<Scope> scopes;   // scope number n is scopes[n - 1]
  std::vector<PermissionTable> tables;

  const Entry* find(std::string_view key) const;
  const Scope* scope_of(const Entry& entry) const;
};

// The capability of the window "main".
Capability main_window_capability();

// Resolves a capability against the tables. Errors name an unknown permission or group; they
// cannot happen with the built-in tables and capability.
util::Result<AccessList> resolve(const Capability& capability, std::vector<PermissionTable> tables);

// The window "main"'s list, resolved (and its patterns compiled) on first use. A resolution failure
// is a fault of the build: it throws std::logic_error, which the configuration thread turns into
// the program's start failure.
const AccessList& main_window_access_list();

// What becomes of one bridge call.
struct Decision {
  enum Kind {
    Passthrough,  // the channel fetch: answered by the host without a check
    Plugin,       // a host or plugin command; `entry` carries its scope
    AppCommand,   // one of the shell's own commands: goes to the dispatcher
    Refused,      // rejected with `refusal`; nothing runs
  };
  Kind kind = Refused;
  const Entry* entry = nullptr;  // for Plugin: points into the list
  std::string refusal;           // for Refused
};

// The gate of every bridge call. `command` is the name the page sent; `window_label` and
// `webview_label` identify the caller; `origin` is where its page comes from.
Decision check_call(const AccessList& list, std::string_view command, std::string_view window_label,
                    std::string_view webview_label, Origin origin);

// Checks a call's arguments against the scope of its entry; an entry without a scope admits any
// arguments. open_url: `url` must be a text matching an allowed "url" glob. spawn: `program` must
// equal an allowed "name" with the same "sidecar" flag (`options.sidecar`, false when absent), and
// since no allowed entry carries an argument list, `args` must be absent, null or empty. kill: the
// launcher ends only children it started itself, which spawn's scope already limits to the backend
// program; the call must carry a non-negative integer `pid`. The error text is the refusal the page
// sees.
util::Status check_scope(const AccessList& list, const Entry& entry, const nlohmann::json& args);
inline bool scope_allows(const AccessList& list, const Entry& entry, const nlohmann::json& args) {
  return check_scope(list, entry, args).ok();
}

// True when `program` started as a sidecar (`sidecar`) is admitted by the entry's scope: for the
// launcher, to check the program of a child it is asked to end.
bool program_allowed(const AccessList& list, const Entry& entry, std::string_view program,
                     bool sidecar);

}  // namespace vz::bridge
