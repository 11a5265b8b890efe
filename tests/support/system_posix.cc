/*
 * Implements the system-dependent test support with POSIX calls: held loopback ports, reads at an
 * offset, environment variables, file times and a limit on file size. Environment, size limit and
 * signal handling belong to the whole process, so a change made here reaches every thread.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "loopback_server.h"
#include "system.h"

namespace mirelund::testing {

HeldPort::HeldPort(bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  socket_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so bind picks a free one and getsockname tells which. port_ is set only
  // if every step worked.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      (!listening || ::listen(fd, 16) == 0) &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() {
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

bool HeldPort::connection_waiting(std::chrono::milliseconds limit) const {
  pollfd waiting{static_cast<int>(socket_), POLLIN, 0};
  // A listening socket becomes readable when a connection awaits accept. A time-out (0) and a
  // failure (-1) both give false.
  return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
}

long long read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, buffer, size, static_cast<off_t>(offset));
}

bool set_environment(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

void unset_environment(const std::string& name) { ::unsetenv(name.c_str()); }

bool set_modified_ago(const std::string& path, std::chrono::seconds ago) {
  // The first entry is the access time, left alone; the second is the modification time, in whole
  // seconds.
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - ago.count(), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Past the limit a write fails with EFBIG, once SIGXFSZ no longer ends the
// process.
FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  // Only the soft limit is changed. The hard one stays, so the destructor may raise the soft limit
  // again without privileges.
  previous_ = limit.rlim_cur;
  previous_handler_ = signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = bytes;
  active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  if (!active_) return;
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  // The limit goes back before the handler, so that no write meets the lowered limit with the
  // signal active again.
  limit.rlim_cur = previous_;
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, previous_handler_);
}

}  // namespace mirelund::testing
