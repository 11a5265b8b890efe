// Helpers shared by the test programs, the benchmarks and the fuzz targets:
// temporary folders, whole files, the standard output caught, environment
// variables set for a while, and bounded waits. No test framework here: a
// helper says what went wrong by its result or by an exception, and the
// caller fails in its own framework's way.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "system.h"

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

// The whole of a file, byte for byte. Throws std::runtime_error when the
// file cannot be opened or read, so that a missing file is never taken for
// an empty one.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string() + " to read it");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return text.str();
}

// The whole of a file that is read once and then removed, such as a
// program's captured output; "" when there is no such file.
inline std::string read_whole_file_once(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "";
  std::string text = read_file(path);
  std::filesystem::remove(path, ec);
  return text;
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The shared real-world fixtures: in the folder MIRELUND_SHARED_FIXTURES
// names, else beside the project; empty when absent.
inline std::string shared_fixture_dir() {
  namespace fs = std::filesystem;
  const char* named = std::getenv("MIRELUND_SHARED_FIXTURES");
  const fs::path base = named && *named
                            ? fs::path(named)
                            : fs::path(MIRELUND_SOURCE_DIR) / ".." / "shared" / "fixtures";
  return fs::is_directory(base / "xlsx") ? (base / "xlsx").string() : std::string();
}

// Catches what the process writes on its standard output (file descriptor
// 1, and so std::cout and printf alike) for the object's life, in a
// temporary file of its own; the output goes back where it went before
// when the object goes, even when a test ends by an exception. Captures
// nest; a test framework's own messages written meanwhile are caught too.
class StdoutCapture {
 public:
  StdoutCapture() {
    flush();
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    if (!file_ || saved_ < 0 || ::dup2(::fileno(file_), STDOUT_FILENO) < 0) {
      if (saved_ >= 0) ::close(saved_);
      if (file_) std::fclose(file_);
      throw std::runtime_error("cannot capture the standard output");
    }
  }
  ~StdoutCapture() {
    flush();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    flush();
    std::string text;
    char buffer[1 << 14];
    for (;;) {
      const long long n = read_at(::fileno(file_), buffer, sizeof buffer, text.size());
      if (n < 0) throw std::runtime_error("cannot read the captured standard output");
      if (n == 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  static void flush() {
    std::cout.flush();
    std::fflush(stdout);
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// Runs `f` and returns what it wrote on the standard output.
template <class F>
std::string stdout_of(F&& f) {
  const StdoutCapture capture;
  std::forward<F>(f)();
  return capture.text();
}

// Sets and unsets environment variables for the object's life; each one it
// changed is put back as it was, set or not, when the object goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? (void)set_environment(it->first, *it->second) : unset_environment(it->first);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    if (!set_environment(name, value)) throw std::runtime_error("cannot set " + name);
  }
  void unset(const std::string& name) {
    remember(name);
    unset_environment(name);
  }

 private:
  void remember(const std::string& name) {
    for (const auto& [saved, value] : saved_)
      if (saved == name) return;
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every environment variable through which an HTTP client (curl among
// them) would pick a proxy names `proxy`, and none names an exception to
// it, for the object's life.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      environment_.set(name, proxy);
    for (const char* name : {"no_proxy", "NO_PROXY"}) environment_.unset(name);
  }

 private:
  ScopedEnvironment environment_;
};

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
