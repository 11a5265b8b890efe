// Writes the benchmark workbooks.
//
// "shared" and "inline": a header row and `rows` rows of five columns (text,
// whole, real, date, text on every third row and empty otherwise); "inline"
// writes in libxlsxwriter's constant-memory mode, which stores texts as
// inline strings, "shared" writes a shared strings table.
//
// "wide": a survey platform's export, 200 columns: "Response ID" and
// "Comments" (one on every row) among metadata (dates, a service name, a
// language code), 1-5 and 0-10 scale items, yes/no answers and a few free
// texts; about one answer in six is left empty. Inline strings, as such exports are streamed.
#include <xlsxwriter.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* kWords[] = {"Muy buena atención del personal", "La espera fue demasiado larga",
                        "Habitación limpia y cómoda", "No me informaron del tratamiento",
                        "Excelente trato de enfermería"};

int narrow(lxw_workbook* wb, long rows) {
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Encuesta");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "yyyy-mm-dd hh:mm");
  const char* headers[] = {"Comentario", "ID", "Puntuación", "Fecha", "Nota"};
  for (int c = 0; c < 5; ++c) worksheet_write_string(ws, 0, c, headers[c], nullptr);
  for (long r = 1; r <= rows; ++r) {
    std::string text = std::string(kWords[r % 5]) + " (" + std::to_string(r) + ")";
    worksheet_write_string(ws, r, 0, text.c_str(), nullptr);
    worksheet_write_number(ws, r, 1, static_cast<double>(100000 + r), nullptr);
    worksheet_write_number(ws, r, 2, (r % 201) / 10.0 - 10.0 + 0.05, nullptr);
    worksheet_write_number(ws, r, 3, 45000 + (r % 1000) + (r % 96) / 96.0, date);
    if (r % 3 == 0) worksheet_write_string(ws, r, 4, "ok", nullptr);
  }
  return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}

int wide(lxw_workbook* wb, long rows) {
  constexpr int kColumns = 200;
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Respuestas");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd/mm/yyyy hh:mm");
  // Column kinds: 0 id, 1 comment, 2-3 dates, 4 service, 5 language,
  // then repeating scale 1-5, scale 0-10, yes/no, free text.
  for (int c = 0; c < kColumns; ++c) {
    std::string name = c == 0   ? "Response ID"
                       : c == 1 ? "Comments"
                       : c == 2 ? "Fecha inicio"
                       : c == 3 ? "Fecha fin"
                       : c == 4 ? "Servicio"
                       : c == 5 ? "Idioma"
                                : "P" + std::to_string(c - 5) + ". Pregunta " + std::to_string(c);
    worksheet_write_string(ws, 0, c, name.c_str(), nullptr);
  }
  const char* services[] = {"Urgencias", "Hospitalización", "Consultas externas", "Cirugía"};
  for (long r = 1; r <= rows; ++r) {
    worksheet_write_number(ws, r, 0, static_cast<double>(500000 + r), nullptr);
    std::string text = std::string(kWords[r % 5]) + ", respuesta " + std::to_string(r);
    worksheet_write_string(ws, r, 1, text.c_str(), nullptr);
    double when = 45000 + (r % 365) + (r % 96) / 96.0;
    worksheet_write_number(ws, r, 2, when, date);
    worksheet_write_number(ws, r, 3, when + 0.01, date);
    worksheet_write_string(ws, r, 4, services[r % 4], nullptr);
    worksheet_write_string(ws, r, 5, r % 10 ? "es" : "ca", nullptr);
    for (int c = 6; c < kColumns; ++c) {
      long h = (r * 31 + c * 17) % 97;
      if (h % 6 == 0) continue;  // unanswered
      switch (c % 4) {
        case 0:
          worksheet_write_number(ws, r, c, 1 + h % 5, nullptr);
          break;
        case 1:
          worksheet_write_number(ws, r, c, h % 11, nullptr);
          break;
        case 2:
          worksheet_write_string(ws, r, c, h % 2 ? "Sí" : "No", nullptr);
          break;
        default:
          if (c % 20 == 3)
            worksheet_write_string(ws, r, c, kWords[h % 5], nullptr);
          else
            worksheet_write_number(ws, r, c, (h % 50) / 10.0, nullptr);
      }
    }
  }
  return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool ok_mode =
      argc == 4 && (std::strcmp(argv[2], "shared") == 0 || std::strcmp(argv[2], "inline") == 0 ||
                    std::strcmp(argv[2], "wide") == 0);
  if (!ok_mode) {
    std::fprintf(stderr, "usage: %s <out.xlsx> shared|inline|wide <rows>\n", argv[0]);
    return 2;
  }
  lxw_workbook_options options = {};
  options.constant_memory = std::strcmp(argv[2], "shared") != 0 ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(argv[1], &options);
  long rows = std::atol(argv[3]);
  return std::strcmp(argv[2], "wide") == 0 ? wide(wb, rows) : narrow(wb, rows);
}
