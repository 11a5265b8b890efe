// The in-order release buffer: outcomes that arrive in any order leave it in
// batch order. One thread owns it; it holds each outcome from its arrival to
// its release, and nothing else.
#pragma once

#include <map>
#include <optional>
#include <utility>

namespace mirelund {

template <class T>
class InOrderRelease {
 public:
  explicit InOrderRelease(int first = 1) : next_(first) {}

  // Holds the outcome of batch `k` until every batch before it has left.
  void put(int k, T value) { held_.insert_or_assign(k, std::move(value)); }
  bool holds(int k) const { return held_.count(k) > 0; }
  // The next batch's outcome, when it has arrived; the buffer then waits for
  // the one after it.
  std::optional<T> take_next() {
    auto it = held_.find(next_);
    if (it == held_.end()) return std::nullopt;
    T value = std::move(it->second);
    held_.erase(it);
    ++next_;
    return value;
  }
  // Lets batch `next()` go without an outcome here (it ended elsewhere).
  void skip() { ++next_; }
  int next() const { return next_; }

 private:
  std::map<int, T> held_;
  int next_;
};

}  // namespace mirelund
