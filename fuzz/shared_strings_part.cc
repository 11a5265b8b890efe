// The shared strings part inside a fixed, valid package whose sheet refers
// to the first shared strings by index.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirelund::fuzz;
  static const std::string path = scratch_path("strings.xlsx");
  static const std::vector<mirelund::testing::Part> fixed = fixed_workbook().parts();
  std::vector<mirelund::testing::Part> parts = fixed;
  mirelund::testing::set_part(parts, kSharedStringsPart,
                              std::string(reinterpret_cast<const char*>(data), size));
  write_stored_zip(path, parts);
  read_and_check(path, false);
  return 0;
}
