// Test support: environment changes that are undone when the scope ends, and a helper that clears
// every proxy variable so that a test's requests to 127.0.0.1 never leave through a proxy the
// machine happens to set. See http_server.h for the whole library.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vz::test {

// Every variable set or unset through it gets its earlier value back at scope end, the last
// change undone first (so a variable changed twice ends as it was before the first change).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable for the scope: set to `value`, or removed with nullopt.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      set(name, *value);
    else
      unset(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Unsets http_proxy, https_proxy, all_proxy, no_proxy in both cases (restored by `env`).
inline void clear_proxy_env(ScopedEnv& env) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.unset(name);
}

}  // namespace vz::test
