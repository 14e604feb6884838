// The permission tables of the host's groups and of its plugins: every command that exists, with an
// "allow-…" and a "deny-…" permission each, a default set per group and the permission sets. The
// access list (access_list.h) resolves a capability against them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vz::bridge {

// Allowed and denied argument objects of one scope. An argument set passes when it matches no deny
// value and at least one allow value.
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// A named permission of a group: the commands it allows or denies, and the scope it brings.
struct Permission {
  std::string identifier;  // "allow-close"
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  Scope scope;
};

// A named collection of permissions of the same group.
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

// Everything one group declares. `name` is how capabilities refer to it ("core:window",
// "opener"); `key_group` is its part of the command keys ("window", "opener"). The default set
// lists permission identifiers of the group itself or, for the core group, full identifiers of
// other groups' default sets ("core:window:default").
struct PermissionTable {
  std::string name;
  std::string key_group;
  std::vector<std::string> default_set;
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;

  const Permission* find_permission(std::string_view identifier) const;
  const PermissionSet* find_set(std::string_view identifier) const;
};

// The sixteen permission tables: the core set, the host's app, event, image, menu, path,
// resources, tray, webview and window groups, and the dialog, notification, opener, process, shell
// (child-process launcher) and updater plugins.
std::vector<PermissionTable> permission_tables();

}  // namespace vz::bridge
