// Ports on this machine's loopback interface where a model server refuses
// every connection or never answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mirelund::testing {

// A socket bound to an ephemeral loopback port and held for the object's
// life, so that no other program can take the port meanwhile.
class HeldPort {
 public:
  // With `listening`, connections are taken by the kernel but never accepted.
  explicit HeldPort(bool listening);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 protected:
  // Whether a client's connection waits to be accepted, within `limit`.
  bool connection_waiting(std::chrono::milliseconds limit) const;

 private:
  std::intptr_t socket_ = -1;  // a descriptor, or a Windows SOCKET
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
    return connection_waiting(limit);
  }
};

}  // namespace mirelund::testing
