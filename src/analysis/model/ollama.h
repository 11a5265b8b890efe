// Batch analysis through an Ollama model server: the prompt, the generate and
// unload requests, and the cleaning and parsing of the model's answers.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/model/http_post.h"
#include "analysis/text/cell_value.h"

namespace mirelund {

// One comment to analyse: the row's identifier cell as read, and the comment
// cell's text form, trimmed.
struct CommentItem {
  CellValue id;
  std::string text;
};

// What merging takes from one element of the answer's "analisis" array,
// read by these rules; members the entry does not name are not kept.
struct AnalysisEntry {
  // "id": a text, a whole number (its digits beyond the 64-bit range), a
  // real number or a boolean; elements with any other "id" are dropped.
  CellValue id;
  // "temas": a text as written; an array's texts and numbers joined by "; "
  // (other elements skipped); anything else "".
  std::string topics;
  // "sentimiento" when it is a text.
  std::string sentiment = "NEUTRAL";
  // "puntuacion": a finite number of the kind written, or a text holding
  // one (trimmed, with an optional "+"); anything else 0.
  CellValue score = CellValue::whole(0);

  bool operator==(const AnalysisEntry&) const = default;
};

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
  int replied = 0;                      // got a reply that yielded entries, or had nothing to ask
  int replayed = 0;                     // of those, taken from the journal
  std::size_t unanswered_comments = 0;  // in the batches whose reply yielded no entry
  bool replies_kept = false;            // every such reply is in the journal
};

// Analyses the comments batch after batch, strictly in order, calling the
// hooks around each batch on the calling thread; each request may wait up to
// 180 seconds of silence from the server. A failed batch yields no entries;
// its failure lines go to `out`, and an answer that cannot be parsed is kept
// in failed_batch.json in the working folder. With a journal, a batch whose
// exact request it holds takes that reply instead of asking the server (one
// line on `out` says how many before the first batch), and every new reply
// that yields at least one entry is added to it before the next batch; a
// reply that yields none is never kept, so the next run asks for it again. Throws
// std::invalid_argument for a batch size of 0, and Cancelled when `stop` is requested (checked
// before each batch and while a request waits).
std::vector<AnalysisEntry> run_batches(const std::vector<CommentItem>& comments,
                                       std::size_t batch_size, const std::string& model,
                                       const std::string& base_url,
                                       const BatchStartHook& on_batch_start,
                                       const BatchDoneHook& on_batch_done, std::ostream& out,
                                       std::stop_token stop = {}, AnswerJournal* journal = nullptr,
                                       BatchTally* tally = nullptr,
                                       const BatchPlanHook& on_plan = {});

// How a batch meets the answer journal. With `replay`, the reply that the
// journal holds for the batch's exact request is taken instead of asking the
// server; otherwise a new reply that yields at least one entry is added to
// the journal (a reply that yields none is never kept).
struct JournalUse {
  AnswerJournal* journal = nullptr;
  bool replay = false;
};

// One batch: builds the prompt, asks the server (or takes the journal's
// reply), cleans and parses the answer as parse_answer does. When no item
// has text nothing is sent or printed and the batch yields nothing. Waits up
// to 180 seconds of silence from the server; throws only Cancelled, when
// `stop` is requested while the request waits.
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
// "analisis" yields nothing silently: no line, no failed_batch.json. Array
// elements that are not objects with a string, number or boolean "id" are
// dropped.
std::vector<AnalysisEntry> parse_answer(std::string_view raw, std::ostream& out);

// Whether parse_answer would give at least one entry for this answer; says
// nothing and writes nothing.
bool answer_yields_entries(std::string_view raw);

}  // namespace mirelund
