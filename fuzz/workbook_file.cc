// Whole .xlsx files: the zip container, the package relationships, the
// workbook part and every part they lead to.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = mirelund::fuzz::scratch_path("input.xlsx");
  mirelund::fuzz::write_file(path, data, size);
  mirelund::fuzz::read_and_check(path, true);
  return 0;
}
