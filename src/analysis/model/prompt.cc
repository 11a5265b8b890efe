/*
 * Turns a batch of comments into the text that asks the model about them, the JSON body that
 * carries it, and the key its reply is filed under. batch_prompt chains build_comment_block and
 * build_prompt; generate_request_body wraps a prompt, and request_key digests a body. The block
 * and prompt_ids both drop items with blank text, and must keep agreeing on which.
 */
#include "analysis/model/prompt.h"

#include <fmt/format.h>

#include "analysis/entries/codebook.h"
#include "analysis/model/journal.h"
#include "analysis/model/json_reader.h"
#include "analysis/text/text.h"

namespace mirelund {

namespace {

// The prompt around the comment block, in the codebook's words.
std::string prompt_head(const Codebook& c) {
  std::string topics;
  for (const std::string& topic : c.suggested_topics)
    topics += (topics.empty() ? "" : ", ") + topic;
  return fmt::format(
      "Analiza estos comentarios de hospital en español. Para cada uno extrae:\n"
      "1. Máximo {} temas principales\n"
      "2. Sentimiento: {}, {} o {}\n"
      "3. Puntuación: {} (muy negativo) a +{} (muy positivo)\n"
      "\n"
      "TEMAS posibles: {}\n"
      "\n"
      "COMENTARIOS:\n",
      c.max_topics, c.positive, c.neutral, c.negative, c.min_score, c.max_score, topics);
}

std::string prompt_tail(const Codebook& c) {
  // Doubled braces are fmt's escape for a literal one. The 5 in the sample is fixed text, while
  // the score range in the head follows the codebook.
  return fmt::format(
      "\n"
      "\n"
      "Responde SOLO con JSON válido (sin markdown):\n"
      "{{\n"
      "  \"{}\": [\n"
      "    {{\"{}\": \"ID\", \"{}\": [\"tema1\", \"tema2\"], \"{}\": \"{}\", \"{}\": 5}}\n"
      "  ]\n"
      "}}",
      c.answer_list, c.id_member, c.topics_member, c.sentiment_member, c.positive, c.score_member);
}

constexpr std::size_t kMaxCommentChars = 500;

}  // namespace

std::string build_comment_block(const std::vector<CommentItem>& comments) {
  std::string block;
  for (const CommentItem& item : comments) {
    if (trim(item.text).empty()) continue;
    // Testing the block, not an index, keeps blank items at the start from leaving empty lines.
    if (!block.empty()) block += "\n\n";
    block += "[ID: ";
    block += text_form(item.id);
    block += "]\n";
    block += first_code_points(item.text, kMaxCommentChars);
  }
  return block;
}

std::string build_prompt(std::string_view comment_block) {
  // Built on the first call, then reused by later ones.
  static const std::string head = prompt_head(default_codebook());
  static const std::string tail = prompt_tail(default_codebook());
  std::string prompt;
  prompt.reserve(head.size() + comment_block.size() + tail.size());
  prompt += head;
  prompt += comment_block;
  prompt += tail;
  return prompt;
}

std::string generate_request_body(const std::string& prompt, const std::string& model) {
  // The options are part of the body, so changing one also changes the request's key.
  const Json request = {
      {"model", model},
      {"prompt", prompt},
      {"stream", false},
      {"options", {{"temperature", 0.2}, {"top_p", 0.85}, {"num_predict", 2000}}}};
  return json_text(request);
}

std::string batch_prompt(const std::vector<CommentItem>& comments) {
  const std::string block = build_comment_block(comments);
  return block.empty() ? std::string() : build_prompt(block);
}

std::vector<std::string> prompt_ids(const std::vector<CommentItem>& comments) {
  std::vector<std::string> ids;
  for (const CommentItem& item : comments)
    if (!trim(item.text).empty()) ids.push_back(text_form(item.id));
  return ids;
}

std::string request_key(std::string_view api, std::string_view body) {
  // The line feed after the API keeps "a" + "bc" apart from "ab" + "c".
  std::string keyed = "mirelund request 2\n";
  keyed += api;
  keyed += '\n';
  keyed += body;
  return request_digest(keyed);
}

}  // namespace mirelund
