// The request runner: keeps up to N requests in flight and hands each reply
// back as it arrives, asking a busy server again after a wait.
//
// Threads and ownership: the run's thread owns the runner; it calls start()
// once, then next() until it has had every reply it expects. The threaded
// runner sends from threads of its own: on them it calls `send` and then,
// for each reply, `on_arrival` (never two at once), before that slot sends
// its next request, so that whatever on_arrival does (journal the reply) is
// done whatever the run's thread is doing. The destructor abandons the
// requests in flight and joins its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "analysis/model/backend.h"
#include "analysis/model/outcome.h"

namespace mirelund {

// When a busy or unreachable server is asked again.
struct RetryPolicy {
  // The waits before the second, third ... attempt; their number is the
  // number of attempts after the first.
  std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(1), std::chrono::seconds(2),
                                               std::chrono::seconds(4), std::chrono::seconds(8)};
  // A Retry-After longer than this is cut to it.
  std::chrono::milliseconds longest_retry_after{std::chrono::seconds(60)};
};

// A reply that arrived for a batch, and what on_arrival made of it.
struct Arrival {
  int batch = 0;
  SendResult result;
  BatchOutcome outcome;
};

// What next() hands back: a reply, or a line that says a batch waits.
struct RunnerEvent {
  bool is_arrival = true;
  Arrival arrival;
  std::string notice;
};

// Sends one batch's request once; throws only Cancelled.
using SendRequest = std::function<SendResult(int batch, std::stop_token stop)>;
// Settles a reply as it arrives (parses, matches, journals); runs on a
// sending thread.
using SettleArrival = std::function<void(Arrival& arrival)>;

class RequestRunner {
 public:
  virtual ~RequestRunner() = default;
  // Starts sending the requests of `batches` (batch numbers), in that order.
  virtual void start(std::vector<int> batches, SendRequest send, SettleArrival on_arrival) = 0;
  // Blocks until the next reply or notice. Throws Cancelled once `stop` is
  // requested, and rethrows what `send` or `on_arrival` threw.
  virtual RunnerEvent next(std::stop_token stop) = 0;
  // From any thread: no request is sent from now on, and those in flight
  // are abandoned (a reply being settled is settled first).
  virtual void abandon() = 0;
};

class ThreadedRequestRunner final : public RequestRunner {
 public:
  ThreadedRequestRunner(int slots, RetryPolicy retry = {});
  ~ThreadedRequestRunner() override;

  void start(std::vector<int> batches, SendRequest send, SettleArrival on_arrival) override;
  RunnerEvent next(std::stop_token stop) override;
  void abandon() override;

 private:
  struct Work {
    int batch = 0;
    int attempt = 1;
    std::chrono::steady_clock::time_point ready_at;
  };
  void send_loop();

  int slots_;
  RetryPolicy retry_;
  SendRequest send_;
  SettleArrival on_arrival_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Work> fresh_;     // not yet sent, in batch order
  std::vector<Work> waiting_;  // to be sent again once ready
  std::deque<RunnerEvent> events_;
  std::exception_ptr error_;
  std::mutex settle_mutex_;  // on_arrival never runs twice at once
  std::stop_source abandon_;
  std::vector<std::jthread> threads_;
};

}  // namespace mirelund
