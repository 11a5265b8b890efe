#include "analysis/model/batches.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "analysis/model/answer.h"
#include "analysis/model/journal.h"
#include "analysis/model/release_buffer.h"
#include "analysis/text/text.h"

namespace mirelund {

namespace {

// The comments of a batch that its prompt shows.
std::size_t shown_count(const std::vector<CommentItem>& comments) {
  return static_cast<std::size_t>(std::count_if(
      comments.begin(), comments.end(), [](const auto& c) { return !trim(c.text).empty(); }));
}

// An answer's text, read and matched.
BatchOutcome settle_text(const std::vector<CommentItem>& comments, const std::string& text) {
  BatchOutcome outcome;
  outcome.asked = shown_count(comments);
  std::ostringstream problems;
  bool keep = false;
  std::vector<AnalysisEntry> entries = parse_answer(text, problems, keep);
  outcome.error = problems.str();
  const std::size_t matched = match_answers(comments, entries);
  if (matched > 0) {
    outcome.kind = BatchOutcome::Kind::kAnswered;
    outcome.entries = std::move(entries);
    outcome.matched = matched;
    return outcome;
  }
  if (!outcome.error.empty()) {
    outcome.kind = BatchOutcome::Kind::kUnreadable;
    outcome.raw = text;
    outcome.keep_raw = keep;
  } else {
    outcome.kind = BatchOutcome::Kind::kNoEntryMatched;
  }
  return outcome;
}

}  // namespace

int batch_count(std::size_t comment_count, std::size_t batch_size) {
  if (comment_count == 0) return 0;
  return static_cast<int>((comment_count - 1) / batch_size + 1);
}

BatchOutcome settle_reply(const std::vector<CommentItem>& comments, const SendResult& reply) {
  if (const auto* failure = std::get_if<RequestFailure>(&reply)) {
    BatchOutcome outcome;
    outcome.kind = BatchOutcome::Kind::kRequestFailed;
    outcome.asked = shown_count(comments);
    outcome.status = failure->status;
    outcome.may_ask_again = failure->may_ask_again;
    outcome.error = "Error calling Ollama API: " + failure->error + "\n";
    return outcome;
  }
  return settle_text(comments, std::get<std::string>(reply));
}

void print_outcome(const BatchOutcome& outcome, std::ostream& out) {
  out << outcome_lines(outcome) << outcome_count_line(outcome) << std::endl;
}

std::string outcome_lines(const BatchOutcome& outcome) {
  std::string lines = outcome.error;
  if (outcome.kind == BatchOutcome::Kind::kNoEntryMatched)
    lines += "⚠ No entry of the answer matches a comment of this batch: none was analysed\n";
  return lines + outcome.notes;
}

std::string outcome_count_line(const BatchOutcome& outcome) {
  return fmt::format("{} ({} analyzed)", outcome.failed() ? "⚠" : "✓", outcome.matched);
}

std::string retry_line(int batch, const std::string& error, std::chrono::milliseconds wait,
                       int attempt, int attempts) {
  const auto ms = wait.count();
  const std::string after = ms % 1000 == 0
                                ? fmt::format("{} s", ms / 1000)
                                : fmt::format("{:.1f} s", static_cast<double>(ms) / 1000);
  return fmt::format(
      "⚠ Batch {}: the server is busy or unreachable ({}); asking again in {} "
      "(attempt {} of {})",
      batch, error, after, attempt, attempts);
}

namespace {

// One batch of the run, planned before the first is sent, so that the run
// can say at once how much of it an earlier run already answered.
struct PlannedBatch {
  std::size_t first = 0, last = 0;
  BatchRequest request;               // let go once the batch has ended
  const std::string* kept = nullptr;  // the journal's reply, when it answers the batch
  std::string kept_key;
  bool sent() const { return request.asks() && !kept; }
};

struct BatchPlan {
  std::vector<PlannedBatch> batches;
  int replayable = 0;
  // Batches of identical requests (repeated rows) share one kept reply,
  // which is dropped from memory after its last use.
  std::unordered_map<std::string, int> replays_left;
};

std::vector<CommentItem> items_of(const std::vector<CommentItem>& comments, const PlannedBatch& b) {
  return std::vector<CommentItem>(comments.begin() + static_cast<std::ptrdiff_t>(b.first),
                                  comments.begin() + static_cast<std::ptrdiff_t>(b.last));
}

BatchPlan plan_batches(const std::vector<CommentItem>& comments, const BatchOptions& options,
                       const ModelBackend& backend, AnswerJournal* journal) {
  const std::size_t n = comments.size();
  BatchPlan plan;
  plan.batches.resize(static_cast<std::size_t>(batch_count(n, options.batch_size)));
  for (std::size_t i = 0; i < plan.batches.size(); ++i) {
    PlannedBatch& b = plan.batches[i];
    b.first = i * options.batch_size;
    b.last = std::min(b.first + options.batch_size, n);
    b.request =
        backend.request_for(batch_prompt(items_of(comments, b)), prompt_ids(items_of(comments, b)));
    if (!journal || !b.request.asks() || options.fresh) continue;
    for (const std::string* key : {&b.request.digest, &b.request.legacy_digest}) {
      if (key->empty()) continue;
      // A kept reply that answers none of the batch's comments (kept by an
      // older version) is asked for again.
      const std::string* kept = journal->find(*key);
      if (kept && answer_answers_batch(*kept, items_of(comments, b))) {
        b.kept = kept;
        b.kept_key = *key;
        ++plan.replayable;
        ++plan.replays_left[*key];
        break;
      }
    }
  }
  return plan;
}

void count_outcome(const BatchOutcome& outcome, BatchTally& counted) {
  counted.unanswered_comments += outcome.asked - outcome.matched;
  if (outcome.failed())
    counted.comments_to_ask_again += outcome.asked;
  else
    ++counted.replied;  // or had nothing to ask
  if (outcome.replayed) ++counted.replayed;
}

}  // namespace

BatchRun run_batches(const std::vector<CommentItem>& comments, const BatchOptions& options,
                     const ModelBackend& backend, const BatchHooks& hooks, std::ostream& out,
                     std::stop_token stop, AnswerJournal* journal, RequestRunner* runner) {
  if (options.batch_size == 0) throw std::invalid_argument("the batch size must be at least 1");
  BatchPlan plan = plan_batches(comments, options, backend, journal);
  std::vector<PlannedBatch>& batches = plan.batches;
  const int total = static_cast<int>(batches.size());

  // The journal is used from the runner's threads (new replies) and this one
  // (replays), one at a time.
  std::mutex journal_mutex;
  if (journal && journal->resumed() && !options.fresh)
    out << "✓ " << plan.replayable << " of " << total
        << " batches were answered in an earlier run; "
        << "their answers are taken from " << journal->path() << std::endl;
  std::vector<int> to_send;
  std::vector<bool> sent;
  for (int k = 1; k <= total; ++k) {
    sent.push_back(batches[static_cast<std::size_t>(k - 1)].sent());
    if (sent.back()) to_send.push_back(k);
  }
  if (hooks.on_plan) hooks.on_plan(sent);
  std::optional<ThreadedRequestRunner> own_runner;
  if (!runner && !to_send.empty()) runner = &own_runner.emplace(options.parallel, options.retry);
  RequestLimits limits = kGenerateLimits;
  limits.total = options.reply_timeout;
  if (runner) {
    // The runner's threads read the batches' requests, which stay in place
    // until each batch has ended here.
    runner->start(
        to_send,
        [&](int k, std::stop_token abandoned) {
          return backend.send(batches[static_cast<std::size_t>(k - 1)].request, limits,
                              std::move(abandoned));
        },
        [&](Arrival& a) {
          const PlannedBatch& b = batches[static_cast<std::size_t>(a.batch - 1)];
          a.outcome = settle_reply(items_of(comments, b), a.result);
          // Only a reply that answers some comment is worth replaying:
          // prose, JSON cut off at the length limit, an answer without
          // "analisis" or one for other identifiers is asked for again.
          if (journal && a.outcome.yielded()) {
            std::ostringstream notes;
            std::lock_guard lock(journal_mutex);
            journal->append(b.request.digest, std::get<std::string>(a.result), &notes);
            a.outcome.notes = notes.str();
          }
        });
  }

  // Stopped, the runner sends nothing more at once, even while this thread
  // is held elsewhere (a console nobody reads).
  const std::stop_callback abandon_on_stop(stop, [&] {
    if (runner) runner->abandon();
  });
  BatchRun run;
  BatchTally& counted = run.tally;
  counted.batches = total;
  InOrderRelease<BatchOutcome> arrived;
  std::vector<bool> started(static_cast<std::size_t>(total) + 1, false);
  const auto start = [&](int k) {
    if (started[static_cast<std::size_t>(k)]) return;
    started[static_cast<std::size_t>(k)] = true;
    if (hooks.on_batch_start) hooks.on_batch_start(k, total);
  };
  for (int k = 1; k <= total; ++k) {
    if (stop.stop_requested()) throw Cancelled();
    PlannedBatch& b = batches[static_cast<std::size_t>(k - 1)];
    BatchOutcome outcome;
    if (!b.request.asks()) {
      start(k);
      if (hooks.on_batch_ended) hooks.on_batch_ended(k, total);
    } else if (b.kept) {
      start(k);
      {
        std::lock_guard lock(journal_mutex);
        outcome = settle_text(items_of(comments, b), *b.kept);
        if (--plan.replays_left[b.kept_key] == 0) journal->forget(b.kept_key);
      }
      outcome.replayed = true;
      if (hooks.on_batch_ended) hooks.on_batch_ended(k, total);
    } else {
      start(k);
      while (!arrived.holds(k)) {
        // The line must be on screen while the model works.
        out << std::flush;
        RunnerEvent event = runner->next(stop);
        if (!event.is_arrival) {
          if (hooks.on_notice) hooks.on_notice(event.notice);
          continue;
        }
        if (hooks.on_batch_ended) hooks.on_batch_ended(event.arrival.batch, total);
        arrived.put(event.arrival.batch, std::move(event.arrival.outcome));
      }
      outcome = *arrived.take_next();
    }
    if (arrived.next() == k) arrived.skip();  // a batch that ended here
    if (outcome.keep_raw) keep_failed_answer(outcome.raw, out);
    count_outcome(outcome, counted);
    // Ended, and its reply in: only the requests of the batches still to
    // come are held.
    b.request = {};
    if (hooks.on_batch_done) hooks.on_batch_done(k, total, outcome);
    run.entries.insert(run.entries.end(), std::make_move_iterator(outcome.entries.begin()),
                       std::make_move_iterator(outcome.entries.end()));
  }
  run.tally.replies_kept = journal && journal->keeps_replies();
  return run;
}

}  // namespace mirelund
