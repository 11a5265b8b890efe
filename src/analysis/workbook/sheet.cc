#include "analysis/workbook/sheet.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "analysis/text/text.h"
#include "analysis/workbook/cell_decode.h"
#include "analysis/workbook/table.h"

namespace mirelund::xlsx {
namespace {

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxColumns = 16'384;
// Padding a sparse sheet to its bounding rectangle must not let a tiny file
// claim gigabytes: the rectangle may hold at most this many cells.
constexpr std::uint64_t kMaxTableCells = std::uint64_t{1} << 26;

}  // namespace

std::string column_letters(std::uint32_t col) {
  std::string s;
  while (col > 0) {
    s.insert(s.begin(), static_cast<char>('A' + (col - 1) % 26));
    col = (col - 1) / 26;
  }
  return s;
}

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class CellType : std::uint8_t {
  number,
  shared,
  inline_str,
  formula_str,
  boolean,
  error,
  date
};

std::vector<std::string> make_headers(const std::vector<CellValue>& first_row, std::uint32_t width);

// Which columns a projected read stores. Until the first cell below the
// header row, every cell is kept; from then on only the wanted columns, and
// those right of the header row's last cell, since their "Column X" names
// are only settled by the table's final width. A header cell met after that
// point may rename columns already dropped: the sheet is then read again
// keeping everything, and the unwanted columns dropped at the end.
struct Projection {
  std::unordered_set<std::string> wanted;
  bool late_header = false;  // saw a header cell after data cells
  bool keep_all = false;     // the second reading of such a sheet
  bool resolved = false;
  std::uint32_t resolved_width = 0;
  std::vector<bool> mask;

  std::vector<bool> columns(const std::vector<std::string>& headers) const {
    std::vector<bool> keep(headers.size());
    for (std::size_t c = 0; c < headers.size(); ++c) keep[c] = wanted.count(trim(headers[c])) > 0;
    return keep;
  }

  bool keeps(std::uint32_t row, std::uint32_t col, const std::vector<CellValue>& header_cells) {
    if (keep_all) return true;
    if (row == 1) {
      late_header = late_header || resolved;
      return true;
    }
    if (!resolved) {
      resolved_width = static_cast<std::uint32_t>(header_cells.size());
      mask = columns(make_headers(header_cells, resolved_width));
      resolved = true;
    }
    return col > resolved_width || mask[col - 1];
  }
};

struct SheetHandler {
  const SharedStrings* strings = nullptr;
  const std::vector<NumberKind>* styles = nullptr;
  bool date1904 = false;

  TableBuilder* table = nullptr;
  Projection* projection = nullptr;  // null when every column is kept
  // Reading the header row alone: the parse ends where the next row begins,
  // and shared-string headers are looked up afterwards (pending_shared),
  // in only as much of the shared strings as they need.
  bool header_only = false;
  // A later row began: header_only ends the parse there. The whole read then
  // ignores a second row 1, when the first held cells, so that both name the
  // same headers; a row 1 first met after later rows is read (the header
  // row's reader finds none and reads the whole sheet).
  bool past_first_row = false;
  bool row1_had_cells = false;                                        // before a later row began
  std::vector<std::pair<std::uint32_t, std::size_t>> pending_shared;  // column, index
  std::uint64_t part_bytes = 0;         // the part's declared inflated size, 0 if unknown
  std::vector<CellValue> header_cells;  // row 1, by column
  std::uint32_t last_row = 0;           // 1-based, 0 when none
  std::uint32_t width = 0;

  bool in_sheet_data = false;
  std::uint32_t row = 0;  // current row, 1-based
  std::uint32_t col = 0;  // current cell's column, 1-based
  bool keep_cell = true;  // the current cell is stored, not only parsed
  CellType type = CellType::number;
  NumberKind kind = NumberKind::plain;
  bool has_formula = false, has_value = false, in_v = false, in_is = false, in_t = false;
  bool in_is_seen = false;  // the value is an inline string <is>, not a <v>
  int rph_depth = 0;
  std::string buf;

  // Parses "AB12" into column and row; false when it is no reference. It
  // reads up to the terminating NUL of the attribute value (one per cell)
  // instead of measuring it first.
  static bool parse_ref(const char* s, std::uint64_t& c, std::uint64_t& r) {
    const char* p = s;
    c = 0;
    for (; (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'); ++p) {
      c = c * 26 + static_cast<std::uint64_t>((*p | 0x20) - 'a' + 1);
      if (c > kMaxColumns) c = kMaxColumns + 1;
    }
    if (p == s || *p == 0) return false;
    r = 0;
    for (; *p; ++p) {
      if (*p < '0' || *p > '9') return false;
      r = r * 10 + static_cast<std::uint64_t>(*p - '0');
      if (r > kMaxRows) r = kMaxRows + 1;
    }
    return true;
  }

  // The elements open inside <sheetData>, so that an end tag is known by its
  // depth without comparing its name again. It grows with the nesting, which
  // expat bounds only by the part's size.
  enum class Open : std::uint8_t { other, row, c, v, is, t, rph };
  std::vector<Open> open = std::vector<Open>(32);
  int depth = 0;

  void start(XmlParser& p, const XML_Char* name, const XML_Char** atts) {
    const char* l = main_local(name);
    if (!in_sheet_data) {
      if (name_is(l, "sheetData")) in_sheet_data = true, depth = 0;
      if (name_is(l, "dimension") && !header_only) reserve_for(find_attr(atts, "ref"));
      return;
    }
    Open e = Open::other;
    if (name_is(l, "c")) {
      e = Open::c;
      start_cell(p, atts);
    } else if (name_is(l, "v")) {
      e = Open::v;
      in_v = true;
      has_value = true;
      buf.clear();
    } else if (name_is(l, "f")) {
      has_formula = true;
    } else if (name_is(l, "is")) {
      e = Open::is;
      in_is = in_is_seen = true;
      buf.clear();
    } else if (name_is(l, "t")) {
      e = Open::t;
      in_t = in_is && rph_depth == 0;
    } else if (name_is(l, "rPh")) {
      e = Open::rph;
      ++rph_depth;
    } else if (name_is(l, "row")) {
      e = Open::row;
      start_row(p, atts);
    }
    if (depth == static_cast<int>(open.size())) open.resize(open.size() * 2);
    open[depth] = e;
    ++depth;
  }

  // The dimension a producer declares ("A1:E200001") sizes the table up
  // front. It is only a hint, capped by what the part can hold (a cell takes
  // at least 11 bytes): reserved memory that stays unused is never touched.
  void reserve_for(const char* ref) {
    if (!ref) return;
    std::string_view s(ref);
    std::size_t colon = s.find(':');
    std::uint64_t c = 0, r = 0;
    if (colon == std::string_view::npos || !parse_ref(ref + colon + 1, c, r)) return;
    if (projection) c = projection->wanted.size();
    std::uint64_t cells =
        std::min<std::uint64_t>(r, kMaxRows) * std::min<std::uint64_t>(c, kMaxColumns);
    table->reserve(std::min(cells, part_bytes / 11), part_bytes);
  }

  void start_row(XmlParser& p, const XML_Char** atts) {
    std::uint64_t r = std::uint64_t{row} + 1;
    if (const char* ra = short_attr(atts, 'r')) {
      std::string_view s(ra);
      auto [q, ec] = std::from_chars(s.data(), s.data() + s.size(), r);
      if (ec == std::errc::result_out_of_range)
        r = kMaxRows + 1;
      else if (ec != std::errc() || q != s.data() + s.size())
        return p.stop("has an invalid row number '" + std::string(s) + "'");
    }
    if (r < 1 || r > kMaxRows) {
      return p.stop("refers to row " + std::to_string(r) +
                    ", outside the sheet limits (1 to 1048576)");
    }
    row = static_cast<std::uint32_t>(r);
    col = 0;
    if (row > 1) {
      past_first_row = true;
      if (header_only) p.finish();
    }
  }

  void start_cell(XmlParser& p, const XML_Char** atts) {
    if (row == 0) row = 1;  // a cell outside any <row>
    const char* ref = nullptr;
    const char* t = nullptr;
    const char* s = nullptr;
    for (; *atts; atts += 2) {
      const char* a = atts[0];
      if (a[0] == 0 || a[1] != 0) continue;
      if (a[0] == 'r')
        ref = atts[1];
      else if (a[0] == 't')
        t = atts[1];
      else if (a[0] == 's')
        s = atts[1];
    }
    std::uint64_t c = std::uint64_t{col} + 1;
    if (ref) {
      std::uint64_t r = 0;
      if (!parse_ref(ref, c, r))
        return p.stop("has an invalid cell reference '" + std::string(ref) + "'");
      if (r < 1 || r > kMaxRows || c > kMaxColumns) {
        return p.stop("has the cell reference '" + std::string(ref) +
                      "' outside the sheet limits (1048576 rows, 16384 columns)");
      }
    } else if (c > kMaxColumns) {
      return p.stop("has more than 16384 cells in row " + std::to_string(row));
    }
    col = static_cast<std::uint32_t>(c);
    keep_cell = !projection || projection->keeps(row, col, header_cells);
    has_formula = has_value = in_v = in_is = in_is_seen = in_t = false;
    rph_depth = 0;
    // A dropped cell's value is never read: its type and style do not matter.
    if (!keep_cell) return;

    type = CellType::number;
    if (t) {
      if (name_is(t, "s"))
        type = CellType::shared;
      else if (name_is(t, "inlineStr"))
        type = CellType::inline_str;
      else if (name_is(t, "str"))
        type = CellType::formula_str;
      else if (name_is(t, "b"))
        type = CellType::boolean;
      else if (name_is(t, "e"))
        type = CellType::error;
      else if (name_is(t, "d"))
        type = CellType::date;
    }
    kind = NumberKind::plain;
    if (s && styles) kind = style_kind(s);
  }

  // The number kind of the style whose index the text starts with; plain
  // when it starts with no digit or names no style.
  NumberKind style_kind(const char* s) const {
    if (*s < '0' || *s > '9') return NumberKind::plain;
    std::size_t index = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
      index = index * 10 + static_cast<std::size_t>(*s - '0');
      if (index >= styles->size()) return NumberKind::plain;
    }
    return (*styles)[index];
  }

  void end(XmlParser& p, const XML_Char*) {
    if (!in_sheet_data) return;
    if (--depth < 0) {
      in_sheet_data = false;  // </sheetData>
      return;
    }
    switch (open[depth]) {
      case Open::v:
        in_v = false;
        break;
      case Open::t:
        in_t = false;
        break;
      case Open::rph:
        --rph_depth;
        break;
      case Open::is:
        in_is = false;
        has_value = true;
        break;
      case Open::c:
        end_cell(p);
        break;
      case Open::row:
      case Open::other:
        break;
    }
  }

  void end_cell(XmlParser& p) {
    // Cells with neither value nor formula only carry formatting: they are
    // empty and do not widen the table.
    if (!has_value && !has_formula) return;
    if (row == 1) {
      if (past_first_row && row1_had_cells) return;
      if (!past_first_row) row1_had_cells = true;
    }
    last_row = std::max(last_row, row);
    width = std::max(width, col);
    if (!keep_cell || !has_value || (!in_is_seen && buf.empty())) return;
    if (row == 1) {
      // A repeated reference replaces the earlier cell, also one whose
      // shared string is still to be looked up.
      if (header_only)
        std::erase_if(pending_shared, [&](const auto& pending) { return pending.first == col; });
      CellValue value;
      if (!read_value(p, value)) return;
      if (header_cells.size() < col) header_cells.resize(col);
      header_cells[col - 1] = std::move(value);
      return;
    }
    std::size_t index = 0;
    switch (type) {
      case CellType::shared:
        if (shared_index(p, index)) table->add_shared(row, col, index);
        return;
      case CellType::inline_str:
      case CellType::formula_str:
        decode_escapes(buf);
        table->add_text(row, col, buf);
        return;
      default: {
        CellValue value;
        if (read_value(p, value)) table->add_value(row, col, value);
      }
    }
  }

  bool shared_index(XmlParser& p, std::size_t& index) {
    auto [q, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), index);
    if (ec != std::errc() || q != buf.data() + buf.size() || index >= strings->size()) {
      p.stop("has a shared string index '" + buf + "' in cell " + where() +
             " that is not in the shared strings");
      return false;
    }
    return true;
  }

  std::string where() const { return column_letters(col) + std::to_string(row); }

  // A malformed value refuses the file only where the cell cannot be read
  // at all (a shared string that is not there, a number cell that holds no
  // number); a boolean or date cell holding something else reads as the
  // text it holds, and an empty value element as missing, whatever the type.
  bool read_value(XmlParser& p, CellValue& out) {
    if (!in_is_seen && buf.empty()) return true;
    switch (type) {
      case CellType::shared: {
        std::size_t index = 0;
        if (header_only) {
          auto [q, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), index);
          if (ec != std::errc() || q != buf.data() + buf.size()) return shared_index(p, index);
          pending_shared.emplace_back(col, index);
          return true;  // missing until looked up
        }
        if (!shared_index(p, index)) return false;
        out = CellValue::text(std::string(strings->at(index)));
        return true;
      }
      case CellType::inline_str:
      case CellType::formula_str:
        decode_escapes(buf);
        out = CellValue::text(buf);
        return true;
      case CellType::boolean:
        if (buf == "1" || buf == "true")
          out = CellValue::boolean(true);
        else if (buf == "0" || buf == "false")
          out = CellValue::boolean(false);
        else
          out = CellValue::text(buf);
        return true;
      case CellType::error:
        return true;  // missing
      case CellType::date:
        if (!read_iso_date(buf, out)) out = CellValue::text(buf);
        return true;
      case CellType::number:
        break;
    }
    std::string_view number = buf;
    while (!number.empty() && is_xml_space(number.front())) number.remove_prefix(1);
    while (!number.empty() && is_xml_space(number.back())) number.remove_suffix(1);
    if (number.empty()) return true;  // an empty <v/>
    double serial = 0;
    if (!read_number(number, out, serial)) {
      p.stop("has an invalid number '" + buf + "' in cell " + where());
      return false;
    }
    apply_number_kind(kind, serial, date1904, out);
    return true;
  }

  void text(const char* s, std::size_t len) {
    if ((in_v || in_t) && keep_cell) buf.append(s, len);
  }
};

// Header names: the text form of each first-row cell; an empty one is named
// after its column, and a repeat gets ".1", ".2", ... until it is unique.
// Each name remembers the next suffix to try: names are only ever added, so
// a suffix found taken stays taken, and naming stays linear however many
// cells repeat one name.
std::vector<std::string> make_headers(const std::vector<CellValue>& first_row,
                                      std::uint32_t width) {
  std::vector<std::string> names;
  names.reserve(width);
  std::unordered_set<std::string> used;
  used.reserve(width * 2);
  std::unordered_map<std::string, int> next_suffix;
  for (std::uint32_t c = 0; c < width; ++c) {
    const CellValue* cell = c < first_row.size() ? &first_row[c] : nullptr;
    std::string name;
    if (!cell || cell->is_missing() || (cell->is_text() && cell->as_text().empty())) {
      name = "Column " + column_letters(c + 1);
    } else {
      name = text_form(*cell);
    }
    if (used.count(name)) {
      int& k = next_suffix[name];
      for (++k;; ++k) {
        std::string candidate = name + "." + std::to_string(k);
        if (!used.count(candidate)) {
          name = std::move(candidate);
          break;
        }
      }
    }
    used.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> read_header_row_part(const Package& pkg,
                                                             const WorkbookInfo& info,
                                                             const SheetEntry& sheet) {
  const std::vector<NumberKind> styles = read_styles(pkg, info.styles_part);
  const SharedStrings no_strings;
  SheetRows unused;
  TableBuilder builder(unused, no_strings, nullptr);
  SheetHandler h;
  h.header_only = true;
  h.strings = &no_strings;
  h.styles = &styles;
  h.date1904 = info.date1904;
  h.table = &builder;
  {
    XmlParser parser(pkg, sheet.part, false);
    parser.run(h);
  }
  if (h.width == 0) {
    if (!h.past_first_row) return std::vector<std::string>();  // an empty sheet
    return std::nullopt;  // row 1 holds nothing: the names need the sheet's width
  }
  if (!h.pending_shared.empty()) {
    std::size_t needed = 0;
    for (const auto& [col, index] : h.pending_shared) needed = std::max(needed, index + 1);
    const SharedStrings strings = read_shared_strings(pkg, info.shared_strings_part, needed);
    for (const auto& [col, index] : h.pending_shared) {
      if (index >= strings.size()) {
        fail(pkg.path(), "the part '" + sheet.part + "' has a shared string index '" +
                             std::to_string(index) + "' in cell " + column_letters(col) +
                             "1 that is not in the shared strings");
      }
      h.header_cells[col - 1] = CellValue::text(std::string(strings.at(index)));
    }
  }
  return make_headers(h.header_cells, h.width);
}

SheetTable read_sheet_part(const Package& pkg, const SheetSources& src, const SheetEntry& sheet,
                           const std::vector<std::string>* wanted) {
  std::optional<Projection> projection;
  if (wanted) projection.emplace().wanted.insert(wanted->begin(), wanted->end());
  SheetTable table;
  SheetHandler h;
  for (;;) {
    table.rows = SheetRows();
    h = SheetHandler();
    h.strings = src.strings.get();
    h.styles = &src.styles;
    h.date1904 = src.date1904;
    h.part_bytes = pkg.declared_size(sheet.part);
    h.projection = projection ? &*projection : nullptr;
    // A full table refers to the workbook's shared strings; a projection
    // copies the few it keeps, so the pool can go once the sheet is read.
    TableBuilder builder(table.rows, *src.strings, projection ? nullptr : src.strings);
    h.table = &builder;
    {
      XmlParser parser(pkg, sheet.part);
      parser.run(h);
    }
    if (projection && projection->late_header && !projection->keep_all) {
      projection->keep_all = true;
      continue;
    }
    if (h.last_row == 0) return SheetTable();
    table.headers = make_headers(h.header_cells, h.width);
    std::vector<bool> keep;
    std::uint64_t columns = h.width;
    if (projection) {
      keep = projection->columns(table.headers);
      columns = std::count(keep.begin(), keep.end(), true);
    }
    // However sparse the storage, a caller may visit every cell of the
    // table; a tiny file must not make it visit billions.
    if (std::uint64_t{h.last_row} * columns > kMaxTableCells) {
      fail(pkg.path(), "the sheet '" + sheet.name + "' spans " + std::to_string(h.last_row) +
                           " rows by " + std::to_string(h.width) +
                           " columns, more cells than can be read (at most " +
                           std::to_string(kMaxTableCells) + ")");
    }
    builder.finish(h.last_row, h.width, projection ? &keep : nullptr);
    return table;
  }
}

}  // namespace mirelund::xlsx
