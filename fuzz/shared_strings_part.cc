// The shared strings part inside a fixed, valid package. A reference to a
// string that is not there refuses the whole file, so the strings are
// counted first and the sheet then refers to each of them (up to a bound),
// letting every string reach the table checks.
#include "analysis/workbook/parts.h"
#include "analysis/workbook/sheet.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kReferenced = 256;
constexpr std::size_t kHeaderCells = 16;
constexpr std::size_t kCellsPerRow = 8;

std::string cell(std::size_t row, std::size_t col, std::size_t index) {
  return "<c r=\"" + mirelund::xlsx::column_letters(static_cast<std::uint32_t>(col)) +
         std::to_string(row) + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
}

// The header row takes the first strings, the rows below the rest.
std::string sheet_referring_to(std::size_t count) {
  count = std::min(count, kReferenced);
  std::string data = "<row r=\"1\">";
  std::size_t i = 0;
  for (; i < std::min(count, kHeaderCells); ++i) data += cell(1, i + 1, i);
  data += "</row>";
  for (std::size_t row = 2; i < count; ++row) {
    data += "<row r=\"" + std::to_string(row) + "\">";
    for (std::size_t col = 1; col <= kCellsPerRow && i < count; ++col, ++i)
      data += cell(row, col, i);
    data += "</row>";
  }
  return mirelund::testing::sheet_xml(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirelund::fuzz;
  static const std::string path = scratch_path("strings.xlsx");
  static const std::vector<mirelund::testing::Part> fixed = fixed_workbook().parts();
  std::vector<mirelund::testing::Part> parts = fixed;
  mirelund::testing::set_part(parts, kSharedStringsPart,
                              std::string(reinterpret_cast<const char*>(data), size));
  write_stored_zip(path, parts);
  std::size_t count = 0;
  try {
    mirelund::xlsx::Package pkg(path);
    count = mirelund::xlsx::read_shared_strings(pkg, kSharedStringsPart).size();
  } catch (const std::runtime_error&) {
    // Refused: reading the whole workbook must refuse it the same way.
  }
  if (count > 0) {
    mirelund::testing::set_part(parts, kSheetPart, sheet_referring_to(count));
    write_stored_zip(path, parts);
  }
  read_and_check(path, false);
  return 0;
}
