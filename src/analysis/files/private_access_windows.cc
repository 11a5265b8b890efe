// Windows' form of the private working folder, the owner's files and the
// lock. Windows has no modes: a file takes the access of its folder, and the
// user's own temporary folder (%TEMP%) is open to the user and the
// administrators alone, so the working folder needs no user id in its name
// and no mode of its own. What is checked is that a file or folder is no
// link and belongs to this user.
#include <fmt/format.h>

// windows.h first: the others need its types.
// clang-format off
#include <windows.h>
// clang-format on
#include <aclapi.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "analysis/files/private_access.h"
#include "analysis/platform/platform.h"

namespace mirelund {

namespace {

// One of this process's token's identities: the user, or the owner it
// gives the objects it creates (the Administrators group for an elevated
// administrator).
std::vector<BYTE> token_sid(TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, which, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  std::vector<BYTE> sid;
  if (size > 0 && GetTokenInformation(token, which, info.data(), size, &size)) {
    PSID s = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
    sid.assign(static_cast<BYTE*>(s), static_cast<BYTE*>(s) + GetLengthSid(s));
  }
  CloseHandle(token);
  return sid;
}

// Whether `owner` is this user (or this process's default owner).
bool is_this_user(PSID owner) {
  if (owner == nullptr || !IsValidSid(owner)) return false;
  for (TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
    std::vector<BYTE> sid = token_sid(which);
    if (!sid.empty() && EqualSid(owner, sid.data())) return true;
  }
  return false;
}

// Empty when the object's owner is this user; the reason otherwise.
std::string owner_problem(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS)
    return "its owner cannot be read";
  const bool ours = is_this_user(owner);
  LocalFree(descriptor);
  return ours ? std::string() : std::string("it belongs to another user");
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The file or folder at `path` itself (a link is not followed), for its
// identity and owner only.
HANDLE open_for_query(const std::string& path) {
  return CreateFileW(filesystem_path(path).c_str(), READ_CONTROL,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

std::string private_folder_root() {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string() : utf8_name(temp);
}

std::string private_folder_path(const std::string& root) {
  return utf8_name(filesystem_path(root) / "mirelund");
}

void make_private_folder(const std::string& path) {
  auto refuse = [&](const std::string& why) {
    return std::runtime_error(
        fmt::format("Cannot use the private working folder {}: {}", path, why));
  };
  const std::filesystem::path folder = filesystem_path(path);
  // Worded as on POSIX systems ("No such file or directory").
  if (create_new_folder(path) != 0 && errno != EEXIST) throw refuse(std::strerror(errno));
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw refuse("it cannot be read");
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    throw refuse("it is a symbolic link, not a folder");
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) throw refuse("it is not a folder");
  const HANDLE h = open_for_query(path);
  if (h == INVALID_HANDLE_VALUE) throw refuse("its owner cannot be read");
  const std::string problem = owner_problem(h);
  CloseHandle(h);
  if (!problem.empty()) throw refuse(problem);
}

std::string private_file_problem(int fd) { return owner_problem(handle_of(fd)); }

bool make_owner_only(int /*fd*/) { return true; }

// The lock covers one byte far past the end of any file: Windows' locks
// keep other openings from the bytes they cover, and the file's own bytes
// stay readable to a second opening (the line that names a kept journal).
LockResult lock_exclusively(int fd) {
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  if (LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return LockResult::kLocked;
  if (GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING)
    return LockResult::kHeldElsewhere;
  errno = EIO;
  return LockResult::kFailed;
}

bool names_open_file(const std::string& path, int fd) {
  const HANDLE named = open_for_query(path);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  const bool same = GetFileInformationByHandle(named, &a) &&
                    GetFileInformationByHandle(handle_of(fd), &b) &&
                    !(a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(named);
  return same;
}

bool belongs_to_this_user(const std::string& path) {
  const HANDLE h = open_for_query(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ours = owner_problem(h).empty();
  CloseHandle(h);
  return ours;
}

bool private_file_holds(const std::string& path, std::string_view content) {
  const int fd = open_existing_file(path, false);
  if (fd < 0) return false;
  bool regular = false;
  std::uint64_t size = 0;
  bool same = regular_file_size(fd, regular, size) == 0 && regular && size == content.size() &&
              private_file_problem(fd).empty();
  char buffer[1 << 16];
  std::uint64_t at = 0;
  while (same && !content.empty()) {
    const long long n = read_at(fd, buffer, std::min(sizeof buffer, content.size()), at);
    if (n <= 0 || content.substr(0, static_cast<std::size_t>(n)) !=
                      std::string_view(buffer, static_cast<std::size_t>(n))) {
      same = false;
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return same;
}

}  // namespace mirelund
