// Batch analysis through an Ollama model server: the prompt, the generate and
// unload requests, and the cleaning and parsing of the model's answers.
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

// The exact body of a generate request; the answer journal keys replies by
// its digest.
std::string generate_request_body(const std::string& prompt, const std::string& model);

// The comment block of a batch ("" when no item has text).
std::string build_comment_block(const std::vector<CommentItem>& comments);
// The full prompt around a comment block.
std::string build_prompt(std::string_view comment_block);

// Strips code fences and joins objects written on separate lines without a comma.
std::string clean_answer(std::string_view raw);

// Cleans and parses one raw answer into the batch's entries. An answer that
// does not parse, that is not a JSON object, or whose "analisis" is not an
// array, is reported on `out` and saved whole to failed_batch.json in the
// working folder; the batch then yields nothing. An object without
// "analisis" yields nothing, with one line on `out` and no failed_batch.json.
// Array elements that are not objects with a string, number or boolean "id"
// are dropped. The entries' rows are not set.
std::vector<AnalysisEntry> parse_answer(std::string_view raw, std::ostream& out);
// The same, except that an answer worth keeping is not written to
// failed_batch.json: `keep_as_failed` tells the caller to do it
// (keep_failed_answer), when the batches before it have had their turn.
std::vector<AnalysisEntry> parse_answer(std::string_view raw, std::ostream& out,
                                        bool& keep_as_failed);
// Writes an answer that could not be used to failed_batch.json in the
// working folder; a failure to write it is one line on `out`, never an error.
void keep_failed_answer(std::string_view raw, std::ostream& out);

// Matches a batch's entries to the comments sent with it, and sets each
// entry's row to the row of the comment it answers (none for an entry that
// answers no comment). An entry answers the comment sent with an equal
// identifier (identity_key), or else, when no comment has one, the comment
// whose identifier was shown in the prompt with the same text as the entry's
// "id" (a JSON string as written, a number in its shortest form): a model
// cannot know whether "[ID: 7]" came from a number or a text cell. Comments
// that share an identifier take its entries in the order they were sent; an
// entry beyond them replaces the last one's. Returns how many comments got
// an entry.
std::size_t match_answers(const std::vector<CommentItem>& comments,
                          std::vector<AnalysisEntry>& entries);

// Whether this answer, parsed and matched as a batch does, answers at least
// one of the comments; says nothing and writes nothing.
bool answer_answers_batch(std::string_view raw, const std::vector<CommentItem>& comments);

}  // namespace mirelund
