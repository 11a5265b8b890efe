#include <gtest/gtest.h>

#include <string>

#include "report/report.h"

namespace mirelund {
namespace {

struct NormalizeCase {
  std::string topic;
  std::string label;
};

TEST(NormalizeTopic, MapsKeywordsAndTitleCasesTheRest) {
  const NormalizeCase cases[] = {
      // The ten topics the prompt offers.
      {"Atención médica", "Atención médica"},
      {"Personal", "Personal/Enfermería"},
      {"Tiempo de espera", "Tiempo de espera"},
      {"Instalaciones", "Instalaciones"},
      {"Comunicación", "Comunicación"},
      {"Trato", "Trato/Amabilidad"},
      {"Citas", "Citas/Programación"},
      {"Seguridad", "Seguridad del paciente"},
      {"Limpieza", "Instalaciones"},
      {"Comida", "Comida"},
      // Keys start a word; accents, case and white space do not count.
      {"ATENCION MEDICA", "Atención médica"},
      {"atención médica ", "Atención médica"},
      {"Programación", "Citas/Programación"},
      {"Enfermería", "Personal/Enfermería"},
      {"Información", "Comunicación"},
      {"Sala de espera", "Tiempo de espera"},
      {"(espera)", "Tiempo de espera"},
      {"Contratación", "Contratación"},
      {"Atencion al cliente", "Atención médica"},
      {"Atención al cliente", "Atención médica"},
      {"Medicos", "Personal/Enfermería"},
      {"Médicos", "Personal/Enfermería"},
      {"Desesperación", "Desesperación"},
      {"Contrato", "Contrato"},
      {"Personalizado", "Personal/Enfermería"},
      {"Calidad de la comida", "Atención médica"},
      {"Servicio de urgencias", "Servicio De Urgencias"},
      {"atención 24h", "Atención médica"},
      {"post-operatorio", "Post-Operatorio"},
      {"TRATO", "Trato/Amabilidad"},
      {"  COMIDA  ", "Comida"},
      {"", ""},
      {" \t\u00a0\n", ""},
      // Labels map to themselves (those that are prompt topics too are
      // above).
      {"Personal/Enfermería", "Personal/Enfermería"},
      {"Trato/Amabilidad", "Trato/Amabilidad"},
      {"Citas/Programación", "Citas/Programación"},
      {"Seguridad del paciente", "Seguridad del paciente"},
      {"Atención Médica", "Atención médica"},
      // A combining accent is uncased and ends a word.
      {"me\u0301dica", "Me\u0301Dica"},
      // Rows further down the table, each reached only through its own key.
      {"enfermeras", "Personal/Enfermería"},
      {"Doctores", "Personal/Enfermería"},
      {"demora", "Tiempo de espera"},
      {"rapidez", "Tiempo de espera"},
      {"equipamiento", "Instalaciones"},
      {"infraestructura", "Instalaciones"},
      {"informacion", "Comunicación"},
      {"amabilidad", "Trato/Amabilidad"},
      {"programacion", "Citas/Programación"},
      {"turnos", "Citas/Programación"},
      {"cuidado", "Atención médica"},
  };
  for (const NormalizeCase& c : cases) {
    EXPECT_EQ(normalize_topic(c.topic), c.label) << "topic: \"" << c.topic << "\"";
  }
}

}  // namespace
}  // namespace mirelund
