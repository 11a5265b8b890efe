// A model backend: the one place that knows a server's wire format. It turns
// a batch's prompt into a request (body, headers, the key the answer journal
// files it under), reads the generated text from a reply, lists the models
// and, where the API has it, unloads one. Ollama's /api/generate and the
// OpenAI-compatible /v1/chat/completions (vLLM, llama.cpp's server, LM
// Studio, LiteLLM, Ollama itself) are the two. A backend holds no state
// besides its settings and may be used from several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analysis/http/http_post.h"
#include "analysis/model/prompt.h"

namespace mirelund {

inline constexpr std::string_view kDefaultOllamaUrl = "http://localhost:11434";

enum class Api { kOllama, kOpenAi };

// "ollama" or "openai", as --api takes it.
std::string_view api_name(Api api);
std::optional<Api> api_from_name(std::string_view name);

// Where and how a run asks for answers.
struct ServerConfig {
  Api api = Api::kOllama;
  std::string url = std::string(kDefaultOllamaUrl);
  std::string model{};
  // The answer's JSON schema goes with every request, so that the server
  // holds the model to the answer's form.
  bool structured = false;
  // Sent as "Authorization: Bearer ..." when not empty. A secret: never
  // printed, journaled or written to any file.
  std::string api_key{};
};

// Why a request got no generated text.
struct RequestFailure {
  // What the user reads after "Error calling Ollama API: ".
  std::string error;
  long status = 0;  // the HTTP status, 0 when no reply came
  // Busy or unreachable for now (429, 502, 503, 504, refused or reset
  // before any byte): the same request may be sent again.
  bool may_ask_again = false;
  // The server's Retry-After, when it said.
  std::optional<std::chrono::seconds> retry_after{};
};

// The generated text, or why there is none.
using SendResult = std::variant<std::string, RequestFailure>;

class ModelBackend {
 public:
  virtual ~ModelBackend() = default;
  virtual Api api() const = 0;

  // The request that asks this server for `prompt`'s answer. `ids` are the
  // identifiers the prompt shows (their text forms, in its order): with
  // `structured`, the schema then holds the answer to one entry for each,
  // in that order, so that a small model can neither skip a comment nor
  // copy the prompt's example "ID".
  virtual BatchRequest request_for(const std::string& prompt,
                                   const std::vector<std::string>& ids) const = 0;
  // The same for a prompt whose identifiers the schema need not name.
  BatchRequest request_for(const std::string& prompt) const { return request_for(prompt, {}); }
  // Sends a request (request_for's) once. Throws only Cancelled, when
  // `stop` is requested while it waits.
  virtual SendResult send(const BatchRequest& request, const RequestLimits& limits,
                          std::stop_token stop = {}) const = 0;
  // The names of the models the server holds. Throws ModelListUnreadable,
  // HttpError or Cancelled (see list_local_models).
  virtual std::vector<std::string> list_models(std::stop_token stop = {}) const = 0;
  // Whether the API can release a model from memory; unload reports on
  // `out` and never throws.
  virtual bool can_unload() const = 0;
  virtual void unload(std::ostream& out, const RequestLimits& limits = kUnloadLimits) const = 0;
};

// The backend for a server configuration.
std::unique_ptr<ModelBackend> make_backend(const ServerConfig& server);

// The JSON schema of the answer: {"analisis": [{"id", "temas" (at most two
// texts), "sentimiento" (one of three labels), "puntuacion" (-10 to 10)}]},
// made from the codebook.
std::string answer_schema_text();

// The address of an endpoint under an OpenAI-compatible base address: a
// base that already ends in "/v1" (as OpenAI clients write it) is not doubled.
std::string openai_endpoint(const std::string& base_url, std::string_view path);

}  // namespace mirelund
