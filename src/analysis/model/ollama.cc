#include "analysis/model/ollama.h"

#include <fmt/format.h>

#include <iostream>

#include "analysis/model/http_post.h"
#include "analysis/text/text.h"

namespace mirelund {

namespace {

constexpr std::string_view kPromptHead =
    "Analiza estos comentarios de hospital en español. Para cada uno extrae:\n"
    "1. Máximo 2 temas principales\n"
    "2. Sentimiento: POSITIVO, NEUTRAL o NEGATIVO\n"
    "3. Puntuación: -10 (muy negativo) a +10 (muy positivo)\n"
    "\n"
    "TEMAS posibles: Atención médica, Personal, Tiempo de espera, Instalaciones, Comunicación, "
    "Trato, Citas, Seguridad, Limpieza, Comida\n"
    "\n"
    "COMENTARIOS:\n";

constexpr std::string_view kPromptTail =
    "\n"
    "\n"
    "Responde SOLO con JSON válido (sin markdown):\n"
    "{\n"
    "  \"analisis\": [\n"
    "    {\"id\": \"ID\", \"temas\": [\"tema1\", \"tema2\"], \"sentimiento\": \"POSITIVO\", "
    "\"puntuacion\": 5}\n"
    "  ]\n"
    "}";

constexpr std::size_t kMaxCommentChars = 500;

// A failed request: what the user reads after "Error calling Ollama API: ".
struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "404 Not Found: model "x" not found, try pulling it first": the server's
// own "error" text tells a user who mistyped a model tag what went wrong.
std::string status_description(const HttpReply& reply) {
  std::string text = std::to_string(reply.status);
  if (!reply.reason.empty()) text += " " + reply.reason;
  try {
    const Json body = parse_json(reply.body);
    if (body.is_object()) {
      auto it = body.find("error");
      if (it != body.end() && it->is_string()) text += ": " + it->get<std::string>();
    }
  } catch (const JsonSyntaxError&) {
    // An error page that is not JSON adds nothing worth printing.
  }
  return text;
}

std::string dump(const Json& body) {
  // A prompt never holds invalid UTF-8 from the reader, but a stray byte must
  // not turn into an exception here.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string build_comment_block(const std::vector<CommentItem>& comments) {
  std::string block;
  for (const CommentItem& item : comments) {
    if (trim(item.text).empty()) continue;
    if (!block.empty()) block += "\n\n";
    block += "[ID: ";
    block += text_form(item.id);
    block += "]\n";
    block += first_code_points(item.text, kMaxCommentChars);
  }
  return block;
}

std::string build_prompt(std::string_view comment_block) {
  std::string prompt;
  prompt.reserve(kPromptHead.size() + comment_block.size() + kPromptTail.size());
  prompt += kPromptHead;
  prompt += comment_block;
  prompt += kPromptTail;
  return prompt;
}

std::string call_ollama(const std::string& prompt, const std::string& model,
                        const std::string& base_url, const RequestLimits& limits) {
  const Json request = {
      {"model", model},
      {"prompt", prompt},
      {"stream", false},
      {"options", {{"temperature", 0.2}, {"top_p", 0.85}, {"num_predict", 2000}}}};
  // The caller's "Analyzing batch ..." must be on screen while the model works.
  std::cout << std::flush;
  try {
    const HttpReply reply = post_json(base_url + "/api/generate", dump(request), limits);
    if (reply.status >= 400) throw RequestError(status_description(reply));
    Json body;
    try {
      body = parse_json(reply.body);
    } catch (const JsonSyntaxError& e) {
      throw RequestError(fmt::format("the reply is not JSON: {}", e.what()));
    }
    if (!body.is_object())
      throw RequestError(fmt::format("the reply is {}, not a JSON object", json_kind(body)));
    auto response = body.find("response");
    if (response == body.end()) return "";
    if (!response->is_string())
      throw RequestError(fmt::format("\"response\" is {}, not text", json_kind(*response)));
    return response->get<std::string>();
  } catch (const HttpError& e) {
    std::cout << "Error calling Ollama API: " << e.what() << std::endl;
  } catch (const RequestError& e) {
    std::cout << "Error calling Ollama API: " << e.what() << std::endl;
  }
  return "";
}

std::string call_ollama(const std::string& prompt, const std::string& model,
                        const std::string& base_url) {
  return call_ollama(prompt, model, base_url, kGenerateLimits);
}

void unload_ollama_model(const std::string& base_url, const std::string& model,
                         const RequestLimits& limits) {
  std::cout << "\nUnloading Ollama model to free VRAM..." << std::endl;
  try {
    const Json request = {{"model", model}, {"prompt", ""}, {"keep_alive", 0}};
    const HttpReply reply = post_json(base_url + "/api/generate", dump(request), limits);
    if (reply.status == 200)
      std::cout << "✓ Ollama model unloaded successfully" << std::endl;
    else
      std::cout << "⚠ Could not unload model (status " << reply.status << ")" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "⚠ Error unloading model: " << e.what() << std::endl;
  }
}

void unload_ollama_model(const std::string& base_url, const std::string& model) {
  unload_ollama_model(base_url, model, kUnloadLimits);
}

std::vector<AnalysisEntry> analyze_comments_batch(const std::vector<CommentItem>& comments,
                                                  const std::string& model,
                                                  const std::string& base_url) {
  const std::string block = build_comment_block(comments);
  if (block.empty()) return {};
  return parse_answer(call_ollama(build_prompt(block), model, base_url));
}

std::vector<AnalysisEntry> run_batches(const std::vector<CommentItem>& comments,
                                       std::size_t batch_size, const std::string& model,
                                       const std::string& base_url,
                                       const BatchStartHook& on_batch_start,
                                       const BatchDoneHook& on_batch_done) {
  if (batch_size == 0) throw std::invalid_argument("the batch size must be at least 1");
  std::vector<AnalysisEntry> entries;
  if (comments.empty()) return entries;
  const std::size_t n = comments.size();
  const int total = static_cast<int>((n - 1) / batch_size + 1);
  for (int k = 1; k <= total; ++k) {
    const std::size_t first = static_cast<std::size_t>(k - 1) * batch_size;
    const std::size_t last = std::min(first + batch_size, n);
    if (on_batch_start) on_batch_start(k, total);
    std::vector<CommentItem> batch(comments.begin() + first, comments.begin() + last);
    std::vector<AnalysisEntry> got = analyze_comments_batch(batch, model, base_url);
    const std::size_t count = got.size();
    entries.insert(entries.end(), std::make_move_iterator(got.begin()),
                   std::make_move_iterator(got.end()));
    if (on_batch_done) on_batch_done(k, total, count);
  }
  return entries;
}

}  // namespace mirelund
