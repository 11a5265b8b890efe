// What the fuzz targets share: a scratch folder in memory, packages built
// around one fuzzed part, and the checks every table read must pass. A
// failed check aborts, so libFuzzer keeps the input that broke it.
#pragma once

#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "analysis/text/cell_value.h"
#include "analysis/text/text.h"
#include "analysis/workbook/workbook.h"
#include "fake_workbook.h"

namespace mirelund::fuzz {

[[noreturn]] inline void violated(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant violated: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) violated(what, detail);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n + 1 > s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// A folder of this process's own under /dev/shm (memory, when there is one),
// made once and removed at exit. The path is never destroyed: a static's
// destructor would run before the exit handler that it registered while
// being made, which would then read a destroyed path.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path& dir = *new std::filesystem::path([] {
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::filesystem::path d = base / ("mirelund-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return d;
  }());
  return dir;
}

inline std::string scratch_path(const char* name) { return (scratch_dir() / name).string(); }

inline void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
}

// A journal as a run leaves it: its owner's alone (one that others may read
// is left alone).
inline void write_journal_file(const std::string& path, std::string_view text) {
  std::filesystem::remove(path);
  write_file(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The parts stored without compression: building the package then costs
// little next to reading it, and the fuzzed part reaches the parser as is.
inline void write_stored_zip(const std::string& path, const std::vector<testing::Part>& parts) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) std::abort();
  for (const auto& p : parts) {
    zip_source_t* src = zip_source_buffer(z, p.content.data(), p.content.size(), 0);
    zip_int64_t index = src ? zip_file_add(z, p.name.c_str(), src, ZIP_FL_OVERWRITE) : -1;
    if (index < 0 || zip_set_file_compression(z, index, ZIP_CM_STORE, 0) != 0) std::abort();
  }
  if (zip_close(z) != 0) std::abort();
}

// Number formats of every kind the reader tells apart: general, a date, a
// time of day, a date-time, a duration and minutes with tenths.
inline constexpr const char* kStyles =
    "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"[h]:mm:ss\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"hh:mm:ss.000\"/></numFmts>"
    "<cellXfs count=\"7\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"20\"/>"
    "<xf numFmtId=\"22\"/><xf numFmtId=\"164\"/><xf numFmtId=\"47\"/><xf numFmtId=\"165\"/>"
    "</cellXfs>";

inline constexpr const char* kSharedStrings =
    "<si><t>ID</t></si><si><t xml:space=\"preserve\"> Comentario </t></si>"
    "<si><t>Servicio</t></si><si><r><t>Muy </t></r><r><rPr><b/></rPr><t>bien</t></r></si>"
    "<si><t></t></si><si><t>ID</t></si><si><t>línea_x000D_\nnueva 😀</t></si>"
    "<si><t>Fecha</t><rPh><t>ignored</t></rPh></si>";

// A sheet that uses the fixed shared strings, every style and cell type.
inline constexpr const char* kSheetData =
    "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
    "<c r=\"C1\" t=\"s\"><v>2</v></c><c r=\"D1\" t=\"s\"><v>5</v></c>"
    "<c r=\"E1\" t=\"s\"><v>4</v></c><c r=\"F1\" t=\"s\"><v>7</v></c></row>"
    "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\" t=\"s\"><v>3</v></c>"
    "<c r=\"C2\" t=\"s\"><v>6</v></c><c r=\"D2\" s=\"2\"><v>0.75</v></c>"
    "<c r=\"E2\" s=\"4\"><v>1.5</v></c><c r=\"F2\" s=\"1\"><v>45000</v></c></row>"
    "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>2</t></is></c>"
    "<c r=\"B3\" t=\"str\"><f>A1</f><v>x</v></c><c r=\"C3\" t=\"b\"><v>1</v></c>"
    "<c r=\"D3\" t=\"e\"><v>#N/A</v></c><c r=\"E3\" s=\"3\"><v>45000.5</v></c>"
    "<c r=\"F3\" t=\"d\"><v>2024-03-05T14:30:00</v></c></row>";

// A workbook of one sheet "Datos" with the fixed shared strings and styles.
inline testing::FakeWorkbook fixed_workbook() {
  testing::FakeWorkbook wb;
  wb.sheets = {{"Datos", kSheetData}};
  wb.shared_strings = kSharedStrings;
  wb.styles = kStyles;
  return wb;
}

inline constexpr const char* kSheetPart = "xl/worksheets/sheet1.xml";
inline constexpr const char* kSharedStringsPart = "xl/sharedStrings.xml";

// The kind of a value and its text form: equal for equal cells, NaN included.
inline std::string describe(const CellValue& v) {
  return std::to_string(v.data().index()) + ":" + text_form(v);
}

// Cells visited per table: enough for every table a small input makes,
// while a sparse table padded to millions of cells stays quick to check.
inline constexpr std::size_t kCellsToVisit = std::size_t{1} << 18;

inline void check_table(const SheetTable& t) {
  std::unordered_set<std::string> names;
  for (const auto& h : t.headers) {
    check(valid_utf8(h), "header name is not valid UTF-8", h);
    check(names.insert(h).second, "header names repeat", h);
  }
  check(t.rows.width() == t.headers.size(), "table width differs from the header count");
  check(!t.headers.empty() || t.rows.empty(), "rows without a header");
  std::size_t visited = 0;
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    const auto row = t.rows[r];
    check(row.size() == t.headers.size(), "row not as wide as the header");
    for (std::size_t c = 0; c < row.size() && visited < kCellsToVisit; ++c, ++visited) {
      const CellValue v = row[c];
      if (v.is_text()) check(valid_utf8(v.as_text()), "text cell is not valid UTF-8", v.as_text());
      if (const auto* tod = std::get_if<TimeOfDay>(&v.data())) {
        check(tod->micros >= 0 && tod->micros < std::int64_t{86'400'000'000},
              "time of day outside [0, 24 h)", std::to_string(tod->micros));
      }
      if (const auto* big = std::get_if<BigWhole>(&v.data())) {
        check(!big->digits.empty(), "big whole number without digits");
      }
      check(valid_utf8(text_form(v)), "text form is not valid UTF-8");
    }
  }
}

// Reading only some columns gives the same headers and shape as the whole
// read, the same cells in the wanted columns and nothing elsewhere.
inline void check_projection(const std::string& path, const std::string& sheet,
                             const SheetTable& full) {
  if (full.headers.empty()) return;
  std::vector<std::string> wanted{trim(full.headers.front()), trim(full.headers.back()),
                                  trim(full.headers[full.headers.size() / 2])};
  SheetTable part = read_sheet_columns(path, sheet, wanted);
  check(part.headers == full.headers, "a projected read names the headers differently");
  check(part.rows.size() == full.rows.size(), "a projected read has another row count");
  check(part.rows.width() == full.rows.width(), "a projected read has another width");
  std::size_t visited = 0;
  for (std::size_t c = 0; c < full.headers.size(); ++c) {
    const std::string name = trim(full.headers[c]);
    const bool kept = name == wanted[0] || name == wanted[1] || name == wanted[2];
    for (std::size_t r = 0; r < full.rows.size() && visited < kCellsToVisit; ++r, ++visited) {
      const CellValue got = part.rows.at(r, c);
      if (kept)
        check(describe(got) == describe(full.rows.at(r, c)), "a projected read gives another value",
              describe(got));
      else
        check(got.is_missing(), "a projected read keeps an unwanted cell");
    }
  }
}

// Reads the workbook at path, checking each table, and reads its first
// sheet again by columns; with `every_way`, also lists the sheets and reads
// the first by name, as the program does before a run. A refusal must be a
// std::runtime_error with a message.
inline void read_and_check(const std::string& path, bool every_way) {
  std::vector<NamedSheet> sheets;
  try {
    sheets = read_workbook(path);
  } catch (const std::runtime_error& e) {
    check(*e.what() != 0, "an error without a message");
    return;
  }
  std::vector<std::string> names;
  for (const auto& s : sheets) {
    check(valid_utf8(s.name), "sheet name is not valid UTF-8", s.name);
    check_table(s.table);
    names.push_back(s.name);
  }
  if (every_way)
    check(list_sheet_names(path) == names, "sheet names listed differ from the sheets read");
  if (sheets.empty()) return;
  const NamedSheet& first = sheets.front();
  if (every_way) {
    SheetTable again = read_sheet(path, first.name);
    check(again.headers == first.table.headers, "reading one sheet names its headers differently");
    check(again.rows.size() == first.table.rows.size(), "reading one sheet gives another shape");
  }
  check_projection(path, first.name, first.table);
}

}  // namespace mirelund::fuzz
