/*
 * Writes one worksheet row per analysed record: five fixed columns first, then the kept columns.
 * add_detail_sheet measures the column widths, writes the header row and passes each value through
 * write_cell, which picks the libxlsxwriter call by the type the CellValue holds. Texts go through
 * xlsx_cell_text, which escapes them and shortens them to the cell limit. Whether a text was cut
 * travels back as a bool, is gathered over the row and ends in at most one warning for that row.
 */
#include <fmt/format.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "analysis/text/text.h"
#include "report/report.h"
#include "report/xlsx_writing.h"

namespace mirelund {

namespace {

// An .xlsx cell holds at most 32,767 UTF-16 code units.
constexpr std::size_t kMaxCellUnits = 32767;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Walks the text one code point at a time and appends each one whole, as itself or as an escape,
// until the next would pass the limit. Neither a surrogate pair nor an escape is therefore ever
// split. `cut` is reset on entry, so it speaks of this call only.
std::string xlsx_cell_text(std::string_view text, bool& cut) {
  std::string out;
  out.reserve(text.size());
  std::size_t units = 0;
  cut = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = next_code_point(text, pos);
    // The cell's limit holds for the text as stored, escapes included: a
    // control character takes the seven characters of its _xHHHH_ form.
    std::string_view stored;
    std::string escape;
    // Code points from U+10000 up take two UTF-16 units, a surrogate pair; the others take one. At
    // 32,766 units an emoji no longer fits, while a plain letter still does.
    std::size_t width = c >= 0x10000 ? 2 : 1;
    // XML 1.0 does not allow these characters, so they are stored escaped: U+0001 becomes
    // "_x0001_". Escaping NUL also matters to write_text, which passes c_str() and would otherwise
    // end the text there.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) {
      escape = fmt::format("_x{:04X}_", static_cast<unsigned>(c));
      stored = escape;
      width = escape.size();
    } else if (c == '_' && start + 6 < text.size() && text[start + 1] == 'x' &&
               is_hex(text[start + 2]) && is_hex(text[start + 3]) && is_hex(text[start + 4]) &&
               is_hex(text[start + 5]) && text[start + 6] == '_') {
      // Text that already looks like an escape would be read back as the character it names. Only
      // its first underscore is replaced: "_x0041_" is stored as "_x005F_x0041_" and shows as
      // typed, not as "A".
      stored = "_x005F_";
      width = stored.size();
    } else {
      stored = text.substr(start, pos - start);
    }
    // Tested before appending, so the result holds at most kMaxCellUnits. The first piece that
    // does not fit ends the text, even if a narrower one follows.
    if (units + width > kMaxCellUnits) {
      cut = true;
      break;
    }
    units += width;
    out += stored;
  }
  return out;
}

namespace {

// Writes one cell; returns true when a text had to be cut.
// A text takes `text_format` (nullptr for the default).
bool write_cell(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, const CellValue& value,
                const Formats& formats, lxw_format* text_format = nullptr) {
  // A local struct cannot use the function's parameters, so it carries them as members, in the
  // order the std::visit call below fills them. Each overload answers whether a text was cut; only
  // those that end in write_text can say true.
  struct Visitor {
    lxw_worksheet* sheet;
    lxw_row_t row;
    lxw_col_t col;
    const Formats& formats;
    lxw_format* text_format;
    bool operator()(const Missing&) const { return false; }
    bool operator()(std::int64_t v) const {
      check(worksheet_write_number(sheet, row, col, static_cast<double>(v), nullptr),
            "could not write a number");
      return false;
    }
    bool operator()(const BigWhole& v) const {
      const double number = std::strtod(v.digits.c_str(), nullptr);
      // Beyond a double's range the digits stay readable as text.
      if (!storable_number(number)) return write_text(v.digits);
      check(worksheet_write_number(sheet, row, col, number, nullptr), "could not write a number");
      return false;
    }
    bool operator()(double v) const {
      // A number that storable_number refuses leaves the cell empty and is not reported as a cut.
      if (!storable_number(v)) return false;
      check(worksheet_write_number(sheet, row, col, v, nullptr), "could not write a number");
      return false;
    }
    bool operator()(const std::string& v) const { return write_text(v); }
    bool operator()(bool v) const {
      check(worksheet_write_boolean(sheet, row, col, v, nullptr), "could not write a boolean");
      return false;
    }
    bool operator()(DateTime v) const {
      CivilDateTime c = civil(v);
      // Spreadsheet dates start in 1900; earlier or later ones stay text.
      if (c.year < 1900 || c.year > 9999) return write_text(text_form(CellValue::date_time(v)));
      // The seconds field takes fractions: 30 s and 250,000 µs become 30.25.
      lxw_datetime dt{c.year, c.month, c.day, c.hour, c.minute, c.second + c.microsecond / 1e6};
      check(worksheet_write_datetime(sheet, row, col, &dt, formats.date_time),
            "could not write a date-time");
      return false;
    }
    bool operator()(TimeOfDay v) const {
      // Spreadsheets hold times as fractions of a day, and a day has 86,400e6 microseconds: 06:00
      // is 21,600e6 of them and is stored as 0.25.
      check(worksheet_write_number(sheet, row, col, static_cast<double>(v.micros) / 86'400e6,
                                   formats.time_of_day),
            "could not write a time");
      return false;
    }
    bool operator()(Duration v) const {
      // The same day fraction, which may pass 1 here: 36 hours are stored as 1.5, and the cell
      // format decides how that reads.
      check(worksheet_write_number(sheet, row, col, static_cast<double>(v.micros) / 86'400e6,
                                   formats.duration),
            "could not write a duration");
      return false;
    }
    bool write_text(const std::string& text) const {
      // An empty text writes no cell at all, as a missing value does.
      if (text.empty()) return false;
      bool cut = false;
      std::string stored = xlsx_cell_text(text, cut);
      // write_string never reads a formula, so a text beginning with "=" stays text.
      check(worksheet_write_string(sheet, row, col, stored.c_str(), text_format),
            "could not write a text");
      return cut;
    }
  };
  return std::visit(Visitor{sheet, row, col, formats, text_format}, value.data());
}

// The width a column of these texts needs to show them on one line, within
// [least, most] characters; only the first rows are looked at, which is what
// a reader sees first.
template <typename TextOf>
double column_width(std::size_t rows, TextOf text_of, std::string_view header, double least,
                    double most) {
  // The header counts as a text too, so an empty column is still measured by its name.
  std::size_t longest = code_point_count(header);
  for (std::size_t i = 0; i < std::min<std::size_t>(rows, 1000); ++i)
    longest = std::max(longest, code_point_count(text_of(i)));
  // Two characters of room are added before clamping. With limits 14 and 36, a longest text of 20
  // gives 22, one of 6 is raised to 14 and one of 50 is held at 36.
  return std::clamp(static_cast<double>(longest) + 2, least, most);
}

}  // namespace

void add_detail_sheet(lxw_workbook* workbook, const Formats& formats,
                      const std::vector<ResultRecord>& records, std::ostream* warnings,
                      const std::vector<KeptColumn>& kept) {
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Resultados Detallados");
  if (!sheet) throw std::runtime_error("could not add the sheet \"Resultados Detallados\"");
  // The 5 in the column count, the header loop and the offsets of the kept columns is the length
  // of this list; a further fixed column has to change them all.
  const char* headers[] = {"response_id", "comment", "topics", "sentiment", "sentiment_score"};
  const lxw_col_t columns = static_cast<lxw_col_t>(5 + kept.size());

  // Widths that fit: the comment column wide and wrapped, so that a long
  // comment is read whole on screen and on paper.
  const std::size_t n = records.size();
  // One width per column in sheet order, fixed ones first. The row heights below read widths[1]
  // and widths[2] as those of the comment and the topics, so the order matters.
  std::vector<double> widths{
      column_width(
          n, [&](std::size_t i) { return text_form(records[i].response_id); }, headers[0], 12, 24),
      70,
      column_width(
          n, [&](std::size_t i) { return records[i].topics; }, headers[2], 14, 36),
      13, 16};
  for (const KeptColumn& column : kept)
    widths.push_back(column_width(
        column.values.size(), [&](std::size_t i) { return text_form(column.values[i]); },
        column.name, 10, 30));
  for (lxw_col_t col = 0; col < columns; ++col)
    check(worksheet_set_column(sheet, col, col, widths[col],
                               col == 1 || col == 2 ? formats.wrapped : nullptr),
          "could not set a column width");

  for (lxw_col_t col = 0; col < 5; ++col)
    check(worksheet_write_string(sheet, 0, col, headers[col], formats.header),
          "could not write the header row");
  for (std::size_t k = 0; k < kept.size(); ++k) {
    bool cut = false;
    check(worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(5 + k),
                                 xlsx_cell_text(kept[k].name, cut).c_str(), formats.header),
          "could not write the header row");
  }

  lxw_row_t row = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const ResultRecord& r = records[i];
    // The taller of the two wrapped cells decides the row's height.
    fit_row_height(
        sheet, row,
        std::max(wrapped_height(r.comment, widths[1]), wrapped_height(r.topics, widths[2])));
    bool cut = write_cell(sheet, row, 0, r.response_id, formats);
    // The |= evaluates its right side even when `cut` is already true. A short-circuiting || would
    // leave the row's remaining cells unwritten after the first cut.
    cut |= write_cell(sheet, row, 1, CellValue::text(r.comment), formats, formats.wrapped);
    cut |= write_cell(sheet, row, 2, CellValue::text(r.topics), formats, formats.wrapped);
    cut |= write_cell(sheet, row, 3, CellValue::text(r.sentiment), formats);
    cut |= write_cell(sheet, row, 4, r.sentiment_score, formats);
    // A kept column may hold fewer values than there are records; its remaining cells stay empty.
    for (std::size_t k = 0; k < kept.size(); ++k)
      if (i < kept[k].values.size())
        cut |= write_cell(sheet, row, static_cast<lxw_col_t>(5 + k), kept[k].values[i], formats);
    // `row` counts from 0 and the reader's rows from 1, so the first record, at row 1, is reported
    // as row 2.
    if (cut && warnings)
      *warnings << "⚠ Row " << row + 1
                << " of \"Resultados Detallados\": a text longer than 32,767 characters was cut to "
                   "fit the cell (the CSV keeps it whole)\n";
    ++row;
  }
  // The filter spans the header and n data rows; its last row is n itself because the header takes
  // row 0.
  check(worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(n), columns - 1),
        "could not add the filter");
  worksheet_freeze_panes(sheet, 1, 0);
  set_print_layout(sheet, 0, 0);
}

// Makes its own formats in the workbook. A caller that already has a Formats uses the overload
// above.
void add_detail_sheet(lxw_workbook* workbook, const std::vector<ResultRecord>& records,
                      std::ostream* warnings) {
  add_detail_sheet(workbook, make_formats(workbook), records, warnings);
}

}  // namespace mirelund
