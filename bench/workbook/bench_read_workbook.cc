// Reads a workbook with read_workbook and prints the peak resident memory of
// the process and the bytes the returned tables occupy.
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <string>
#include <variant>

#include "analysis/workbook/workbook.h"

namespace {

std::size_t string_bytes(const std::string& s) {
  // Short strings live inside the object; longer ones own capacity + 1 bytes.
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

std::size_t table_bytes(const mirelund::SheetTable& t) {
  std::size_t n = sizeof(t) + t.headers.capacity() * sizeof(std::string);
  for (const auto& h : t.headers) n += string_bytes(h);
  n += t.rows.capacity() * sizeof(t.rows[0]);
  for (const auto& row : t.rows) {
    n += row.capacity() * sizeof(mirelund::CellValue);
    for (const auto& c : row) {
      if (c.is_text()) n += string_bytes(c.as_text());
      if (auto* big = std::get_if<mirelund::BigWhole>(&c.data())) n += string_bytes(big->digits);
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file.xlsx>\n", argv[0]);
    return 2;
  }
  try {
    auto sheets = mirelund::read_workbook(argv[1]);
    std::size_t bytes = 0, cells = 0;
    for (const auto& s : sheets) {
      bytes += table_bytes(s.table);
      for (const auto& row : s.table.rows) cells += row.size();
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("cells %zu\ntable_bytes %zu\npeak_rss_bytes %ld\n", cells, bytes,
                ru.ru_maxrss * 1024L);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
