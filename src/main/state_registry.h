// The application's shared state records: one record per type, registered once at start in a
// fixed order, looked up by type by the commands and the exit path. Records live until the process
// ends, so references handed out never dangle.
#pragma once

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace vz::app {

class StateRegistry {
 public:
  // Registers `value` as the record of its type. A second record of the same type is refused
  // (returns false and drops it), as only one record per type can be looked up.
  template <class T>
  bool manage(std::unique_ptr<T> value) {
    if (try_get<T>()) return false;
    entries_.push_back(
        {std::type_index(typeid(T)),
         std::shared_ptr<void>(value.release(), [](void* p) { delete static_cast<T*>(p); })});
    return true;
  }

  template <class T>
  T* try_get() const {
    for (const auto& e : entries_) {
      if (e.type == std::type_index(typeid(T))) return static_cast<T*>(e.value.get());
    }
    return nullptr;
  }

  // The registration order, for checks.
  std::vector<std::type_index> order() const {
    std::vector<std::type_index> out;
    for (const auto& e : entries_)
      out.push_back(e.type);
    return out;
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  std::vector<Entry> entries_;
};

}  // namespace vz::app
