// An in-process HTTP server for the model client's tests: it records every
// request and answers from a script.
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace mirelund::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

struct ScriptedReply {
  ScriptedReply(int status = 200, std::string body = "",
                std::string content_type = "application/json",
                std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status),
        body(std::move(body)),
        content_type(std::move(content_type)),
        delay(delay) {}

  int status;
  std::string body;
  std::string content_type;
  // Wait this long before answering.
  std::chrono::milliseconds delay;
  // When set, the body is sent in these pieces, `gap` apart.
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{0};
};

// A generate reply carrying `text` as the model's answer.
inline ScriptedReply generated(const std::string& text) {
  nlohmann::ordered_json body = {{"model", "gemma2:2b"}, {"response", text}, {"done", true}};
  return {200, body.dump()};
}

class StubServer {
 public:
  // Binds `host` on an ephemeral port; ok() is false when the host cannot be bound.
  explicit StubServer(const std::string& host = "127.0.0.1") : host_(host) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ScriptedReply reply;
      {
        std::lock_guard lock(mu_);
        requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
        if (!script_.empty()) {
          reply = std::move(script_.front());
          script_.pop_front();
        } else if (responder_) {
          reply = responder_(requests_.back());
        } else {
          reply = {500, R"({"error":"no scripted reply"})"};
        }
      }
      std::this_thread::sleep_for(reply.delay);
      res.status = reply.status;
      if (reply.pieces.empty()) {
        res.set_content(reply.body, reply.content_type.c_str());
        return;
      }
      auto pieces = std::make_shared<std::vector<std::string>>(reply.pieces);
      auto gap = reply.gap;
      res.set_chunked_content_provider(
          reply.content_type.c_str(),
          [pieces, gap, next = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            if (next == pieces->size()) {
              sink.done();
              return true;
            }
            if (next > 0) std::this_thread::sleep_for(gap);
            const std::string& piece = (*pieces)[next++];
            return sink.write(piece.data(), piece.size());
          });
    });
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StubServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const {
    return "http://" + (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
           std::to_string(port_);
  }

  void answer(ScriptedReply reply) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(reply));
  }
  // Answers every request not scripted by answer().
  void respond_with(std::function<ScriptedReply(const RecordedRequest&)> responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::string host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mu_;
  std::deque<ScriptedReply> script_;
  std::function<ScriptedReply(const RecordedRequest&)> responder_;
  std::vector<RecordedRequest> requests_;
};

// A loopback port on which nothing listens: bound but never listening, so a
// connection is refused at once, and no other program can take the port
// while the object lives.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace mirelund::testing
