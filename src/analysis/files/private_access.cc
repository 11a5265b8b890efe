#include "analysis/files/private_access.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace mirelund {

namespace {

// Execute bits are left out: a file of mode 0611 passes this mask, one of 0640 does not.
constexpr mode_t kOtherAccess = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

}  // namespace

namespace {

// An absolute path from the environment variable `name`; the XDG base
// directory rules ignore a relative one.
std::string absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

// Whether `path` is a real folder of this user's that nobody else may enter.
bool is_own_closed_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// This user's home folder: $HOME, else the account's entry.
std::string home_folder() {
  std::string home = absolute_from_environment("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{}, *found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    home = found->pw_dir;
  return home;
}

// Makes the folder `path` and those missing above it, each open to its
// owner alone, as the XDG base directory rules ask for a missing cache
// folder. A failure shows when the private folder is made in it.
void make_folders(const std::string& path) {
  std::filesystem::path made;
  for (const std::filesystem::path& step : std::filesystem::path(path)) {
    made /= step;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::string private_folder_root() {
  // Made by the system for this user alone, and gone when the user logs out.
  const std::string runtime = absolute_from_environment("XDG_RUNTIME_DIR");
  if (!runtime.empty() && is_own_closed_folder(runtime)) return runtime;
  std::string cache = absolute_from_environment("XDG_CACHE_HOME");
  if (cache.empty()) {
    const std::string home = home_folder();
    if (!home.empty()) cache = (std::filesystem::path(home) / ".cache").string();
  }
  if (!cache.empty()) {
    make_folders(cache);
    return cache;
  }
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string() : temp.string();
}

std::string private_folder_path(const std::string& root) {
  return (std::filesystem::path(root) / fmt::format("mirelund-{}", ::geteuid())).string();
}

void make_private_folder(const std::string& path) {
  auto refuse = [&](const std::string& why) {
    return std::runtime_error(
        fmt::format("Cannot use the private working folder {}: {}", path, why));
  };
  // Only a folder made by this call has its mode set; one already there is judged below as found,
  // never repaired.
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The user's umask may have taken more than the others' access away.
    if (::chmod(path.c_str(), 0700) != 0) throw refuse(std::strerror(errno));
  } else if (errno != EEXIST) {
    throw refuse(std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw refuse(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) throw refuse("it is a symbolic link, not a folder");
  if (!S_ISDIR(st.st_mode)) throw refuse("it is not a folder");
  if (st.st_uid != ::geteuid())
    throw refuse(fmt::format("it belongs to another user (user id {})", st.st_uid));
  // The mask takes in the set-id and sticky bits, so 01700 is refused too.
  if ((st.st_mode & 07777) != 0700)
    throw refuse(fmt::format("its mode is {:04o}, not 0700", st.st_mode & 07777));
}

std::string private_file_problem(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if (st.st_mode & kOtherAccess) return "other users may read or write it";
  return {};
}

bool make_owner_only(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if ((st.st_mode & 07777) == (S_IRUSR | S_IWUSR)) return true;
  return ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
}

LockResult lock_exclusively(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // errno stays as flock left it, for the caller to report.
    return errno == EWOULDBLOCK ? LockResult::kHeldElsewhere : LockResult::kFailed;
  }
  return LockResult::kLocked;
}

bool names_open_file(const std::string& path, int fd) {
  struct stat named {
  }, open{};
  // Inode numbers repeat across file systems, so the device must match too.
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool belongs_to_this_user(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

bool private_file_holds(const std::string& path, std::string_view content) {
  // One call answers the common case, an empty dump that holds nothing.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
      named.st_uid != ::geteuid() || (named.st_mode & kOtherAccess) ||
      static_cast<std::uint64_t>(named.st_size) != content.size())
    return false;
  if (content.empty()) return true;
  // The path may have changed since lstat: a link now fails the open, and a FIFO cannot block it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat opened {};
  // Matching device and inode carry the owner and mode checks above over to this descriptor.
  bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev &&
              opened.st_ino == named.st_ino && opened.st_size == named.st_size;
  char buffer[1 << 16];
  while (same && !content.empty()) {
    // Short reads are fine: 70000 bytes may take 65536, then 4464.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || content.substr(0, static_cast<std::size_t>(n)) !=
                      std::string_view(buffer, static_cast<std::size_t>(n))) {
      same = false;
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return same;
}

}  // namespace mirelund
