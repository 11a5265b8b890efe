// Reading one worksheet part into a table: the cells by row and column, the
// header names, and the shape of the table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/workbook/parts.h"
#include "analysis/workbook/workbook.h"

namespace mirelund::xlsx {

// What every sheet of a workbook reads its cells against.
struct SheetSources {
  std::shared_ptr<const SharedStrings> strings;
  std::vector<NumberKind> styles;
  bool date1904 = false;
};

// The sheet's table: every column when `wanted` is null, or else only the
// cells of the columns whose trimmed header name is in `wanted`.
SheetTable read_sheet_part(const Package& pkg, const SheetSources& src, const SheetEntry& sheet,
                           const std::vector<std::string>* wanted = nullptr);

// The header names of the sheet, as read_sheet_part names them, from its
// first row alone: the rest of the part is neither inflated nor parsed, and
// of the shared strings only as many as the headers need. Columns that have
// no header cell and hold data only further down are not named. Nothing
// when row 1 holds nothing but later rows do: every name then comes from
// the width of the whole sheet, which only a full reading knows.
std::optional<std::vector<std::string>> read_header_row_part(const Package& pkg,
                                                             const WorkbookInfo& info,
                                                             const SheetEntry& sheet);

// A column's letters from its 1-based number: 1 is "A", 28 is "AB".
std::string column_letters(std::uint32_t col);

}  // namespace mirelund::xlsx
