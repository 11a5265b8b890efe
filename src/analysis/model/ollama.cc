/*
 * Sends an Ollama server a single prompt, a single batch of comments, or a request to release a
 * model. The first two build a backend for the call; the batch then goes through run_batches,
 * while the release request is posted directly. Request failures become lines on the caller's
 * stream.
 */
#include "analysis/model/ollama.h"

#include <ostream>

#include "analysis/model/json_reader.h"
#include "analysis/model/prompt.h"

namespace mirelund {

std::string call_ollama(const std::string& prompt, const std::string& model,
                        const std::string& base_url, std::ostream& out, std::stop_token stop,
                        const RequestLimits& limits) {
  const auto backend = make_backend({Api::kOllama, base_url, model});
  // The caller's "Analyzing batch ..." must be on screen while the model works.
  out << std::flush;
  const SendResult result = backend->send(backend->request_for(prompt), limits, std::move(stop));
  if (const auto* failure = std::get_if<RequestFailure>(&result)) {
    out << "Error calling Ollama API: " << failure->error << std::endl;
    return "";
  }
  return std::get<std::string>(result);
}

std::vector<AnalysisEntry> analyze_comments_batch(const std::vector<CommentItem>& comments,
                                                  const std::string& model,
                                                  const std::string& base_url, std::ostream& out,
                                                  std::stop_token stop) {
  const auto backend = make_backend({Api::kOllama, base_url, model});
  BatchOptions options;
  // A batch as large as the input keeps all comments in one request; 20 comments give a size of
  // 20. Empty input gets 1, so the size is never zero.
  options.batch_size = comments.empty() ? 1 : comments.size();
  options.retry.waits.clear();
  BatchHooks hooks;
  // The hook borrows the caller's stream by reference, which outlives the run_batches call below.
  // A batch with nothing to ask stays silent.
  hooks.on_batch_done = [&](int, int, const BatchOutcome& outcome) {
    if (outcome.kind != BatchOutcome::Kind::kNothingToAsk) out << outcome_lines(outcome);
  };
  return run_batches(comments, options, *backend, hooks, out, std::move(stop)).entries;
}

void unload_ollama_model(const std::string& base_url, const std::string& model, std::ostream& out,
                         const RequestLimits& limits) {
  out << "\nUnloading Ollama model to free VRAM..." << std::endl;
  try {
    // A keep_alive of 0 makes Ollama drop the model once this request is handled, instead of
    // keeping it loaded for later ones.
    const Json request = {{"model", model}, {"prompt", ""}, {"keep_alive", 0}};
    const HttpReply reply = post_json(base_url + "/api/generate", json_text(request), limits);
    if (reply.status == 200)
      out << "✓ Ollama model unloaded successfully" << std::endl;
    else
      out << "⚠ Could not unload model (status " << reply.status << ")" << std::endl;
  } catch (const std::exception& e) {
    out << "⚠ Error unloading model: " << e.what() << std::endl;
  }
}

}  // namespace mirelund
