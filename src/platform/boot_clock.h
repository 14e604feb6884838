// A clock that runs on while the system is suspended. The steady clock stops during a suspend, so a
// wait measured on it alone ends that long after the time it was meant for.
#pragma once

#include <chrono>

namespace vz::platform {

struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  // The time since the boot, suspends included.
  static time_point now() noexcept;
};

}  // namespace vz::platform
