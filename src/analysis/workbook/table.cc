/*
 * Stores a sheet's data rows as one flat list of cell records plus an index of where each row
 * starts, and turns a record back into a CellValue on access. Rows come in two ways: push_back
 * appends whole rows, while TableBuilder appends single cells into the same vectors during
 * parsing. Lookup relies on the cells of a row being sorted by column without duplicates, which
 * parsed input may not deliver. A TableBuilder therefore has to be ended with finish, which sets
 * the width, completes the row index and, where needed, sorts, removes duplicates and filters
 * columns.
 */
#include "analysis/workbook/table.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <utility>

namespace mirelund {

SheetRows::SheetRows(const std::vector<std::vector<CellValue>>& rows) {
  for (const auto& row : rows) push_back(row);
}

void SheetRows::push_back(const std::vector<CellValue>& row) {
  // The index has one entry more than there are rows, so the first row needs a leading 0: rows of
  // 2 and 0 cells give 0, 2, 2.
  if (row_begin_.empty()) row_begin_.push_back(0);
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (!row[c].is_missing()) cells_.push_back(make_cell(c, row[c], text_));
  }
  row_begin_.push_back(static_cast<std::uint32_t>(cells_.size()));
  // Earlier, shorter rows need no padding when the width grows: a cell without a record reads as
  // missing.
  width_ = std::max(width_, row.size());
}

// Numbers and times keep their bit pattern in bits; texts and big whole numbers are appended to
// the buffer and keep offset and length. The record starts as whole 0 and a missing value would
// leave it so, which is why callers filter missing values first. The column has to fit in 16 bits.
SheetRows::Cell SheetRows::make_cell(std::size_t column, const CellValue& value,
                                     std::string& text) {
  Cell cell{0, 0, static_cast<std::uint16_t>(column), Kind::whole};
  auto store_text = [&](const std::string& s, Kind kind) {
    cell.bits = text.size();
    cell.length = static_cast<std::uint32_t>(s.size());
    cell.kind = kind;
    text += s;
  };
  struct Visitor {
    Cell& cell;
    decltype(store_text)& store;
    void operator()(const Missing&) const {}
    void operator()(std::int64_t v) const { cell.bits = std::bit_cast<std::uint64_t>(v); }
    void operator()(const BigWhole& v) const { store(v.digits, Kind::big_whole); }
    void operator()(double v) const {
      cell.bits = std::bit_cast<std::uint64_t>(v);
      cell.kind = Kind::real;
    }
    void operator()(const std::string& v) const { store(v, Kind::text); }
    void operator()(bool v) const {
      cell.bits = v;
      cell.kind = Kind::boolean;
    }
    void operator()(DateTime v) const {
      cell.bits = std::bit_cast<std::uint64_t>(v.micros);
      cell.kind = Kind::date_time;
    }
    void operator()(TimeOfDay v) const {
      cell.bits = std::bit_cast<std::uint64_t>(v.micros);
      cell.kind = Kind::time_of_day;
    }
    void operator()(Duration v) const {
      cell.bits = std::bit_cast<std::uint64_t>(v.micros);
      cell.kind = Kind::duration;
    }
  };
  std::visit(Visitor{cell, store_text}, value.data());
  return cell;
}

// Null means a row past the end or a column without a record. The result points into cells_, so
// adding cells can invalidate it.
const SheetRows::Cell* SheetRows::find(std::size_t r, std::size_t c) const {
  if (r + 1 >= row_begin_.size()) return nullptr;
  const Cell* first = cells_.data() + row_begin_[r];
  const Cell* last = cells_.data() + row_begin_[r + 1];
  // A full row is looked up directly; others by their sorted columns.
  if (static_cast<std::size_t>(last - first) == width_) return c < width_ ? first + c : nullptr;
  const Cell* it = std::lower_bound(
      first, last, c, [](const Cell& cell, std::size_t col) { return cell.column < col; });
  return it != last && it->column == c ? it : nullptr;
}

CellValue SheetRows::value(const Cell& cell) const {
  // Reverses the bit_cast of make_cell, so negative values come back exactly; only the whole, date
  // and time kinds use it.
  auto i = std::bit_cast<std::int64_t>(cell.bits);
  switch (cell.kind) {
    case Kind::whole:
      return CellValue::whole(i);
    case Kind::big_whole:
      return CellValue::big_whole(text_.substr(cell.bits, cell.length));
    case Kind::real:
      return CellValue::real(std::bit_cast<double>(cell.bits));
    case Kind::text:
      return CellValue::text(text_.substr(cell.bits, cell.length));
    case Kind::shared:
      return CellValue::text(pool_->substr(cell.bits, cell.length));
    case Kind::boolean:
      return CellValue::boolean(cell.bits != 0);
    case Kind::date_time:
      return CellValue::date_time(DateTime{i});
    case Kind::time_of_day:
      return CellValue::time_of_day(TimeOfDay{i});
    case Kind::duration:
      return CellValue::duration(Duration{i});
  }
  return CellValue();
}

CellValue SheetRows::at(std::size_t r, std::size_t c) const {
  const Cell* cell = find(r, c);
  return cell ? value(*cell) : CellValue();
}

std::size_t SheetRows::memory_bytes() const {
  return sizeof(*this) + cells_.size() * sizeof(Cell) + row_begin_.size() * sizeof(std::uint32_t) +
         text_.size() + (pool_ ? pool_->size() : 0);
}

SheetRows::Row::operator std::vector<CellValue>() const {
  std::vector<CellValue> out;
  out.reserve(size());
  for (std::size_t c = 0; c < size(); ++c) out.push_back((*this)[c]);
  return out;
}

namespace xlsx {

TableBuilder::TableBuilder(SheetRows& rows, const SharedStrings& strings,
                           std::shared_ptr<const SharedStrings> pool)
    : rows_(rows), strings_(strings) {
  if (pool) {
    // This pointer shares ownership of the whole SharedStrings but points at its text buffer,
    // keeping the texts alive as long as the table. add_shared measures offsets from strings.pool,
    // so both arguments must refer to the same strings.
    rows_.pool_ = std::shared_ptr<const std::string>(pool, &pool->pool);
  } else {
    copied_.assign(strings.size(), 0);
  }
}

void TableBuilder::reserve(std::size_t cells, std::size_t text_bytes) {
  rows_.cells_.reserve(cells);
  rows_.text_.reserve(text_bytes);
}

void TableBuilder::add_value(std::uint32_t row, std::uint32_t col, const CellValue& value) {
  if (value.is_missing()) return;
  add(row, SheetRows::make_cell(col - 1, value, rows_.text_));
}

void TableBuilder::add_text(std::uint32_t row, std::uint32_t col, std::string_view text) {
  SheetRows::Cell cell{rows_.text_.size(), static_cast<std::uint32_t>(text.size()),
                       static_cast<std::uint16_t>(col - 1), SheetRows::Kind::text};
  rows_.text_ += text;
  add(row, cell);
}

void TableBuilder::add_shared(std::uint32_t row, std::uint32_t col, std::size_t index) {
  std::string_view s = strings_.at(index);
  SheetRows::Cell cell{0, static_cast<std::uint32_t>(s.size()), static_cast<std::uint16_t>(col - 1),
                       SheetRows::Kind::shared};
  if (rows_.pool_) {
    cell.bits = static_cast<std::uint64_t>(s.data() - strings_.pool.data());
  } else {
    cell.kind = SheetRows::Kind::text;
    // Offset 0 is a valid place, so offset plus 1 is stored and 0 means not copied yet. With 10
    // bytes in text_, the first use stores 11 and gives the cell offset 10; later uses of that
    // index point to the same bytes.
    if (copied_[index] == 0) {
      copied_[index] = rows_.text_.size() + 1;
      rows_.text_ += s;
    }
    cell.bits = copied_[index] - 1;
  }
  add(row, cell);
}

// Appends a record and keeps the row index current while cells arrive in order. Three cells in
// sheet row 2 and then one in row 5 make the index 0, 3, 3, 3: rows 3 and 4 are empty, and row 5
// starts at cell 3.
void TableBuilder::add(std::uint32_t row, SheetRows::Cell cell) {
  auto& begin = rows_.row_begin_;
  std::uint32_t col = cell.column + 1u;
  // Both comparisons are strict, so a second cell at the same place also leaves the fast path and
  // is resolved in finish.
  if (in_order_ && (row > current_row_ || (row == current_row_ && col > last_col_))) {
    // Data row k starts at begin[k]; rows without cells start where the next one does.
    while (begin.size() < row - 1) begin.push_back(static_cast<std::uint32_t>(rows_.cells_.size()));
    current_row_ = row;
    last_col_ = col;
    rows_.cells_.push_back(cell);
    return;
  }
  // At the first cell out of order, the rows known so far only through the index are written out
  // per cell. Data row k is sheet row k + 2. From here on the index is stale until finish rebuilds
  // it.
  if (in_order_) {
    in_order_ = false;
    cell_rows_.resize(rows_.cells_.size());
    for (std::size_t k = 0; k < begin.size(); ++k) {
      std::size_t end = k + 1 < begin.size() ? begin[k + 1] : rows_.cells_.size();
      std::fill(cell_rows_.begin() + begin[k], cell_rows_.begin() + end, k + 2);
    }
  }
  cell_rows_.push_back(row);
  rows_.cells_.push_back(cell);
}

void TableBuilder::finish(std::uint32_t last_row, std::uint32_t width,
                          const std::vector<bool>* keep) {
  // Must exceed every stored column: find takes a row with width_ cells as having one in each
  // column.
  rows_.width_ = width;
  std::size_t data_rows = last_row >= 2 ? last_row - 1 : 0;
  auto& cells = rows_.cells_;
  auto& begin = rows_.row_begin_;
  auto kept_column = [&](const SheetRows::Cell& c) { return (*keep)[c.column]; };
  // When no stored cell would be dropped, the filter is void and the fast path below can still be
  // used.
  if (keep && in_order_ && std::all_of(cells.begin(), cells.end(), kept_column)) keep = nullptr;
  if (in_order_ && !keep) {
    while (begin.size() < data_rows + 1) begin.push_back(static_cast<std::uint32_t>(cells.size()));
    return;
  }
  // Out of order, or some columns to drop: one pass over the cells in row
  // and column order, the last of two cells at one place winning.
  if (in_order_) {
    cell_rows_.assign(cells.size(), 0);
    for (std::size_t k = 0; k < begin.size(); ++k) {
      std::size_t end = k + 1 < begin.size() ? begin[k + 1] : cells.size();
      std::fill(cell_rows_.begin() + begin[k], cell_rows_.begin() + end, k + 2);
    }
  }
  std::vector<std::uint32_t> order(cells.size());
  std::iota(order.begin(), order.end(), 0u);
  if (!in_order_) {
    // Stability keeps cells at one place in order of arrival. Cells arriving as B2, A2, B2 sort to
    // indexes 1, 0, 2; the loop below skips 0 because 2 has the same place.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return std::pair(cell_rows_[a], cells[a].column) < std::pair(cell_rows_[b], cells[b].column);
    });
  }
  std::vector<SheetRows::Cell> kept;
  std::vector<std::uint32_t> kept_begin;
  kept_begin.reserve(data_rows + 1);
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::uint32_t a = order[i];
    if (i + 1 < order.size() && cell_rows_[order[i + 1]] == cell_rows_[a] &&
        cells[order[i + 1]].column == cells[a].column)
      continue;
    if (keep && !(*keep)[cells[a].column]) continue;
    // Runs only for kept cells, so rows whose cells were all dropped get their start from the next
    // kept cell or from the loop after this one.
    while (kept_begin.size() < cell_rows_[a] - 1)
      kept_begin.push_back(static_cast<std::uint32_t>(kept.size()));
    kept.push_back(cells[a]);
  }
  while (kept_begin.size() < data_rows + 1)
    kept_begin.push_back(static_cast<std::uint32_t>(kept.size()));
  cells = std::move(kept);
  begin = std::move(kept_begin);
  cell_rows_ = {};
}

}  // namespace xlsx
}  // namespace mirelund
