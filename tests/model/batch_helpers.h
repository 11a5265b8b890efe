// Batches against an Ollama server at an address, in one call, for the
// tests of the batch engine and the stand-in: the outcome lines go to `out`
// as the command line prints them (without its progress and count lines),
// and a busy server is not waited for unless the test asks.
#pragma once

#include <functional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "analysis/model/backend.h"
#include "analysis/model/batches.h"

namespace mirelund::testing {

struct OllamaBatches {
  std::size_t batch_size = 15;
  std::string model = "m";
  std::string url{};
  std::function<void(int, int)> on_start{};
  std::function<void(int, int, std::size_t)> on_done{};
  std::stop_token stop{};
  AnswerJournal* journal = nullptr;
  BatchTally* tally = nullptr;
  int parallel = 1;
  RetryPolicy retry{{}, {}};
  RequestRunner* runner = nullptr;
};

inline std::vector<AnalysisEntry> run_ollama_batches(const std::vector<CommentItem>& items,
                                                     const OllamaBatches& how, std::ostream& out) {
  BatchOptions options;
  options.batch_size = how.batch_size;
  options.parallel = how.parallel;
  options.retry = how.retry;
  BatchHooks hooks;
  hooks.on_batch_start = how.on_start;
  hooks.on_batch_done = [&](int k, int total, const BatchOutcome& outcome) {
    out << outcome_lines(outcome);
    if (how.on_done) how.on_done(k, total, outcome.matched);
  };
  hooks.on_notice = [&](const std::string& line) { out << line << "\n"; };
  const auto backend = make_backend({Api::kOllama, how.url, how.model});
  BatchRun run =
      run_batches(items, options, *backend, hooks, out, how.stop, how.journal, how.runner);
  if (how.tally) *how.tally = run.tally;
  return std::move(run.entries);
}

}  // namespace mirelund::testing
