// One worksheet part inside a fixed, valid package (shared strings and
// number formats of every kind), so that mutations reach the sheet parser
// instead of breaking the zip archive.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirelund::fuzz;
  static const std::string path = scratch_path("sheet.xlsx");
  static const std::vector<mirelund::testing::Part> fixed = fixed_workbook().parts();
  std::vector<mirelund::testing::Part> parts = fixed;
  mirelund::testing::set_part(parts, kSheetPart,
                              std::string(reinterpret_cast<const char*>(data), size));
  write_stored_zip(path, parts);
  read_and_check(path, false);
  return 0;
}
