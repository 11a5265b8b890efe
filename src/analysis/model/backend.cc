/*
 * Turns a prompt into a request body for one of two HTTP APIs, sends it, and turns the reply into
 * either generated text or a failure with a readable message. make_backend picks the API from the
 * server settings. The caller then gets a body from request_for and passes it to send, which does
 * the posting and status checks once for both APIs and leaves the address and the place of the
 * text to the derived class. Problems with a reply travel inside as Unusable and leave send as a
 * RequestFailure.
 */
#include "analysis/model/backend.h"

#include <fmt/format.h>

#include "analysis/entries/codebook.h"
#include "analysis/model/journal.h"
#include "analysis/model/json_reader.h"
#include "analysis/model/model_list.h"
#include "analysis/text/text.h"

namespace mirelund {

namespace {

// A reply that carries no generated text: what the user reads.
struct Unusable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The server's own error text: Ollama's {"error": "..."} or the
// OpenAI-compatible {"error": {"message": "..."}}.
std::string server_error_text(const std::string& body) {
  try {
    const Json doc = parse_json(body);
    if (!doc.is_object()) return {};
    auto it = doc.find("error");
    if (it == doc.end()) return {};
    // Both shapes are tried by type; an "error" of another type, or an object whose "message" is
    // not text, falls through to the empty string.
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) {
      auto message = it->find("message");
      if (message != it->end() && message->is_string()) return message->get<std::string>();
    }
  } catch (const JsonSyntaxError&) {
    // An error page that is not JSON adds nothing worth printing.
  }
  return {};
}

// "404 Not Found: model "x" not found, try pulling it first": the server's
// own text tells a user who mistyped a model tag what went wrong.
std::string status_description(const HttpReply& reply) {
  std::string text = std::to_string(reply.status);
  if (!reply.reason.empty()) text += " " + reply.reason;
  const std::string error = server_error_text(reply.body);
  // The reason phrase was escaped when the header was read, but this text comes straight from the
  // body, so it needs its own escaping before it reaches a terminal or a log.
  if (!error.empty()) text += ": " + escape_controls(error, false);
  return text;
}

// Statuses that set the same flag in RequestFailure as a connection that got no reply. A plain 500
// is not among them.
bool busy_status(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// An empty key yields no header at all, rather than a "Bearer" line with nothing after it.
std::vector<std::string> auth_headers(const ServerConfig& server) {
  if (server.api_key.empty()) return {};
  return {"Authorization: Bearer " + server.api_key};
}

// The answer's schema. With the batch's identifiers (as the prompt shows
// them, in its order), the list holds exactly one entry for each, in that
// order, each naming its identifier: the one form that keeps a small model
// from copying the prompt's example "ID", naming a comment twice or
// stopping early, each of which leaves comments unanswered.
Json answer_schema(const std::vector<std::string>& ids = {}) {
  const Codebook& c = default_codebook();
  // Three labels are read by index below, so the codebook must supply at least that many.
  const auto labels = c.sentiment_labels();
  // Builds the schema of one entry; the two branches below differ only in what they demand of the
  // identifier.
  const auto entry = [&](const Json& id_schema) {
    return Json{
        {"type", "object"},
        {"properties",
         {{c.id_member, id_schema},
          {c.topics_member,
           {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", c.max_topics}}},
          {c.sentiment_member,
           {{"type", "string"}, {"enum", Json::array({labels[0], labels[1], labels[2]})}}},
          {c.score_member,
           {{"type", "number"}, {"minimum", c.min_score}, {"maximum", c.max_score}}}}},
        {"required",
         Json::array({c.id_member, c.topics_member, c.sentiment_member, c.score_member})},
        {"additionalProperties", false}};
  };
  Json list = {{"type", "array"}};
  if (ids.empty()) {
    list["items"] = entry({{"type", "string"}});
  } else {
    Json each = Json::array();
    // The identifier is demanded as a string even when the cell held a number; match_answers can
    // still pair it through the text shown in the prompt.
    for (const std::string& id : ids) each.push_back(entry({{"type", "string"}, {"const", id}}));
    list["prefixItems"] = each;
    // For the ids "7" and "9", prefixItems fixes the first two entries and this forbids a third.
    // Since prefixItems alone would accept a shorter list, the equal minimum and maximum of 2 rule
    // out stopping after "7".
    list["items"] = false;
    list["minItems"] = list["maxItems"] = ids.size();
  }
  return {{"type", "object"},
          {"properties", {{c.answer_list, list}}},
          {"required", Json::array({c.answer_list})},
          {"additionalProperties", false}};
}

// The common path of both APIs: one POST, its status, its JSON.
class HttpBackend : public ModelBackend {
 public:
  explicit HttpBackend(ServerConfig server) : server_(std::move(server)) {}

  // Failures of the request or the reply come back as values, but Cancelled is not an HttpError
  // and passes through both handlers, so a stop ends the run instead of looking like a failed
  // batch.
  SendResult send(const BatchRequest& request, const RequestLimits& limits,
                  std::stop_token stop) const override {
    try {
      const HttpReply reply =
          post_json(endpoint(), request.body, limits, std::move(stop), auth_headers(server_));
      // A redirect or any other status outside 2xx carries no generated
      // text, even when its body happens to be JSON.
      if (reply.status < 200 || reply.status > 299) {
        RequestFailure failure{status_description(reply), reply.status, busy_status(reply.status)};
        // Present only when the header was a whole number: "Retry-After: 30" gives 30 seconds,
        // while a date leaves the field unset.
        if (reply.retry_after) failure.retry_after = std::chrono::seconds(*reply.retry_after);
        if (server_.structured && reply.status == 400)
          failure.error +=
              " (the server may not take the answer's form: turn off --structured, or the "
              "wizard's \"Hold the model to the answer's form\")";
        return failure;
      }
      Json body;
      try {
        body = parse_json(reply.body);
      } catch (const JsonSyntaxError& e) {
        // Caught at the end of this same method, where it becomes a failure with status 0,
        // although the server did answer.
        throw Unusable(fmt::format("the reply is not JSON: {}", e.what()));
      }
      if (!body.is_object())
        throw Unusable(fmt::format("the reply is {}, not a JSON object", json_kind(body)));
      return generated_text(body);
    } catch (const HttpError& e) {
      // A refused connection sets the flag; a read time-out, a passed deadline or an oversized
      // reply does not, since those carry another kind.
      return RequestFailure{e.what(), 0, e.failure == HttpFailure::kNoReplyYet};
    } catch (const Unusable& e) {
      return RequestFailure{e.what(), 0, false};
    }
  }

 protected:
  virtual std::string endpoint() const = 0;
  // The generated text of a reply's JSON object; throws Unusable.
  virtual std::string generated_text(const Json& body) const = 0;

  ServerConfig server_;
};

class OllamaBackend final : public HttpBackend {
 public:
  using HttpBackend::HttpBackend;
  Api api() const override { return Api::kOllama; }

  BatchRequest request_for(const std::string& prompt,
                           const std::vector<std::string>& ids) const override {
    BatchRequest request;
    // An empty prompt gives a request with neither body nor digest.
    if (prompt.empty()) return request;
    if (server_.structured) {
      // The plain body is parsed again and extended, so the model and generation settings stay the
      // same with and without the schema.
      Json body = parse_json(generate_request_body(prompt, server_.model));
      body["format"] = answer_schema(ids);
      request.body = json_text(body);
    } else {
      request.body = generate_request_body(prompt, server_.model);
    }
    // Both digests are taken from the finished body, so they must follow the step that adds the
    // schema. The first also takes in the API's name; the legacy one covers the body alone.
    request.digest = request_key(api_name(Api::kOllama), request.body);
    request.legacy_digest = request_digest(request.body);
    return request;
  }

  std::vector<std::string> list_models(std::stop_token stop) const override {
    return list_local_models(server_.url, std::move(stop));
  }
  bool can_unload() const override { return true; }
  void unload(std::ostream& out, const RequestLimits& limits) const override {
    unload_ollama_model(server_.url, server_.model, out, limits);
  }

 private:
  std::string endpoint() const override { return server_.url + "/api/generate"; }
  std::string generated_text(const Json& body) const override {
    auto response = body.find("response");
    // A missing "response" counts as an empty answer, while one of the wrong type is a failure.
    if (response == body.end()) return "";
    if (!response->is_string())
      throw Unusable(fmt::format("\"response\" is {}, not text", json_kind(*response)));
    return response->get<std::string>();
  }
};

class OpenAiBackend final : public HttpBackend {
 public:
  using HttpBackend::HttpBackend;
  Api api() const override { return Api::kOpenAi; }

  BatchRequest request_for(const std::string& prompt,
                           const std::vector<std::string>& ids) const override {
    BatchRequest request;
    if (prompt.empty()) return request;
    // The same prompt and generation settings as the Ollama request.
    Json body = {{"model", server_.model},
                 {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})},
                 {"temperature", 0.2},
                 {"top_p", 0.85},
                 {"max_tokens", 2000},
                 {"stream", false}};
    if (server_.structured)
      body["response_format"] = {{"type", "json_schema"},
                                 {"json_schema",
                                  {{"name", default_codebook().answer_list},
                                   {"schema", answer_schema(ids)},
                                   {"strict", true}}}};
    request.body = json_text(body);
    request.digest = request_key(api_name(Api::kOpenAi), request.body);
    return request;
  }

  std::vector<std::string> list_models(std::stop_token stop) const override {
    HttpReply reply;
    try {
      reply = get_url(openai_endpoint(server_.url, "/models"), kModelListLimits, std::move(stop),
                      auth_headers(server_));
    } catch (const ReplyTooLarge& e) {
      // ReplyTooLarge is singled out because it proves a server is there; other HttpErrors and
      // Cancelled reach the caller unchanged.
      throw ModelListUnreadable(e.what());
    }
    return read_model_names(reply, "data", "id");
  }
  // The API has no request that releases a model.
  bool can_unload() const override { return false; }
  void unload(std::ostream&, const RequestLimits&) const override {}

 private:
  std::string endpoint() const override {
    return openai_endpoint(server_.url, "/chat/completions");
  }
  std::string generated_text(const Json& body) const override {
    auto choices = body.find("choices");
    if (choices == body.end() || !choices->is_array() || choices->empty())
      throw Unusable("the reply holds no \"choices\"");
    // Later choices are ignored.
    const Json& first = (*choices)[0];
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object())
      throw Unusable("the reply's first choice holds no \"message\"");
    const Json& message = first["message"];
    auto content = message.find("content");
    // A null or absent "content" is an empty answer, not a failure.
    if (content == message.end() || content->is_null()) return "";
    if (!content->is_string())
      throw Unusable(fmt::format("\"content\" is {}, not text", json_kind(*content)));
    return content->get<std::string>();
  }
};

}  // namespace

// These names go into the request digests as well, so changing one changes the digests of the same
// requests.
std::string_view api_name(Api api) { return api == Api::kOpenAi ? "openai" : "ollama"; }

// The match is exact and case-sensitive: "OpenAI" gives no value.
std::optional<Api> api_from_name(std::string_view name) {
  if (name == "ollama") return Api::kOllama;
  if (name == "openai") return Api::kOpenAi;
  return std::nullopt;
}

std::unique_ptr<ModelBackend> make_backend(const ServerConfig& server) {
  if (server.api == Api::kOpenAi) return std::make_unique<OpenAiBackend>(server);
  return std::make_unique<OllamaBackend>(server);
}

// Without identifiers, this is the general form, in which the list may have any length.
std::string answer_schema_text() { return json_text(answer_schema()); }

std::string openai_endpoint(const std::string& base_url, std::string_view path) {
  std::string base = base_url;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing slashes must be gone before this test. With the path "/models", a base of "host/"
  // becomes "host/v1/models", and "host/v1/" gives the same result instead of a doubled "/v1". The
  // path must bring its own leading slash.
  if (!std::string_view(base).ends_with("/v1")) base += "/v1";
  return base + std::string(path);
}

}  // namespace mirelund
