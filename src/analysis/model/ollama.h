// Batch analysis through an Ollama model server: the batches of a run, and
// the generate and unload requests. The prompt is built in prompt.h, the
// answers are read in answer.h.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/entries/entries.h"
#include "analysis/http/http_post.h"
#include "analysis/model/prompt.h"

namespace mirelund {

inline constexpr std::string_view kDefaultOllamaUrl = "http://localhost:11434";

using BatchStartHook = std::function<void(int batch_num, int total_batches)>;
using BatchDoneHook = std::function<void(int batch_num, int total_batches, std::size_t count)>;
// Before the first batch: for each batch, whether it is sent to the server
// (false when its reply comes from the journal or it has nothing to ask).
using BatchPlanHook = std::function<void(const std::vector<bool>& sent)>;

// The number of batches of `batch_size` that `comment_count` comments make.
int batch_count(std::size_t comment_count, std::size_t batch_size);

class AnswerJournal;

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

// Analyses the comments batch after batch, calling the hooks around each
// batch on the calling thread; each request may wait up to 180 seconds of
// silence from the server. Each batch's entries are matched to the comments
// sent with it (match_answers), and on_batch_done gets the number of
// comments matched. A failed batch, or one whose reply answers none of its
// comments, yields no answer; its failure lines go to `out`, and an answer
// that cannot be parsed is kept in failed_batch.json in the working folder.
// With a journal, a batch whose exact request it holds takes that reply
// instead of asking the server (one line on `out` says how many before the
// first batch), and every new reply that answers at least one comment is
// added to it as it arrives; any other reply is never kept, so the next run
// asks for it again.
// With `parallel` above 1, up to that many requests are in flight at once,
// sent in batch order as earlier ones end, and each reply is parsed and
// journaled (on the calling thread) as it arrives. The batches still end in
// batch order, each with on_batch_start, its lines and on_batch_done
// together once it and every batch before it have ended, so that the lines,
// the entries, the tally and failed_batch.json are those of a run one batch
// at a time; only the timing differs.
// on_batch_ended, when given, is called (on the calling thread) as each
// batch ends, in the order they end: a batch sent to the server once its
// reply has arrived and been journaled, any other when its turn comes. With
// one request at a time that is right before on_batch_done.
// Once `wind_down` is requested no further request is sent: the requests in
// flight are awaited and journaled, the batches end in order up to the first
// that was never sent, and Cancelled is thrown there.
// Throws std::invalid_argument for a batch size of 0, and Cancelled when
// `stop` is requested (checked before each batch and while a request waits;
// requests in flight are then abandoned, replies that arrived are kept).
std::vector<AnalysisEntry> run_batches(
    const std::vector<CommentItem>& comments, std::size_t batch_size, const std::string& model,
    const std::string& base_url, const BatchStartHook& on_batch_start,
    const BatchDoneHook& on_batch_done, std::ostream& out, std::stop_token stop = {},
    AnswerJournal* journal = nullptr, BatchTally* tally = nullptr,
    const BatchPlanHook& on_plan = {}, int parallel = 1, const BatchStartHook& on_batch_ended = {},
    std::stop_token wind_down = {});

// How a batch meets the answer journal. With `replay`, the reply that the
// journal holds for the batch's exact request is taken instead of asking the
// server; otherwise a new reply that answers at least one comment of the
// batch is added to the journal (any other reply is never kept).
struct JournalUse {
  AnswerJournal* journal = nullptr;
  bool replay = false;
};

// One batch: builds the prompt, asks the server (or takes the journal's
// reply), cleans and parses the answer as parse_answer does, and matches the
// entries to the batch's comments (match_answers). A reply that answers none
// of them yields no entries, with one line on `out`. When no item has text
// nothing is sent or printed and the batch yields nothing. Waits up to 180
// seconds of silence from the server; throws only Cancelled, when `stop` is
// requested while the request waits.
std::vector<AnalysisEntry> analyze_comments_batch(const std::vector<CommentItem>& comments,
                                                  const std::string& model,
                                                  const std::string& base_url, std::ostream& out,
                                                  std::stop_token stop = {},
                                                  const JournalUse& journal = {});
// The same with the batch's request already built (batch_request), as the
// run's plan builds it.
std::vector<AnalysisEntry> analyze_comments_batch(const std::vector<CommentItem>& comments,
                                                  const BatchRequest& request,
                                                  const std::string& base_url, std::ostream& out,
                                                  std::stop_token stop = {},
                                                  const JournalUse& journal = {});

// Posts one generate request; returns the generated text, or "" on any
// failure of the request (after writing "Error calling Ollama API: ..." to
// `out`). Throws only Cancelled.
std::string call_ollama(const std::string& prompt, const std::string& model,
                        const std::string& base_url, std::ostream& out, std::stop_token stop = {},
                        const RequestLimits& limits = kGenerateLimits);

// Asks the server to release the model from memory; reports on `out` and
// never throws. Blocks the calling thread for up to the limits (by default
// 10 s to connect and 10 s of silence from the server).
void unload_ollama_model(const std::string& base_url, const std::string& model, std::ostream& out,
                         const RequestLimits& limits = kUnloadLimits);

}  // namespace mirelund
