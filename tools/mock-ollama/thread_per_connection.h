// The stand-in's task queue for cpp-httplib: a thread for each connection.
// cpp-httplib's TaskQueue::enqueue returns void up to 0.14 (Debian 12 has
// 0.11) and bool from 0.15 on (Debian 13), false meaning "refused"; the
// override takes whichever return type the base class declares.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace mirelund::mock {

// A thread for each connection, so that every request waiting for a slot is
// seen as it arrives: a fixed pool would hold the surplus in a queue of its
// own, unseen, where it could be neither counted nor turned away.
template <class TaskQueue>
class ThreadPerConnection : public TaskQueue {
  using EnqueueResult = decltype(std::declval<TaskQueue&>().enqueue(std::function<void()>{}));
  static_assert(std::is_void_v<EnqueueResult> || std::is_same_v<EnqueueResult, bool>,
                "TaskQueue::enqueue returns neither void nor bool");

 public:
  EnqueueResult enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mutex_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
    if constexpr (std::is_same_v<EnqueueResult, bool>) {
      return true;  // always taken: the slots turn surplus requests away
    }
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

  long running() {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  long running_ = 0;
};

}  // namespace mirelund::mock
