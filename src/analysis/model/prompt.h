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

// The prompt of a batch of comments; "" when no item has text.
std::string batch_prompt(const std::vector<CommentItem>& comments);

// The identifiers that batch_prompt shows, as it writes them, in order.
std::vector<std::string> prompt_ids(const std::vector<CommentItem>& comments);

// One batch's request, built once by its backend: the run's plan looks its
// reply up in the answer journal by its key, and the batch sends the body.
struct BatchRequest {
  std::string body;  // "" when no comment of the batch has text: nothing is asked
  // The answer journal's key: request_key of the API and the body.
  std::string digest;
  // The key an older version filed the same request under (the SHA-256 of
  // an Ollama body alone), looked up when `digest` is not in the journal.
  std::string legacy_digest;
  bool asks() const { return !body.empty(); }
};

// The journal key of a request: the SHA-256 of a versioned text that names
// the API and holds the whole body, so that an answer from one API is never
// replayed for another.
std::string request_key(std::string_view api, std::string_view body);

}  // namespace mirelund
