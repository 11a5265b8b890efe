// HTTP servers on this machine's loopback interface, for tests and
// benchmarks that stand in for the model server.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace mirelund::testing {

// An httplib server on an ephemeral port, served from its own thread.
// Register handlers on http() before start(); stopped on destruction.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return server_; }

  // Binds `host` and serves; false when the host cannot be bound.
  bool start(const std::string& host = "127.0.0.1") {
    host_ = host;
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const {
    return "http://" + (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
           std::to_string(port_);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::string host_;
  int port_ = -1;
};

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

 private:
  int fd_ = -1;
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
};

}  // namespace mirelund::testing
