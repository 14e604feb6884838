// The configuration is built on a thread of its own with an 8 MiB stack, joined at once. The
// builder's depth (the page table's records, the bridge's scripts and the access list, built
// into one constant record) is then not bounded by the stack of the program's main thread, which
// a user's limits may make small; and as the thread ends before the window is built it costs the
// running program nothing. An exception escaping the builder ("a panic") comes back as an error
// text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/thread.h"
#include "util/result.h"

namespace vz::app {

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

template <class F>
auto build_on_config_thread(F builder) -> util::Result<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  std::optional<T> value;
  std::string failure;
  const bool ran = platform::run_on_thread_with_stack(kConfigThreadStack, [&] {
    try {
      value.emplace(builder());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
  });
  if (!ran) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  if (!value) return util::err(failure.empty() ? "no context" : failure);
  return std::move(*value);
}

}  // namespace vz::app
