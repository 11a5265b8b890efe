#include <array>
#include <string_view>
#include <utility>

#include "analysis/text/text.h"
#include "report/report.h"

namespace mirelund {
namespace {

// Keys are lower case without accents; the first key found wins, so the
// longer and more specific keys stand before the shorter ones.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kTopicTable{{
    {"atencion medica", "Atención médica"},  {"atencion", "Atención médica"},
    {"calidad", "Atención médica"},          {"cuidado", "Atención médica"},
    {"personal", "Personal/Enfermería"},     {"enfermeria", "Personal/Enfermería"},
    {"enfermeras", "Personal/Enfermería"},   {"medicos", "Personal/Enfermería"},
    {"doctores", "Personal/Enfermería"},     {"tiempo de espera", "Tiempo de espera"},
    {"espera", "Tiempo de espera"},          {"demora", "Tiempo de espera"},
    {"rapidez", "Tiempo de espera"},         {"instalaciones", "Instalaciones"},
    {"limpieza", "Instalaciones"},           {"equipamiento", "Instalaciones"},
    {"infraestructura", "Instalaciones"},    {"comunicacion", "Comunicación"},
    {"informacion", "Comunicación"},         {"trato", "Trato/Amabilidad"},
    {"amabilidad", "Trato/Amabilidad"},      {"citas", "Citas/Programación"},
    {"programacion", "Citas/Programación"},  {"turnos", "Citas/Programación"},
    {"seguridad", "Seguridad del paciente"},
}};

}  // namespace

std::string normalize_topic(const std::string& topic) {
  // Lower-casing first and trimming after matters for characters whose
  // lower-case form changes length; both count code points, not bytes.
  const std::string t = trim(to_lower(topic));
  // Keys are ASCII, so a byte search finds exactly the code-point matches:
  // a UTF-8 sequence never contains an ASCII byte.
  for (const auto& [key, label] : kTopicTable) {
    if (t.find(key) != std::string::npos) return std::string(label);
  }
  return title_case(t);
}

}  // namespace mirelund
