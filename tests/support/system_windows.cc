/*
 * Implements the system-dependent test support with Winsock, the C runtime and Win32 file calls.
 * Sockets are kept as plain integers and cast back at each use. Where the system offers no
 * counterpart, as for the file size limit, the object does nothing and says so through its state.
 */
#include <io.h>
#include <winsock2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "loopback_server.h"
#include "system.h"

namespace mirelund::testing {

namespace {

// Winsock is started once for the test program, before the first port.
struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};

}  // namespace

HeldPort::HeldPort(bool listening) {
  static Winsock winsock;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  socket_ = static_cast<std::intptr_t>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // Binding to port 0 picks a free port, which getsockname reads back; port_ is set only if every
  // step worked.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      (!listening || ::listen(s, 16) == 0) &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() {
  if (socket_ != -1) ::closesocket(static_cast<SOCKET>(socket_));
}

bool HeldPort::connection_waiting(std::chrono::milliseconds limit) const {
  WSAPOLLFD waiting{static_cast<SOCKET>(socket_), POLLRDNORM, 0};
  // Only a result of 1 means a waiting connection; a time-out and an error both give false.
  return WSAPoll(&waiting, 1, static_cast<int>(limit.count())) == 1;
}

long long read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  // Seek and read are two steps, so threads must not share fd here without a lock of their own.
  if (_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  // _read returns an int, so one call is capped at 1 GiB: a request for 3 GiB gets at most that,
  // and the caller reads on from the new offset.
  return _read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

// The C runtime's own copy of the environment, which getenv reads.
bool set_environment(const std::string& name, const std::string& value) {
  return _putenv_s(name.c_str(), value.c_str()) == 0;
}

// This runtime removes a variable given an empty value, so set_environment with "" unsets it too.
void unset_environment(const std::string& name) { _putenv_s(name.c_str(), ""); }

// A folder's times are set through a handle that only backup semantics
// open.
bool set_modified_ago(const std::string& path, std::chrono::seconds ago) {
  const HANDLE h =
      CreateFileW(std::filesystem::path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  // The two 32-bit halves are joined so that the subtraction can borrow across them; 60 seconds
  // take off 600,000,000 units.
  t.QuadPart -= static_cast<ULONGLONG>(ago.count()) * 10'000'000;  // 100 ns units
  const FILETIME then{t.LowPart, t.HighPart};
  // The null pointers leave the creation and access times as they are.
  const bool set = SetFileTime(h, nullptr, nullptr, &then);
  CloseHandle(h);
  return set;
}

FileSizeLimit::FileSizeLimit(std::uint64_t) {}
FileSizeLimit::~FileSizeLimit() = default;

}  // namespace mirelund::testing
