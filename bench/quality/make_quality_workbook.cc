// make_quality_workbook COMMENTS.tsv OUT.xlsx: the labelled comments as the
// workbook Mirelund reads, one sheet "Encuesta" with the columns "Response
// ID" (a number), "Comments", "Sentimiento (manual)" and "Temas (manual)".

#include <xlsxwriter.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_quality_workbook COMMENTS.tsv OUT.xlsx\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  lxw_workbook* workbook = workbook_new(argv[2]);
  lxw_worksheet* sheet = workbook ? workbook_add_worksheet(workbook, "Encuesta") : nullptr;
  if (sheet == nullptr) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  const char* headers[] = {"Response ID", "Comments", "Sentimiento (manual)", "Temas (manual)"};
  for (lxw_col_t c = 0; c < 4; ++c) worksheet_write_string(sheet, 0, c, headers[c], nullptr);
  std::string line;
  std::getline(in, line);  // the file's own header
  lxw_row_t row = 1;
  for (; std::getline(in, line); ++row) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    fields.resize(4);
    worksheet_write_number(sheet, row, 0, std::stod(fields[0]), nullptr);
    for (lxw_col_t c = 1; c < 4; ++c)
      if (!fields[c].empty()) worksheet_write_string(sheet, row, c, fields[c].c_str(), nullptr);
  }
  if (workbook_close(workbook) != LXW_NO_ERROR) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  std::cout << (row - 1) << " comments written to " << argv[2] << "\n";
}
