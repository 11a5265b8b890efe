// Test support that differs between systems (system_posix.cc,
// system_windows.cc).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mirelund::testing {

// Sets or clears an environment variable of this process; whether it could.
bool set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);

// Reads up to `size` bytes of the open file `fd` from `offset`: the number
// read, 0 at the end, -1 on failure. POSIX's pread leaves the file's
// position; Windows' C library has none, and there the position moves to
// where the read stopped.
long long read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset);

// Gives the file or folder at `path` (a link itself, not followed) the
// modification time `ago` before now; whether it could. std::filesystem
// cannot set a folder's time on Windows.
bool set_modified_ago(const std::string& path, std::chrono::seconds ago);

// Makes this process's writes beyond `bytes` into any file fail, for the
// object's life (RLIMIT_FSIZE, privileges do not lift it). Windows has no
// such limit: there active() is false and nothing changes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::uint64_t previous_ = 0;
  void (*previous_handler_)(int) = nullptr;
};

}  // namespace mirelund::testing
