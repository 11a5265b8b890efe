// What the wizard's sheet and column pages read, timed in one process:
// listing the sheets of a workbook, and reading the first sheet's header row.
// Each is run once cold (the first call in the process) and then RUNS more
// times; the best time is printed, with the peak memory the call added to the
// process (the high-water mark is reset before each call through
// /proc/self/clear_refs) and the targets (50 ms, 20 MB) as met or MISSED.
//   bench_wizard_pages FILE.xlsx...
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

#include "analysis/workbook/workbook.h"

namespace {

constexpr int kRuns = 5;
constexpr double kTargetMs = 50;
constexpr double kTargetMb = 20;

// A field of /proc/self/status, in kB.
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figure {
  double ms;
  double added_mb;
};

Figure measure(const std::function<void()>& call) {
  reset_peak();
  const long before = status_kb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  call();
  const auto end = std::chrono::steady_clock::now();
  const long peak = status_kb("VmHWM");
  return {std::chrono::duration<double, std::milli>(end - start).count(), (peak - before) / 1024.0};
}

void report(const char* what, const std::function<void()>& call) {
  const Figure cold = measure(call);
  Figure best = cold;
  for (int i = 0; i < kRuns; ++i) {
    const Figure f = measure(call);
    if (f.ms < best.ms) best.ms = f.ms;
    if (f.added_mb > best.added_mb) best.added_mb = f.added_mb;  // the worst memory
  }
  std::printf("  %-16s first %7.2f ms, best of %d %7.2f ms (%s), memory added %5.1f MB (%s)\n",
              what, cold.ms, kRuns, best.ms, best.ms <= kTargetMs ? "met" : "MISSED",
              std::max(cold.added_mb, best.added_mb),
              std::max(cold.added_mb, best.added_mb) <= kTargetMb ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.xlsx...\n", argv[0]);
    return 2;
  }
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string path = argv[i];
      std::printf("%s\n", path.c_str());
      std::string first;
      report("list sheets", [&] { first = mirelund::list_sheet_names(path).at(0); });
      std::size_t columns = 0;
      report("header row", [&] { columns = mirelund::read_header_row(path, first).size(); });
      std::printf("  (sheet '%s', %zu columns)\n", first.c_str(), columns);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
