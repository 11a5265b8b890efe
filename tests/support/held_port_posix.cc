/*
 * Binds a TCP socket to loopback with port 0, so the kernel picks a free port, which getsockname
 * reads back for url(). The descriptor stays open until destruction.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_server.h"

namespace mirelund::testing {

HeldPort::HeldPort(bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  socket_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // If any step fails, port_ stays 0.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      (!listening || ::listen(fd, 16) == 0) &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() {
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

// Polls without accepting, so the connection stays queued for later calls.
bool HeldPort::connection_waiting(std::chrono::milliseconds limit) const {
  pollfd waiting{static_cast<int>(socket_), POLLIN, 0};
  return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace mirelund::testing
