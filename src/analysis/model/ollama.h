// Ollama's own requests, for the places that speak to an Ollama server
// directly: one generate request, one batch, and the unload request. A run's
// batches go through run_batches (batches.h) and a backend (backend.h).
#pragma once

#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "analysis/entries/entries.h"
#include "analysis/http/http_post.h"
#include "analysis/model/backend.h"
#include "analysis/model/batches.h"

namespace mirelund {

// One batch against an Ollama server: builds the prompt, asks the server,
// cleans and parses the answer and matches the entries to the batch's
// comments, printing the batch's lines (print_outcome) on `out`. When no
// item has text nothing is sent or printed and the batch yields nothing.
// Throws only Cancelled, when `stop` is requested while the request waits.
std::vector<AnalysisEntry> analyze_comments_batch(const std::vector<CommentItem>& comments,
                                                  const std::string& model,
                                                  const std::string& base_url, std::ostream& out,
                                                  std::stop_token stop = {});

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
