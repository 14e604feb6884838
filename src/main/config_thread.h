// The configuration is built on a plain thread of its own with an 8 MiB stack, joined at once.
// An exception escaping the builder ("a panic") comes back as an error text.
#pragma once

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "util/result.h"

namespace vz::app {

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

template <class F>
auto build_on_config_thread(F builder) -> util::Result<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  struct Job {
    F* builder;
    std::optional<T> value;
    std::string failure;
  } job{&builder, std::nullopt, {}};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->value.emplace((*j->builder)());
        } catch (const std::exception& e) {
          j->failure = e.what();
        } catch (...) {
          j->failure = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.value) return util::err(job.failure.empty() ? "no context" : job.failure);
  return std::move(*job.value);
}

}  // namespace vz::app
