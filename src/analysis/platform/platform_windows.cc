// Windows: names go to the wide-character calls as UTF-16, files are opened
// as handles and handed to the C runtime as descriptors, and errors are
// given to callers as errno values.

// windows.h first: the others need its types.
// clang-format off
#include <windows.h>
// clang-format on
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "analysis/platform/platform.h"

namespace mirelund {

namespace {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// The errno value nearest to the last Windows error, so that callers word
// the failure as they do on POSIX systems.
int fail_with_last_error() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      errno = ENOENT;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_WRITE_PROTECT:
      errno = EROFS;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_NOT_SAME_DEVICE:
      errno = EXDEV;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    case ERROR_DIR_NOT_EMPTY:
      errno = ENOTEMPTY;
      break;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      errno = EINVAL;
      break;
    case ERROR_TOO_MANY_OPEN_FILES:
      errno = EMFILE;
      break;
    default:
      errno = EIO;
  }
  return -1;
}

}  // namespace

std::string_view path_separators() { return "/\\"; }

std::string shown_path(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

std::string_view line_end() { return "\r\n"; }

std::FILE* open_file(const std::string& name, const char* mode) {
  return _wfopen(wide(name).c_str(), wide(mode).c_str());
}

int remove_file(const std::string& name) {
  return DeleteFileW(wide(name).c_str()) ? 0 : fail_with_last_error();
}

// Files are shared as POSIX files are: others may open one while it is
// written (a library writes it by its name), and a file may be renamed or
// deleted while it is open (the journal is replaced and removed so), which
// takes effect for the name at once and for the data once it is closed.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int create_new_file(const std::string& name) {
  const HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

int create_new_folder(const std::string& name) {
  return CreateDirectoryW(wide(name).c_str(), nullptr) ? 0 : fail_with_last_error();
}

int remove_folder(const std::string& name) {
  return RemoveDirectoryW(wide(name).c_str()) ? 0 : fail_with_last_error();
}

int give_usual_access(int /*fd*/) { return 0; }

int flush_to_disk(int fd) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return FlushFileBuffers(h) ? 0 : fail_with_last_error();
}

// MOVEFILE_WRITE_THROUGH: the call returns once the rename is on the disk.
// A folder in the way is refused as POSIX's rename refuses it (EISDIR), not
// as a denied access.
int replace_file(const std::string& from, const std::string& to) {
  const std::wstring target = wide(to);
  if (MoveFileExW(wide(from).c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    return -1;
  }
  // Another program holding the file open without letting it be deleted
  // (as Excel and LibreOffice hold the workbook they show) makes the
  // replace fail with "access denied" or a sharing violation: a probe for
  // the right to delete it, sharing everything, tells that from a file the
  // user may not change.
  if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
       error == ERROR_LOCK_VIOLATION) &&
      attributes != INVALID_FILE_ATTRIBUTES) {
    const HANDLE probe = CreateFileW(target.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      CloseHandle(probe);
    } else if (GetLastError() == ERROR_SHARING_VIOLATION ||
               GetLastError() == ERROR_LOCK_VIOLATION) {
      errno = EBUSY;
      return -1;
    }
  }
  SetLastError(error);
  return fail_with_last_error();
}

bool replaces_open_files() { return false; }

int flush_folder(const std::string& /*folder*/) { return 0; }

int open_existing_file(const std::string& name, bool for_writing) {
  const std::wstring w = wide(name);
  const DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail_with_last_error();
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    errno = ELOOP;
    return -1;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    errno = EISDIR;
    return -1;
  }
  const HANDLE h =
      CreateFileW(w.c_str(), GENERIC_READ | (for_writing ? GENERIC_WRITE : 0), kShareAll, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h),
                                 (for_writing ? _O_RDWR : _O_RDONLY) | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

int regular_file_size(int fd, bool& regular, std::uint64_t& size) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
    return fail_with_last_error();
  regular = GetFileType(h) == FILE_TYPE_DISK &&
            !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return 0;
}

int truncate_file(int fd, std::uint64_t size) {
  const errno_t error = _chsize_s(fd, static_cast<long long>(size));
  if (error == 0) return 0;
  errno = error;
  return -1;
}

int seek_to_end(int fd) { return _lseeki64(fd, 0, SEEK_END) < 0 ? -1 : 0; }

long long read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (ReadFile(h, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, &at))
    return n;
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  return fail_with_last_error();
}

int link_file(const std::string& from, const std::string& to) {
  return CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr) ? 0
                                                                        : fail_with_last_error();
}

namespace {

std::int64_t ticks(const FILETIME& t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime);
}

FILETIME file_time(std::int64_t ticks) {
  const auto u = static_cast<std::uint64_t>(ticks);
  return {static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

}  // namespace

int read_file_times(const std::string& name, FileTimes& times) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide(name).c_str(), GetFileExInfoStandard, &data))
    return fail_with_last_error();
  times = {ticks(data.ftLastAccessTime), 0, ticks(data.ftLastWriteTime), 0};
  return 0;
}

int write_file_times(const std::string& name, const FileTimes& times) {
  const HANDLE h = CreateFileW(wide(name).c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
  const FILETIME access = file_time(times.access), modification = file_time(times.modification);
  const bool ok = SetFileTime(h, nullptr, &access, &modification);
  if (!ok) fail_with_last_error();
  CloseHandle(h);
  return ok ? 0 : -1;
}

// Windows' own hashing (CNG): the digest needs no cryptographic library.
std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(
                BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
            BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes at most 4 GiB at a time.
  while (ok && !data.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    ok = BCRYPT_SUCCESS(
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0));
    data.remove_prefix(n);
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), digest.size(), 0));
  if (hash) BCryptDestroyHash(hash);
  if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) throw std::runtime_error("could not compute a SHA-256 digest");
  return digest;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide_argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide_argv == nullptr || n != argc) {
    if (wide_argv) LocalFree(wide_argv);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> arguments;
  for (int i = 0; i < n; ++i) arguments.push_back(narrow(wide_argv[i]));
  LocalFree(wide_argv);
  return arguments;
}

void use_utf8_console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

bool desktop_display_available() { return true; }

void close_own_console() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

namespace {

void (*interrupt_handler)() = nullptr;

// Runs on a thread that Windows starts for the event. For a closed console
// window, Windows ends the process soon after this returns, so it never
// returns: the handler ends the process itself.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      interrupt_handler();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void on_interrupt(void (*handler)()) {
  interrupt_handler = handler;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void fail_writes_past_the_file_size_limit() {}

unsigned file_size_limit_hits() { return 0; }

void write_to_stderr(std::string_view text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

void end_process_now(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

}  // namespace mirelund
