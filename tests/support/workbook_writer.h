// Small .xlsx workbooks for tests, written with libxlsxwriter.
#pragma once

#include <xlsxwriter.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace mirelund::testing {

struct Sheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;  // "#n" writes the number n, "" leaves a cell empty
};

inline void write_workbook(const std::string& path, const std::vector<Sheet>& sheets) {
  lxw_workbook* wb = workbook_new(path.c_str());
  for (const auto& sheet : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.name.c_str());
    for (std::size_t r = 0; r < sheet.rows.size(); ++r)
      for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
        const std::string& v = sheet.rows[r][c];
        if (v.empty()) continue;
        if (v[0] == '#')
          worksheet_write_number(ws, r, c, std::stod(v.substr(1)), nullptr);
        else
          worksheet_write_string(ws, r, c, v.c_str(), nullptr);
      }
  }
  // Thrown rather than asserted, so that tests of any framework can use it.
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("could not write " + path);
}

}  // namespace mirelund::testing
