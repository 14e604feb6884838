// What the shell asks of threads beyond std::thread: a stack of a given size, and a name that
// the system's tools (top -H, gdb, /proc/<pid>/task/*/comm) show.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vz::platform {

// Runs `body` on a new thread whose stack is `stack_bytes` long and waits for it to end. False
// when the thread cannot be created (body has not run then). `body` must not throw.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Names the calling thread; the system keeps the first 15 bytes.
void name_this_thread(std::string_view name);

}  // namespace vz::platform
