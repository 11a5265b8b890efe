// Filling a SheetRows while a sheet is parsed: cells arrive in sheet order
// (a fast path) or, from odd producers, in any order (sorted at the end).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "analysis/workbook/parts.h"
#include "analysis/workbook/workbook.h"

namespace mirelund::xlsx {

struct TableBuilder {
  // Shared strings are referenced in `pool`'s buffer when it is given, or
  // else copied into the table, each one once, so that the table does not
  // keep the whole pool alive for a few columns.
  TableBuilder(SheetRows& rows, const SharedStrings& strings,
               std::shared_ptr<const SharedStrings> pool);

  // Room for this many cells and text bytes; hints, never touched unused.
  void reserve(std::size_t cells, std::size_t text_bytes);

  // A data cell at a sheet row (2 and up) and column (1-based). A later cell
  // at the same place replaces an earlier one.
  void add_value(std::uint32_t row, std::uint32_t col, const CellValue& value);
  void add_text(std::uint32_t row, std::uint32_t col, std::string_view text);
  void add_shared(std::uint32_t row, std::uint32_t col, std::size_t index);

  // Shapes the rows: data rows 2 to last_row, `width` columns; when `keep`
  // is given, only the columns it marks (0-based) keep their cells.
  void finish(std::uint32_t last_row, std::uint32_t width, const std::vector<bool>* keep);

 private:
  void add(std::uint32_t row, SheetRows::Cell cell);

  SheetRows& rows_;
  const SharedStrings& strings_;
  std::vector<std::uint64_t> copied_;  // 1 + offset in the table of each copied shared string
  std::uint32_t current_row_ = 1;
  std::uint32_t last_col_ = 0;
  bool in_order_ = true;
  std::vector<std::uint32_t> cell_rows_;  // the sheet row of each cell, once out of order
};

}  // namespace mirelund::xlsx
