#pragma once
// Replaces a process-wide replaceable value (a facade's std::function, a setting) for the lifetime of a
// scope and puts the old value back when the scope ends, also when an assertion leaves the test early.
//
//   testenv::ScopedOverride down(repositories::GetSession, [](std::string_view) { return Fail("down"); });
#include <utility>

namespace testenv {

template <class T>
class [[nodiscard]] ScopedOverride {
 public:
  template <class U>
  ScopedOverride(T& target, U&& replacement) : target_(target), saved_(std::move(target)) {
    target_ = std::forward<U>(replacement);
  }
  ~ScopedOverride() { target_ = std::move(saved_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& target_;
  T saved_;
};

template <class T, class U>
ScopedOverride(T&, U&&) -> ScopedOverride<T>;

}  // namespace testenv
