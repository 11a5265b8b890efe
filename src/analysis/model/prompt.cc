/*
 * Turns a batch of comments into the JSON body of a generate request and that body's digest.
 * batch_request drives the steps in order: comment block, prompt around it, body, then digest. The
 * digest covers the model name, the prompt wording and the options, so changing any of them
 * changes the key of every request.
 */
#include "analysis/model/prompt.h"

#include "analysis/model/journal.h"
#include "analysis/model/json_reader.h"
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

}  // namespace

std::string build_comment_block(const std::vector<CommentItem>& comments) {
  std::string block;
  for (const CommentItem& item : comments) {
    // The trimmed copy only decides whether to skip; the text sent below keeps its outer spaces,
    // which count toward the limit.
    if (trim(item.text).empty()) continue;
    if (!block.empty()) block += "\n\n";
    block += "[ID: ";
    block += text_form(item.id);
    block += "]\n";
    // Cuts by code points, not bytes, so an accented letter at the limit is not split into invalid
    // UTF-8.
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

std::string generate_request_body(const std::string& prompt, const std::string& model) {
  // With "stream" false the server answers with one JSON object instead of a series of fragments.
  const Json request = {
      {"model", model},
      {"prompt", prompt},
      {"stream", false},
      {"options", {{"temperature", 0.2}, {"top_p", 0.85}, {"num_predict", 2000}}}};
  return json_text(request);
}

BatchRequest batch_request(const std::vector<CommentItem>& comments, const std::string& model) {
  const std::string block = build_comment_block(comments);
  // Must be tested before build_prompt, whose fixed text would make even an empty batch's prompt
  // non-empty.
  if (block.empty()) return {};
  BatchRequest request;
  request.body = generate_request_body(build_prompt(block), model);
  request.digest = request_digest(request.body);
  return request;
}

}  // namespace mirelund
