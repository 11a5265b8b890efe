// Ports on this machine's loopback interface where a model server refuses
// every connection or never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace mirelund::testing {

// A socket bound to an ephemeral loopback port and held for the object's
// life, so that no other program can take the port meanwhile.
class HeldPort {
 public:
  // With `listening`, connections are taken by the kernel but never accepted.
  explicit HeldPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        (!listening || ::listen(fd_, 16) == 0) &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 protected:
  int fd_ = -1;

 private:
  int port_ = 0;
};

// A loopback port on which nothing listens: a connection is refused at once.
struct ClosedPort : HeldPort {
  ClosedPort() : HeldPort(false) {}
};

// A loopback port that takes connections and never answers: the kernel
// completes the handshake and a request waits for as long as its client lets it.
struct SilentPort : HeldPort {
  SilentPort() : HeldPort(true) {}

  // Whether a client has connected (and so its request is under way) within
  // `limit`. The connection is left waiting, never accepted.
  bool wait_for_connection(std::chrono::milliseconds limit) const {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
  }
};

}  // namespace mirelund::testing
