// Helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace mirelund::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("mirelund-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The shared real-world fixtures, beside the project; empty when absent.
inline std::string shared_fixture_dir() {
  std::filesystem::path dir =
      std::filesystem::path(MIRELUND_SOURCE_DIR) / ".." / "shared" / "fixtures" / "xlsx";
  return std::filesystem::is_directory(dir) ? dir.string() : std::string();
}

// How long a test waits for what takes milliseconds when all is well: long
// enough for a loaded machine, short enough that a fault fails the test
// well before ctest's own time-out.
inline constexpr std::chrono::seconds kPatience{30};

// Checks `done` every `step` until it holds or `limit` has passed; whether
// it held. The caller fails, saying what it waited for, when it did not.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace mirelund::testing
