// The batches of a run: planned against the answer journal, sent through a
// request runner, settled as their replies arrive and released in batch
// order as outcomes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "analysis/entries/entries.h"
#include "analysis/model/backend.h"
#include "analysis/model/outcome.h"
#include "analysis/model/request_runner.h"

namespace mirelund {

class AnswerJournal;

// The number of batches of `batch_size` that `comment_count` comments make.
int batch_count(std::size_t comment_count, std::size_t batch_size);

// How the batches of a run are sent.
struct BatchOptions {
  std::size_t batch_size = 15;
  // Requests in flight at once; 1 sends one batch at a time.
  int parallel = 1;
  // The longest a whole reply may take, besides the 180 s of silence.
  std::chrono::seconds reply_timeout{600};
  RetryPolicy retry;
  // Every batch is asked for again, whatever the journal holds; the new
  // replies then take the place of the kept ones.
  bool fresh = false;
};

// The front ends' part, each optional and called on the run's thread.
struct BatchHooks {
  // Before the first batch: for each batch, whether it is sent to the
  // server (false when its reply comes from the journal or it has nothing
  // to ask).
  std::function<void(const std::vector<bool>& sent)> on_plan;
  // Batch after batch, in batch order: when the run begins to wait for the
  // batch (or takes its answer from the journal), then when it ends.
  std::function<void(int batch, int total)> on_batch_start;
  std::function<void(int batch, int total, const BatchOutcome& outcome)> on_batch_done;
  // As each batch's reply arrives, in the order they arrive.
  std::function<void(int batch, int total)> on_batch_ended;
  // A line that says a busy server is asked again after a wait.
  std::function<void(const std::string& line)> on_notice;
};

// How the batches of a run went.
struct BatchTally {
  int batches = 0;
  int replied = 0;   // got a reply that answered some of its comments, or had nothing to ask
  int replayed = 0;  // of those, taken from the journal
  // Comments sent that no entry of their batch's reply answered: they end
  // "NO_RESPONSE".
  std::size_t unanswered_comments = 0;
  // Of those, the ones in batches whose reply answered none of them: the
  // next run asks for these again.
  std::size_t comments_to_ask_again = 0;
  bool replies_kept = false;  // every reply that answered something is in the journal
};

struct BatchRun {
  std::vector<AnalysisEntry> entries;  // in batch order
  BatchTally tally;
};

// Analyses the comments batch after batch. Each batch's request is built by
// `backend` and looked up in `journal` first (when given): a kept reply
// that answers some of the batch's comments is taken instead of asking.
// Every other batch is sent through `runner` (by default a
// ThreadedRequestRunner with options.parallel slots); each reply is parsed,
// matched and journaled as it arrives, on the runner's thread, whatever the
// console does. The batches end in batch order through the hooks, each with
// its outcome; an answer that cannot be used is written to failed_batch.json
// in the working folder, in batch order, and failures to write it or the
// journal go to `out`. Throws std::invalid_argument for a batch size of 0,
// and Cancelled once `stop` is requested: the requests in flight are
// abandoned, every reply that arrived is in the journal.
BatchRun run_batches(const std::vector<CommentItem>& comments, const BatchOptions& options,
                     const ModelBackend& backend, const BatchHooks& hooks, std::ostream& out,
                     std::stop_token stop = {}, AnswerJournal* journal = nullptr,
                     RequestRunner* runner = nullptr);

// Settles one reply for a batch of comments: parses it, matches its entries
// and says what went wrong, as run_batches does.
BatchOutcome settle_reply(const std::vector<CommentItem>& comments, const SendResult& reply);

// Prints a batch's outcome lines and count line, as the command line does.
void print_outcome(const BatchOutcome& outcome, std::ostream& out);

}  // namespace mirelund
