// What a batch asks the model: the fixed Spanish prompt around the batch's
// comments, and the exact body of the generate request that carries it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "analysis/entries/entries.h"

namespace mirelund {

// The comment block of a batch ("" when no item has text).
std::string build_comment_block(const std::vector<CommentItem>& comments);
// The full prompt around a comment block.
std::string build_prompt(std::string_view comment_block);

// The exact body of a generate request; the answer journal keys replies by
// its digest.
std::string generate_request_body(const std::string& prompt, const std::string& model);

}  // namespace mirelund
