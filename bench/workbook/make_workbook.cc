// Writes the benchmark workbook: a header row and `rows` rows of five columns
// (text, whole, real, date, text on every third row and empty otherwise).
// "inline" writes in libxlsxwriter's constant-memory mode, which stores texts
// as inline strings; "shared" writes a shared strings table.
#include <xlsxwriter.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[2], "shared") != 0 && std::strcmp(argv[2], "inline") != 0)) {
    std::fprintf(stderr, "usage: %s <out.xlsx> shared|inline <rows>\n", argv[0]);
    return 2;
  }
  lxw_workbook_options options = {};
  options.constant_memory = std::strcmp(argv[2], "inline") == 0 ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(argv[1], &options);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Encuesta");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "yyyy-mm-dd hh:mm");
  const char* headers[] = {"Comentario", "ID", "Puntuación", "Fecha", "Nota"};
  for (int c = 0; c < 5; ++c) worksheet_write_string(ws, 0, c, headers[c], nullptr);
  const char* words[] = {"Muy buena atención del personal", "La espera fue demasiado larga",
                         "Habitación limpia y cómoda", "No me informaron del tratamiento",
                         "Excelente trato de enfermería"};
  long rows = std::atol(argv[3]);
  for (long r = 1; r <= rows; ++r) {
    std::string text = std::string(words[r % 5]) + " (" + std::to_string(r) + ")";
    worksheet_write_string(ws, r, 0, text.c_str(), nullptr);
    worksheet_write_number(ws, r, 1, static_cast<double>(100000 + r), nullptr);
    worksheet_write_number(ws, r, 2, (r % 201) / 10.0 - 10.0 + 0.05, nullptr);
    worksheet_write_number(ws, r, 3, 45000 + (r % 1000) + (r % 96) / 96.0, date);
    if (r % 3 == 0) worksheet_write_string(ws, r, 4, "ok", nullptr);
  }
  return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}
