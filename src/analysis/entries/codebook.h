// The codebook: every word of the scheme by which comments are classified,
// in one value. The prompt, the answer reader and its JSON schema, the
// records, the report sheets, the stand-in server and the test stubs read it
// from here; nothing else spells these words.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace mirelund {

// A key of the topic table and the label it leads to. Keys are compared
// with topics in their folded form (fold_for_matching) and must start a word.
struct TopicKey {
  std::string key;
  std::string label;
};

struct Codebook {
  // The topics the prompt suggests, in the prompt's order.
  std::vector<std::string> suggested_topics;
  // How many topics the model may give a comment.
  std::size_t max_topics = 2;
  // The sentiment labels, from positive to negative.
  std::string positive;
  std::string neutral;
  std::string negative;
  // The label of a row that got no answer.
  std::string no_response;
  int min_score = -10;
  int max_score = 10;
  // The member names of the answer: {"analisis": [{"id", "temas",
  // "sentimiento", "puntuacion"}]}.
  std::string answer_list;
  std::string id_member;
  std::string topics_member;
  std::string sentiment_member;
  std::string score_member;
  // The normaliser's table: the first key found wins, so the longer and more
  // specific keys stand before the shorter ones.
  std::vector<TopicKey> topic_keys;

  std::array<std::string, 3> sentiment_labels() const { return {positive, neutral, negative}; }
};

// Today's scheme: the Spanish hospital survey's ten suggested topics, three
// sentiment labels and a score from -10 to 10.
inline const Codebook& default_codebook() {
  static const Codebook codebook{
      .suggested_topics = {"Atención médica", "Personal", "Tiempo de espera", "Instalaciones",
                           "Comunicación", "Trato", "Citas", "Seguridad", "Limpieza", "Comida"},
      .max_topics = 2,
      .positive = "POSITIVO",
      .neutral = "NEUTRAL",
      .negative = "NEGATIVO",
      .no_response = "NO_RESPONSE",
      .min_score = -10,
      .max_score = 10,
      .answer_list = "analisis",
      .id_member = "id",
      .topics_member = "temas",
      .sentiment_member = "sentimiento",
      .score_member = "puntuacion",
      .topic_keys =
          {{"atencion medica", "Atención médica"}, {"atencion", "Atención médica"},
           {"calidad", "Atención médica"},         {"cuidado", "Atención médica"},
           {"personal", "Personal/Enfermería"},    {"enfermeria", "Personal/Enfermería"},
           {"enfermeras", "Personal/Enfermería"},  {"medicos", "Personal/Enfermería"},
           {"doctores", "Personal/Enfermería"},    {"tiempo de espera", "Tiempo de espera"},
           {"espera", "Tiempo de espera"},         {"demora", "Tiempo de espera"},
           {"rapidez", "Tiempo de espera"},        {"instalaciones", "Instalaciones"},
           {"limpieza", "Instalaciones"},          {"equipamiento", "Instalaciones"},
           {"infraestructura", "Instalaciones"},   {"comunicacion", "Comunicación"},
           {"informacion", "Comunicación"},        {"trato", "Trato/Amabilidad"},
           {"amabilidad", "Trato/Amabilidad"},     {"citas", "Citas/Programación"},
           {"programacion", "Citas/Programación"}, {"turnos", "Citas/Programación"},
           {"seguridad", "Seguridad del paciente"}},
  };
  return codebook;
}

}  // namespace mirelund
