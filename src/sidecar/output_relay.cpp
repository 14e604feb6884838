/*
 * Turns the backend's child events into the shell's log lines and raises the attempt's exit flag
 * once the backend has ended. watch_backend_events reads the channel one event at a time. Output
 * lines are relayed and the loop goes on; an error or termination event is logged and ends it.
 * termination_text renders both optional numbers of a termination.
 */
#include "sidecar/output_relay.h"

#include <optional>
#include <type_traits>
#include <variant>

#include "util/log.h"
#include "util/text.h"

namespace vz::sidecar {

namespace {

// An absent number prints as "None"; a present one as "Some(n)", e.g. 1 gives "Some(1)".
std::string optional_number(const std::optional<std::int32_t>& n) {
  return n ? "Some(" + std::to_string(*n) + ")" : "None";
}

}  // namespace

std::string termination_text(const platform::Terminated& t) {
  return "backend terminated: code=" + optional_number(t.code) +
         ", signal=" + optional_number(t.signal);
}

void watch_backend_events(std::shared_ptr<platform::ChildEvents> events,
                          std::shared_ptr<std::atomic<bool>> exited) {
  while (auto event = events->recv()) {
    // True means the backend has ended; the last branch is the termination alternative, formatted
    // by termination_text.
    const bool ended = std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, platform::StdoutLine>) {
            util::log_out("backend stdout", util::utf8_lossy(e.bytes));
            return false;
          } else if constexpr (std::is_same_v<E, platform::StderrLine>) {
            util::log_err("backend stderr", util::utf8_lossy(e.bytes));
            return false;
          } else if constexpr (std::is_same_v<E, platform::ChildError>) {
            util::log_err("sidecar", "backend error: " + e.text);
            return true;
          } else {
            util::log_err("sidecar", termination_text(e));
            return true;
          }
        },
        *event);
    if (ended) {
      // Stored before returning, so that wait_until_healthy in the start attempt stops at its next
      // check.
      exited->store(true);
      return;
    }
  }
}

}  // namespace vz::sidecar
