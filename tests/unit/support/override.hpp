#pragma once
// Replaces a value (typically a facade function) for the life of the object and puts the original back.
//
//   testenv::Override insert(repositories::InsertSnapshotPackage, [](auto&&...) { return Fail("down"); });
#include <utility>

namespace testenv {

template <class T>
class Override {
 public:
  template <class U>
  Override(T& target, U&& value) : target_(target), saved_(std::move(target)) {
    target_ = std::forward<U>(value);
  }
  ~Override() { target_ = std::move(saved_); }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  T& target_;
  T saved_;
};

template <class T, class U>
Override(T&, U&&) -> Override<T>;

}  // namespace testenv
