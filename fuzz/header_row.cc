// The wizard's sheet and column pages read the sheet list and the header
// row alone; whatever the sheet part holds, they must name what the whole
// read names, or a column picked there is not found by the run. The header
// row may stop short of columns that hold data only below row 1.
#include <algorithm>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirelund::fuzz;
  static const std::string path = scratch_path("header.xlsx");
  static const std::vector<mirelund::testing::Part> fixed = fixed_workbook().parts();
  std::vector<mirelund::testing::Part> parts = fixed;
  mirelund::testing::set_part(parts, kSheetPart,
                              std::string(reinterpret_cast<const char*>(data), size));
  write_stored_zip(path, parts);

  const std::vector<std::string> names = mirelund::list_sheet_names(path);
  check(names == std::vector<std::string>{"Datos"}, "the fixed package lists other sheets");
  std::vector<std::string> header;
  bool header_read = true;
  try {
    header = mirelund::read_header_row(path, names[0]);
  } catch (const std::runtime_error& e) {
    check(*e.what() != 0, "an error without a message");
    header_read = false;
  }
  mirelund::SheetTable whole;
  try {
    whole = mirelund::read_sheet(path, names[0]);
  } catch (const std::runtime_error&) {
    return 0;  // damage below row 1 is met only by the whole read
  }
  check(header_read, "the header row is refused where the whole sheet reads");
  check(header.size() <= whole.headers.size() &&
            std::equal(header.begin(), header.end(), whole.headers.begin()),
        "the header row names the columns otherwise than the whole read");
  return 0;
}
