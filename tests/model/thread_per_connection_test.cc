// The stand-in's task queue against both forms of cpp-httplib's TaskQueue:
// enqueue returning void (up to 0.14) and bool (0.15 on).

#include "thread_per_connection.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>

namespace mirelund {
namespace {

struct VoidTaskQueue {
  virtual ~VoidTaskQueue() = default;
  virtual void enqueue(std::function<void()> fn) = 0;
  virtual void shutdown() = 0;
};

struct BoolTaskQueue {
  virtual ~BoolTaskQueue() = default;
  virtual bool enqueue(std::function<void()> fn) = 0;
  virtual void shutdown() = 0;
};

template <class Base>
class ThreadPerConnectionTest : public ::testing::Test {};
using Bases = ::testing::Types<VoidTaskQueue, BoolTaskQueue, httplib::TaskQueue>;
TYPED_TEST_SUITE(ThreadPerConnectionTest, Bases);

// Every task runs, each on a thread of its own (all of them wait for one
// another), and shutdown returns once the last has ended.
TYPED_TEST(ThreadPerConnectionTest, RunsEveryTaskAtOnceAndShutdownWaitsForThem) {
  auto queue = std::make_unique<mock::ThreadPerConnection<TypeParam>>();
  TypeParam& base = *queue;
  constexpr int kTasks = 8;
  std::atomic<int> started = 0, finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    auto task = [&] {
      ++started;
      while (started < kTasks) std::this_thread::yield();
      ++finished;
    };
    if constexpr (std::is_same_v<decltype(base.enqueue(task)), bool>) {
      EXPECT_TRUE(base.enqueue(task));
    } else {
      base.enqueue(task);
    }
  }
  base.shutdown();
  EXPECT_EQ(finished, kTasks);
  EXPECT_EQ(queue->running(), 0);
}

}  // namespace
}  // namespace mirelund
