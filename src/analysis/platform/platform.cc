// The parts that are the same on every system, given the system's own line
// end and the standard library's UTF-8 paths.
#include "analysis/platform/platform.h"

#include <chrono>
#include <thread>

namespace mirelund {

void wait_for_the_end_of_the_process() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string with_line_ends(std::string_view text) {
  const std::string_view end = line_end();
  if (end == "\n") return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n')
      out += end;
    else
      out += c;
  }
  return out;
}

// char8_t text is UTF-8 on every system: the standard library turns it into
// the system's own encoding of file names (UTF-16 on Windows) and back.
std::filesystem::path filesystem_path(std::string_view name) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(name.data()), name.size()));
}

std::string utf8_name(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  return std::string(reinterpret_cast<const char*>(name.data()), name.size());
}

}  // namespace mirelund
