/*
 * Runs a body on a new thread with the requested stack size and blocks until it ends; also names
 * the calling thread.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <string>

namespace vz::platform {

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  // The thread gets only a pointer to `body`, so joining before returning keeps that reference
  // valid.
  pthread_join(thread, nullptr);
  return true;
}

void name_this_thread(std::string_view name) {
  // Linux thread names hold 15 bytes plus the terminating NUL.
  pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());
}

}  // namespace vz::platform
