// make-survey OUT.xlsx [ROWS]: writes a survey export as a hospital's
// system gives it, to look at and print the report of a realistic run:
// 1,200 rows by default, eleven services whose names come in several
// spellings (case, accents, surrounding spaces), comments from a few words
// to a letter of several thousand characters, some rows without a comment.
// The same file every time (a fixed seed), so that page counts compare.
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Each service with the spellings an export mixes; the first is the usual one.
const std::vector<std::vector<const char*>> kServices = {
    {"Urgencias", "URGENCIAS", "urgencias "},
    {"Cardiología", "CARDIOLOGIA", "Cardiologia"},
    {"Traumatología", "TRAUMATOLOGÍA"},
    {"Pediatría", "Pediatria"},
    {"Oncología", " Oncología"},
    {"Medicina Interna", "MEDICINA INTERNA"},
    {"Cirugía General", "Cirugia general"},
    {"Ginecología y Obstetricia"},
    {"Neurología", "NEUROLOGÍA"},
    {"Consultas Externas", "consultas externas"},
    {"Hospital de Día"},
};

const char* kPraise[] = {
    "La enfermera fue muy amable y atenta durante toda la noche, gracias por todo.",
    "Excelente trato del personal, el médico me explicó el tratamiento con paciencia.",
    "Habitación limpia y cómoda, la comida mejor de lo que esperaba.",
    "Me atendieron rápido y con mucho cariño, lo recomiendo.",
    "El equipo de cirugía fue perfecto, muy profesional.",
};
const char* kComplaints[] = {
    "Esperé más de cinco horas en la sala sin que nadie me informara de nada.",
    "La comida llegaba fría y el baño estaba sucio, una vergüenza.",
    "Me cancelaron la cita dos veces sin avisar, fatal organización.",
    "Un celador fue grosero con mi madre, trato inaceptable.",
    "No hay aparcamiento y la sala de espera es un desastre, horrible.",
    "La demora para los resultados fue terrible y nadie explicaba nada.",
};
const char* kNeutral[] = {
    "Correcto, sin más.",
    "Normal.",
    "Todo dentro de lo esperado en consulta.",
    "La habitación era doble.",
};

// A long letter: a complaint told at length, as some patients write.
std::string letter(std::mt19937& random) {
  std::string text =
      "Estimados señores: les escribo para contarles con detalle lo que vivimos en la última "
      "estancia de mi padre. ";
  while (text.size() < 3871) {
    text += kComplaints[random() % 6];
    text += " ";
    text += kPraise[random() % 5];
    text += " ";
  }
  return text.substr(0, 3871);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make-survey OUT.xlsx [ROWS]\n");
    return 2;
  }
  const int rows = argc > 2 ? std::atoi(argv[2]) : 1200;
  std::mt19937 random(20260104);
  lxw_workbook* workbook = workbook_new(argv[1]);
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Respuestas");
  const char* headers[] = {"Response ID", "Fecha", "Servicio", "Comments"};
  for (int c = 0; c < 4; ++c) worksheet_write_string(sheet, 0, c, headers[c], nullptr);
  for (int i = 1; i <= rows; ++i) {
    worksheet_write_number(sheet, i, 0, 24000 + i, nullptr);
    const std::string date =
        "2026-" + std::to_string(1 + i % 12) + "-" + std::to_string(1 + i % 28);
    worksheet_write_string(sheet, i, 1, date.c_str(), nullptr);
    // Larger services first: Urgencias gets about a quarter of the rows.
    const std::size_t service = std::min<std::size_t>(random() % 16, 10 + random() % 2) % 11;
    const auto& spellings = kServices[service];
    // Most rows use the usual spelling; one in six another.
    const char* spelling =
        random() % 6 == 0 ? spellings[random() % spellings.size()] : spellings[0];
    worksheet_write_string(sheet, i, 2, spelling, nullptr);
    const unsigned kind = random() % 20;
    std::string comment;
    if (kind == 0) {
      continue;  // no comment
    } else if (i == 600) {
      comment = letter(random);
    } else if (i % 97 == 0) {
      // A few long complaints, each beyond what the model is sent.
      for (int k = 0; k < 8; ++k) comment += std::string(kComplaints[(i + k) % 6]) + " ";
    } else if (kind < 8) {
      comment = kPraise[random() % 5];
    } else if (kind < 16) {
      comment = kComplaints[random() % 6];
      // Some complaints come with a word of praise: a topic praised and blamed.
      if (kind % 3 == 0) comment += std::string(" Eso sí, ") + kPraise[random() % 5];
    } else {
      comment = kNeutral[random() % 4];
    }
    worksheet_write_string(sheet, i, 3, comment.c_str(), nullptr);
  }
  return workbook_close(workbook) == LXW_NO_ERROR ? 0 : 1;
}
