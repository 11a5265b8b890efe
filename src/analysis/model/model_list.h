// What models an Ollama server holds, for telling the user before a run
// whether the chosen one is there.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/http/http_post.h"

namespace mirelund {

// A quick question: the answer only informs, so it may not keep anyone waiting.
inline constexpr RequestLimits kModelListLimits{std::chrono::seconds(2), std::chrono::seconds(5),
                                                std::size_t{1} << 20, std::chrono::seconds(5)};

// A server answered, but its answer is no list of models: an error status
// (another service on the port), a body over the size limit, not JSON, or
// JSON of another shape. The message says which.
struct ModelListUnreadable : HttpError {
  using HttpError::HttpError;
};

// The names of the models the server at `base_url` holds (GET /api/tags,
// {"models": [{"name": "gemma2:9b", ...}, ...]}), in the order listed.
// Blocks for up to the limits. Throws ModelListUnreadable when a server
// answered with something else, HttpError when none answered (no
// connection, a time-out), or Cancelled once `stop` is requested.
std::vector<std::string> list_local_models(const std::string& base_url, std::stop_token stop = {},
                                           const RequestLimits& limits = kModelListLimits);

// The names in a reply that lists models: {LIST: [{NAME: "...", ...}, ...]}
// (Ollama's "models"/"name", the OpenAI API's "data"/"id"), in the order
// listed. Throws ModelListUnreadable for an error status, a body that is not
// JSON, or JSON of another shape.
std::vector<std::string> read_model_names(const HttpReply& reply, std::string_view list_member,
                                          std::string_view name_member);

// Whether `model` is among the listed names: the same name, or that name
// with ":latest" when `model` names no tag.
bool model_is_listed(const std::vector<std::string>& names, const std::string& model);

}  // namespace mirelund
