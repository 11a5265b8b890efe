// Windows: a file that another program holds open (as Excel and LibreOffice
// hold the workbook they show) cannot be replaced, and the error says so.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "analysis/files/files.h"
#include "test_support.h"

namespace mirelund {
namespace {

using testing::TempDir;

// Converts in two calls: the first, given no buffer, returns the number of UTF-16 units needed,
// and the second fills a string of that size. The length is passed explicitly, so the count
// includes no terminator: the 12 bytes of "informe.xlsx" give 12 units.
std::wstring wide_name(const std::string& utf8) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

struct HeldCase {
  const char* name;
  DWORD share;       // what the other program lets others do
  DWORD attributes;  // the file's own attributes
  // Expected both of the error's flag and of its message text.
  bool open_elsewhere;
};

class HeldOpen : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldOpen, TheErrorSaysWhetherAnotherProgramHoldsTheFile) {
  const HeldCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("informe.xlsx");
  testing::write_file(path, "el informe anterior");
  // Set only after the file is written, since a read-only file refuses to be opened for writing.
  SetFileAttributesW(wide_name(path).c_str(), c.attributes);
  // Held across the write below. Without FILE_SHARE_DELETE in the share mode, Windows lets nobody
  // rename or delete the file while this handle is open.
  const HANDLE held = CreateFileW(wide_name(path).c_str(), GENERIC_READ, c.share, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  try {
    write_file_atomically(path, "el informe nuevo");
    ADD_FAILURE() << "the file was replaced";
  } catch (const WriteError& e) {
    EXPECT_EQ(e.open_elsewhere(), c.open_elsewhere) << e.what();
    EXPECT_EQ(std::string(e.what()).find("open in another program") != std::string::npos,
              c.open_elsewhere)
        << e.what();
  }
  CloseHandle(held);
  // The read-only case needs this too: closing the handle alone would leave the attribute to block
  // the second write.
  SetFileAttributesW(wide_name(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(testing::read_file(path), "el informe anterior");
  // Closed there, the same write goes through.
  write_file_atomically(path, "el informe nuevo");
  EXPECT_EQ(testing::read_file(path), "el informe nuevo");
}

// The last case shares everything, deletion included, so the read-only attribute alone stops the
// write and the error must not blame another program.
INSTANTIATE_TEST_SUITE_P(
    Files, HeldOpen,
    ::testing::Values(HeldCase{"OpenInExcel", FILE_SHARE_READ | FILE_SHARE_WRITE,
                               FILE_ATTRIBUTE_NORMAL, true},
                      HeldCase{"OpenForReadingOnly", FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL, true},
                      HeldCase{"ReadOnlyFileOpenSharingAll",
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               FILE_ATTRIBUTE_READONLY, false}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirelund
