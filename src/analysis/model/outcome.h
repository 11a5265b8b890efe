// How one batch ended, as data: the engine returns outcomes and the front
// ends turn them into lines (outcome_lines) and pages.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "analysis/entries/entries.h"

namespace mirelund {

struct BatchOutcome {
  enum class Kind {
    kNothingToAsk,    // no comment of the batch had text: nothing was sent
    kAnswered,        // entries matched some of its comments
    kRequestFailed,   // no generated text: `error` says why
    kUnreadable,      // the text is no usable answer: `error` says why, `raw` holds it
    kNoEntryMatched,  // a readable answer, but for none of the comments sent
  };
  Kind kind = Kind::kNothingToAsk;
  // Answered: the entries, each matched to its comment's row (or to none).
  std::vector<AnalysisEntry> entries;
  std::size_t matched = 0;  // comments that got an entry
  std::size_t asked = 0;    // comments the prompt showed
  // Request failed: the status (0 for none) and whether the failure was of
  // the kind that may pass (a busy server) although the retries ran out.
  long status = 0;
  bool may_ask_again = false;
  // The lines that say what went wrong, as the console shows them.
  std::string error;
  // Unreadable: the text as the model wrote it, for failed_batch.json when
  // it is worth keeping there.
  std::string raw;
  bool keep_raw = false;
  // Lines about keeping the answer (a journal that could not be written).
  std::string notes;
  bool replayed = false;  // the answer came from the journal

  bool yielded() const { return kind == Kind::kAnswered; }
  // Whether the batch asked and got nothing: a failure, never shown with ✓.
  bool failed() const { return kind != Kind::kAnswered && kind != Kind::kNothingToAsk; }
};

// The lines that a batch's outcome prints between "Analyzing batch ..." and
// its count, each ending in a line feed; "" when there is nothing to say.
std::string outcome_lines(const BatchOutcome& outcome);

// "✓ (15 analyzed)" or, for a batch that asked and got nothing,
// "⚠ (0 analyzed)".
std::string outcome_count_line(const BatchOutcome& outcome);

// The line that says a busy server is asked again after a wait.
std::string retry_line(int batch, const std::string& error, std::chrono::milliseconds wait,
                       int attempt, int attempts);

}  // namespace mirelund
