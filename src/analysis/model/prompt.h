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

// One batch's generate request, built once: the run's plan looks its reply
// up in the answer journal by the digest, and the batch sends the body.
struct BatchRequest {
  std::string body;    // "" when no comment of the batch has text: nothing is asked
  std::string digest;  // request_digest of the body; "" with it
  bool asks() const { return !body.empty(); }
};

// The request for a batch of comments, for `model`.
BatchRequest batch_request(const std::vector<CommentItem>& comments, const std::string& model);

}  // namespace mirelund
