// A scripted request runner: the replies of a run arrive in the order the
// test gives, on the caller's thread, without threads or sockets, so that the
// engine's order, interrupt and cancel rules are tested the same on every
// system.
#pragma once

#include <map>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "analysis/http/http_post.h"
#include "analysis/model/request_runner.h"

namespace mirelund::testing {

class ScriptedRunner final : public RequestRunner {
 public:
  // One step of the script: a reply for `batch`, or a notice when `notice`
  // is set; `stop` requests the stop before the step is taken.
  struct Step {
    int batch = 0;
    SendResult result{};
    std::string notice{};
    std::stop_source* stop = nullptr;
  };
  explicit ScriptedRunner(std::vector<Step> script) : script_(std::move(script)) {}

  void start(std::vector<int> batches, SendRequest, SettleArrival on_arrival) override {
    started_ = std::move(batches);
    on_arrival_ = std::move(on_arrival);
  }

  RunnerEvent next(std::stop_token stop) override {
    if (stop.stop_requested()) throw Cancelled();
    if (taken_ == script_.size()) throw std::logic_error("the script has no more replies");
    Step& step = script_[taken_++];
    if (step.stop) {
      step.stop->request_stop();
      throw Cancelled();
    }
    RunnerEvent event;
    if (!step.notice.empty()) {
      event.is_arrival = false;
      event.notice = step.notice;
      return event;
    }
    event.arrival.batch = step.batch;
    event.arrival.result = step.result;
    on_arrival_(event.arrival);
    return event;
  }

  void abandon() override { abandoned_ = true; }
  bool abandoned() const { return abandoned_; }

  // The batches the engine asked to send, in its order.
  const std::vector<int>& started() const { return started_; }

 private:
  std::vector<Step> script_;
  std::size_t taken_ = 0;
  std::vector<int> started_;
  SettleArrival on_arrival_;
  bool abandoned_ = false;
};

}  // namespace mirelund::testing
