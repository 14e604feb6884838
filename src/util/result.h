// A value or an error text: what crosses every boundary of the shell instead of an exception.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vz::util {

struct Err {
  std::string text;
};

inline Err err(std::string text) {
  return Err{std::move(text)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit by design: a body returns its value or util::err(...) as it stands.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).text;
  }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : ok_(false), error_(std::move(e.text)) {}  // implicit, as above
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  bool ok_ = true;
  std::string error_;
};

using Status = Result<void>;

}  // namespace vz::util
