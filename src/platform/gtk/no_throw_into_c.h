// The one guard between the shell's C++ and the C libraries that call it back (GLib, GTK, WebKit,
// GIO): an exception unwinding through their frames is undefined behaviour, so every callback body
// runs inside it. What escapes goes to the shell's log, never to stderr directly: the log never
// blocks the main thread, a write to a full pipe would.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/log.h"

namespace vz::platform::gtk {

namespace detail {

// Only inside a catch block. A line that cannot even be built is lost; nothing leaves.
inline void log_escaped(std::string_view where) noexcept {
  try {
    std::string line(where);
    line += " failed";
    try {
      throw;
    } catch (const std::exception& e) {
      line += ": ";
      line += e.what();
    } catch (...) {
    }
    util::log_err("sidecar", line);
  } catch (...) {
  }
}

}  // namespace detail

// Runs `body`; an exception that escapes it is logged as "<where> failed: <why>" and then
// `on_escape` gives the C side the answer it still waits for (a request finished with an error, a
// call answered, a waiting thread told), with the escaped exception when it takes one. Returns
// whether the body ran to its end.
template <class Body, class OnEscape>
bool no_throw_into_c(std::string_view where, Body&& body, OnEscape&& on_escape) noexcept {
  std::exception_ptr escaped;
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    detail::log_escaped(where);
    escaped = std::current_exception();
  }
  try {
    if constexpr (std::is_invocable_v<OnEscape&, std::exception_ptr>) {
      on_escape(std::move(escaped));
    } else {
      on_escape();
    }
  } catch (...) {
    detail::log_escaped(where);
  }
  return false;
}

template <class Body>
bool no_throw_into_c(std::string_view where, Body&& body) noexcept {
  return no_throw_into_c(where, std::forward<Body>(body), [] {});
}

}  // namespace vz::platform::gtk
