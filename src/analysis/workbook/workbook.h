// Reading .xlsx workbooks into tables of cell values. Each worksheet part is
// streamed out of the zip into the XML parser; nothing holds a whole part.
//
// Every read below blocks the calling thread until it is done, and parses
// there. A part the archive declares at 1 MiB or more is inflated ahead on a
// second thread, which the read starts and joins itself before it returns or
// throws, so no thread outlives a call. read_header_row inflates its sheet on
// the calling thread; on a machine with one core every read stays on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "analysis/text/cell_value.h"

namespace mirelund {

namespace xlsx {
struct TableBuilder;
}

// The data rows of a worksheet, stored compactly: one 16-byte record per
// cell that holds something, texts in one buffer per table (shared strings
// stay in the workbook's one pool), nothing at all for blank rows and empty
// cells. rows[r][c] makes the cell's CellValue on access; every row reads as
// wide as the table, missing where nothing is stored.
class SheetRows {
 public:
  class Row;
  template <typename Owner, typename Item>
  class Iterator;

  SheetRows() = default;
  // For callers that build a table by hand.
  SheetRows(const std::vector<std::vector<CellValue>>& rows);  // NOLINT: implicit on purpose
  void push_back(const std::vector<CellValue>& row);

  std::size_t size() const { return row_begin_.empty() ? 0 : row_begin_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::size_t width() const { return width_; }
  Row operator[](std::size_t r) const;
  Iterator<SheetRows, Row> begin() const;
  Iterator<SheetRows, Row> end() const;

  // The cell at row r, column c (both 0-based).
  CellValue at(std::size_t r, std::size_t c) const;

  // Bytes held: cell records, the row index and the texts (the shared
  // string pool counted whole, though other tables may share it).
  std::size_t memory_bytes() const;

 private:
  friend struct xlsx::TableBuilder;
  enum class Kind : std::uint8_t {
    whole,
    big_whole,
    real,
    text,
    shared,
    boolean,
    date_time,
    time_of_day,
    duration
  };
  struct Cell {
    std::uint64_t bits;    // the value, or the text's offset
    std::uint32_t length;  // the text's length in bytes
    std::uint16_t column;  // 0-based
    Kind kind;
  };
  static Cell make_cell(std::size_t column, const CellValue& value, std::string& text);
  const Cell* find(std::size_t r, std::size_t c) const;
  CellValue value(const Cell& cell) const;

  std::size_t width_ = 0;
  std::vector<Cell> cells_;  // by row, then by column
  std::vector<std::uint32_t>
      row_begin_;     // cells_ index of each row's first cell; one more at the end
  std::string text_;  // texts and big whole numbers
  std::shared_ptr<const std::string> pool_;  // the shared strings, for Kind::shared
};

template <typename Owner, typename Item>
class SheetRows::Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Item;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Item;
  Iterator(const Owner* owner, std::size_t i) : owner_(owner), i_(i) {}
  Item operator*() const { return (*owner_)[i_]; }
  Iterator& operator++() {
    ++i_;
    return *this;
  }
  bool operator==(const Iterator& o) const { return i_ == o.i_; }

 private:
  const Owner* owner_;
  std::size_t i_;
};

// One row of a SheetRows: indexable by column like a vector of cells.
class SheetRows::Row {
 public:
  Row(const SheetRows* rows, std::size_t r) : rows_(rows), r_(r) {}
  std::size_t size() const { return rows_->width_; }
  bool empty() const { return size() == 0; }
  CellValue operator[](std::size_t c) const { return rows_->at(r_, c); }
  Iterator<Row, CellValue> begin() const { return {this, 0}; }
  Iterator<Row, CellValue> end() const { return {this, size()}; }
  operator std::vector<CellValue>() const;  // NOLINT: converts like the vector it stands for

 private:
  const SheetRows* rows_;
  std::size_t r_;
};

inline SheetRows::Row SheetRows::operator[](std::size_t r) const { return Row(this, r); }
inline SheetRows::Iterator<SheetRows, SheetRows::Row> SheetRows::begin() const { return {this, 0}; }
inline SheetRows::Iterator<SheetRows, SheetRows::Row> SheetRows::end() const {
  return {this, size()};
}

// One worksheet: header names from the first row (text form of each header
// cell) and the data rows below, each a list of cells by column, all rows
// as wide as the header.
struct SheetTable {
  std::vector<std::string> headers;
  SheetRows rows;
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
// Throws std::runtime_error "Cannot read workbook '{path}': {fault}" when
// the file is missing or unreadable, is no .xlsx package, or its workbook
// part is damaged; a sheet's own damage is not met.
std::vector<std::string> list_sheet_names(const std::string& path);

// The header names of the worksheet named exactly `sheet_name`, as read_sheet
// names them, reading only the sheet's first row: damage further down is not
// met, and a column whose header cell is empty and that holds data only below
// is not named. Throws as read_sheet does.
std::vector<std::string> read_header_row(const std::string& path, const std::string& sheet_name);

// The worksheet named exactly `sheet_name`; throws when there is none.
SheetTable read_sheet(const std::string& path, const std::string& sheet_name);

// The worksheet named exactly `sheet_name`, keeping the cells of only some
// columns: those whose header name, without leading and trailing white
// space, equals one of `wanted_trimmed_headers`. The headers are complete
// and named exactly as read_sheet names them, and the table has as many
// rows, as wide; the cells of every other column read as missing, and are
// parsed and dropped without being stored (nor checked: a malformed value
// there does not refuse the file). A wanted name that no header has keeps
// nothing. Throws as read_sheet does.
SheetTable read_sheet_columns(const std::string& path, const std::string& sheet_name,
                              const std::vector<std::string>& wanted_trimmed_headers);

// Replaces every header name by itself without leading and trailing white space.
void trim_headers(SheetTable& table);

}  // namespace mirelund
