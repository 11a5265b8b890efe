/*
 * Sends batches from a few threads and queues what comes of them for the run's thread. start()
 * fills fresh_ and launches the slots; each runs send_loop, which moves a batch to be asked again
 * into waiting_ and puts notices and settled replies into events_, where next() takes them. Once
 * the threads run, mutex_ guards these queues and error_, and changed_ tells of changes to them.
 */
#include "analysis/model/request_runner.h"

#include <algorithm>

#include "analysis/http/http_post.h"

namespace mirelund {

using Clock = std::chrono::steady_clock;

ThreadedRequestRunner::ThreadedRequestRunner(int slots, RetryPolicy retry)
    : slots_(std::max(slots, 1)), retry_(std::move(retry)) {}

ThreadedRequestRunner::~ThreadedRequestRunner() {
  // The loops watch abandon_, not the jthreads' own stop tokens, so joining without this could
  // last as long as their remaining work.
  abandon();
  threads_.clear();  // joins
}

void ThreadedRequestRunner::abandon() {
  abandon_.request_stop();
  // Taking the lock keeps the notice from falling between a slot's check of the token and its
  // wait.
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void ThreadedRequestRunner::start(std::vector<int> batches, SendRequest send,
                                  SettleArrival on_arrival) {
  send_ = std::move(send);
  on_arrival_ = std::move(on_arrival);
  const auto now = Clock::now();
  for (int k : batches) fresh_.push_back({k, 1, now});
  // 8 slots and 3 batches start 3 threads.
  const std::size_t threads = std::min(static_cast<std::size_t>(slots_), fresh_.size());
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { send_loop(); });
}

void ThreadedRequestRunner::send_loop() {
  const std::stop_token abandoned = abandon_.get_token();
  while (true) {
    Work work;
    {
      std::unique_lock lock(mutex_);
      while (true) {
        if (abandoned.stop_requested()) return;
        // A batch asked again once its wait is over goes first, then the
        // next batch never sent; while the only work left waits, so does
        // this slot.
        auto ready =
            std::min_element(waiting_.begin(), waiting_.end(),
                             [](const Work& a, const Work& b) { return a.ready_at < b.ready_at; });
        if (ready != waiting_.end() && ready->ready_at <= Clock::now()) {
          work = *ready;
          waiting_.erase(ready);
          break;
        }
        if (!fresh_.empty()) {
          work = fresh_.front();
          fresh_.pop_front();
          break;
        }
        // A batch that another slot is still sending is not lost: that slot loops round and takes
        // it if it must be asked again.
        if (ready == waiting_.end()) return;
        // Copied, since the wait releases the lock and another slot may then erase the element.
        const Clock::time_point until = ready->ready_at;
        changed_.wait_until(lock, until);  // or until new work, or the end
      }
    }
    try {
      SendResult result = send_(work.batch, abandoned);
      const auto* failure = std::get_if<RequestFailure>(&result);
      const int retries = static_cast<int>(retry_.waits.size());
      // With the four default waits, attempts 1 to 4 can be repeated, after 1, 2, 4 and 8 s; a
      // fifth failure is handed over as the reply.
      if (failure && failure->may_ask_again && work.attempt <= retries) {
        std::chrono::milliseconds wait = retry_.waits[static_cast<std::size_t>(work.attempt - 1)];
        if (failure->retry_after)
          wait = std::min<std::chrono::milliseconds>(*failure->retry_after,
                                                     retry_.longest_retry_after);
        RunnerEvent notice;
        notice.is_arrival = false;
        notice.notice = retry_line(work.batch, failure->error, wait, work.attempt + 1, retries + 1);
        std::lock_guard lock(mutex_);
        waiting_.push_back({work.batch, work.attempt + 1, Clock::now() + wait});
        events_.push_back(std::move(notice));
        changed_.notify_all();
        continue;
      }
      RunnerEvent event;
      event.arrival.batch = work.batch;
      event.arrival.result = std::move(result);
      {
        // Settled outside mutex_, so that slow journaling holds up neither next() nor other sends,
        // and before the event is queued, so that next() sees the finished outcome.
        std::lock_guard settle(settle_mutex_);
        on_arrival_(event.arrival);
      }
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    } catch (const Cancelled&) {
      return;
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::current_exception();
      changed_.notify_all();
      return;
    }
  }
}

RunnerEvent ThreadedRequestRunner::next(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // A stop wakes this wait through abandon(); the wait also looks again
  // every 100 ms, so that no missed wake-up can hold the run.
  while (events_.empty() && !error_ && !stop.stop_requested())
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  if (stop.stop_requested()) throw Cancelled();
  // An error goes ahead of events still queued, and is never cleared, so later calls throw it
  // again.
  if (error_) std::rethrow_exception(error_);
  RunnerEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

}  // namespace mirelund
