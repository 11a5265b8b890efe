// Reads a workbook and prints the peak resident memory of the process and
// the bytes the returned tables occupy. With column names after the path,
// reads the first sheet keeping only those columns (the command-line run's
// read); otherwise reads every sheet whole with read_workbook.
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "analysis/workbook/workbook.h"

namespace {

std::size_t table_bytes(const mirelund::SheetTable& t) {
  std::size_t n = t.headers.capacity() * sizeof(std::string);
  for (const auto& h : t.headers) n += h.capacity() > 15 ? h.capacity() + 1 : 0;
  return n + t.rows.memory_bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.xlsx> [column...]\n", argv[0]);
    return 2;
  }
  try {
    std::vector<mirelund::SheetTable> tables;
    if (argc > 2) {
      std::string first = mirelund::list_sheet_names(argv[1]).at(0);
      tables.push_back(mirelund::read_sheet_columns(
          argv[1], first, std::vector<std::string>(argv + 2, argv + argc)));
    } else {
      for (auto& s : mirelund::read_workbook(argv[1])) tables.push_back(std::move(s.table));
    }
    std::size_t bytes = 0, cells = 0;
    for (const auto& t : tables) {
      bytes += table_bytes(t);
      cells += t.rows.size() * t.rows.width();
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
