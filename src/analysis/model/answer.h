// Reading the model's answer to a batch: cleaning, parsing into entries, and
// matching the entries to the comments that were sent.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/entries/entries.h"

namespace mirelund {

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
