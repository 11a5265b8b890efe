/*
 * Opens a workbook by path and hands its sheets to the part readers, as whole tables, chosen
 * columns, header names or sheet names. Each call builds its own Context, so nothing is cached
 * between calls. Shared strings and styles are loaded only once a sheet's cells are to be read.
 */
#include "analysis/workbook/workbook.h"

#include <memory>

#include "analysis/text/text.h"
#include "analysis/workbook/package.h"
#include "analysis/workbook/parts.h"
#include "analysis/workbook/sheet.h"

namespace mirelund {
namespace {

// The order of the members matters: info is read from pkg, so pkg has to be declared, and thus
// initialized, first.
struct Context {
  xlsx::Package pkg;
  xlsx::WorkbookInfo info;
  explicit Context(const std::string& path) : pkg(path), info(xlsx::read_workbook_info(pkg)) {}
};

xlsx::SheetSources read_sources(const Context& ctx) {
  xlsx::SheetSources src;
  src.strings = std::make_shared<const xlsx::SharedStrings>(
      xlsx::read_shared_strings(ctx.pkg, ctx.info.shared_strings_part));
  src.styles = xlsx::read_styles(ctx.pkg, ctx.info.styles_part);
  src.date1904 = ctx.info.date1904;
  return src;
}

}  // namespace

std::vector<NamedSheet> read_workbook(const std::string& path) {
  Context ctx(path);
  // Loaded once for all sheets, so their tables can share one string pool.
  xlsx::SheetSources src = read_sources(ctx);
  std::vector<NamedSheet> out;
  out.reserve(ctx.info.sheets.size());
  for (const auto& sheet : ctx.info.sheets) {
    out.push_back({sheet.name, xlsx::read_sheet_part(ctx.pkg, src, sheet)});
  }
  return out;
}

std::vector<std::string> list_sheet_names(const std::string& path) {
  Context ctx(path);
  std::vector<std::string> names;
  for (const auto& sheet : ctx.info.sheets) names.push_back(sheet.name);
  return names;
}

std::vector<std::string> read_header_row(const std::string& path, const std::string& sheet_name) {
  Context ctx(path);
  for (const auto& sheet : ctx.info.sheets) {
    if (sheet.name != sheet_name) continue;
    // The cheap way first; it gives nothing when the names depend on the width of the whole sheet.
    if (auto headers = xlsx::read_header_row_part(ctx.pkg, ctx.info, sheet)) return *headers;
    // An empty list differs from a null pointer here: null would keep every column.
    const std::vector<std::string> none;  // read whole, keeping no cell
    return xlsx::read_sheet_part(ctx.pkg, read_sources(ctx), sheet, &none).headers;
  }
  xlsx::fail(path, "there is no worksheet named '" + sheet_name + "'");
}

SheetTable read_sheet(const std::string& path, const std::string& sheet_name) {
  Context ctx(path);
  for (const auto& sheet : ctx.info.sheets) {
    // The sources are read after the name matches, so an unknown name fails without parsing
    // strings or styles.
    if (sheet.name == sheet_name) return xlsx::read_sheet_part(ctx.pkg, read_sources(ctx), sheet);
  }
  xlsx::fail(path, "there is no worksheet named '" + sheet_name + "'");
}

SheetTable read_sheet_columns(const std::string& path, const std::string& sheet_name,
                              const std::vector<std::string>& wanted_trimmed_headers) {
  Context ctx(path);
  for (const auto& sheet : ctx.info.sheets) {
    if (sheet.name == sheet_name)
      return xlsx::read_sheet_part(ctx.pkg, read_sources(ctx), sheet, &wanted_trimmed_headers);
  }
  xlsx::fail(path, "there is no worksheet named '" + sheet_name + "'");
}

// Only the names change, not the rows. Names that differed only in outer white space, such as "a"
// and "a ", become equal.
void trim_headers(SheetTable& table) {
  for (auto& h : table.headers) h = trim(h);
}

}  // namespace mirelund
