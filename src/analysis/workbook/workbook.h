// Reading .xlsx workbooks into tables of cell values. Each worksheet part is
// streamed out of the zip into the XML parser; nothing holds a whole part.
#pragma once

#include <string>
#include <vector>

#include "analysis/text/cell_value.h"

namespace mirelund {

// One worksheet: header names from the first row (text form of each header
// cell) and the data rows below, each a list of cells by column, all rows
// as wide as the header.
struct SheetTable {
  std::vector<std::string> headers;
  std::vector<std::vector<CellValue>> rows;
};

struct NamedSheet {
  std::string name;
  SheetTable table;
};

// Every worksheet of the workbook at path, in workbook order (hidden sheets
// included; chart, dialog and macro sheets left out). Throws
// std::runtime_error with a message naming the file and the fault.
std::vector<NamedSheet> read_workbook(const std::string& path);

// The names of the worksheets, in workbook order, without reading any cell.
std::vector<std::string> list_sheet_names(const std::string& path);

// The worksheet named exactly `sheet_name`; throws when there is none.
SheetTable read_sheet(const std::string& path, const std::string& sheet_name);

// Replaces every header name by itself without leading and trailing white space.
void trim_headers(SheetTable& table);

}  // namespace mirelund
