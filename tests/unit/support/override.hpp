#pragma once
// Replaces a replaceable value (a facade function, a seam) for the life of the object, then puts the
// original back, also when the test fails early.
//
//   testenv::Override put(repositories::InsertSiteAnalysisTimeline, fakeInsert);
#include <utility>

namespace testenv {

template <class T>
class Override {
 public:
  template <class U>
  Override(T& slot, U&& replacement) : slot_(slot), saved_(std::move(slot)) {
    slot_ = std::forward<U>(replacement);
  }
  ~Override() { slot_ = std::move(saved_); }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  T& slot_;
  T saved_;
};

template <class T, class U>
Override(T&, U&&) -> Override<T>;

}  // namespace testenv
