// Test support that differs between systems (system_posix.cc,
// system_windows.cc).
#pragma once

#include <cstdint>
#include <string>

namespace mirelund::testing {

// Sets or clears an environment variable of this process; whether it could.
bool set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);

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
