// An in-process HTTP server for the model client's tests: it records every
// request and answers from a script.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"

namespace mirelund::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

struct ScriptedReply {
  ScriptedReply(int status = 200, std::string body = "",
                std::string content_type = "application/json")
      : status(status), body(std::move(body)), content_type(std::move(content_type)) {}

  int status;
  std::string body;
  std::string content_type;
  // When set, nothing is sent until release() or the server stops: the
  // client meets silence for as long as it is willing to wait.
  bool held = false;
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
  explicit StubServer(const std::string& host = "127.0.0.1") {
    loopback_.http().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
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
      if (reply.held) {
        std::unique_lock lock(mu_);
        released_cv_.wait(lock, [this] { return released_; });
      }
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
    loopback_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ScriptedReply reply{404, R"({"error":"not found"})"};
      {
        std::lock_guard lock(mu_);
        get_requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), ""});
        if (auto it = get_replies_.find(req.path); it != get_replies_.end()) reply = it->second;
      }
      if (reply.held) {
        std::unique_lock lock(mu_);
        released_cv_.wait(lock, [this] { return released_; });
      }
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type.c_str());
    });
    loopback_.start(host);
  }
  ~StubServer() { release(); }
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  bool ok() const { return loopback_.ok(); }
  int port() const { return loopback_.port(); }
  std::string url() const { return loopback_.url(); }

  void answer(ScriptedReply reply) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(reply));
  }
  // Answers every GET of `path` with `reply` (others get 404).
  void answer_get(const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mu_);
    get_replies_[path] = std::move(reply);
  }
  // Answers GET /api/tags with these models, as Ollama lists them; with
  // `held`, only once release() is called.
  void hold_models(const std::vector<std::string>& names, bool held = false) {
    nlohmann::json models = nlohmann::json::array();
    for (const auto& name : names) models.push_back({{"name", name}, {"model", name}, {"size", 1}});
    ScriptedReply reply{200, nlohmann::json{{"models", models}}.dump()};
    reply.held = held;
    answer_get("/api/tags", reply);
  }
  // Answers every request not scripted by answer().
  void respond_with(std::function<ScriptedReply(const RecordedRequest&)> responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }
  // Lets held replies go out.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  // The POST requests received, in order.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The GET requests received, in order.
  std::vector<RecordedRequest> get_requests() const {
    std::lock_guard lock(mu_);
    return get_requests_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<ScriptedReply> script_;
  std::function<ScriptedReply(const RecordedRequest&)> responder_;
  std::map<std::string, ScriptedReply> get_replies_;
  std::vector<RecordedRequest> requests_, get_requests_;
  std::condition_variable released_cv_;
  bool released_ = false;
  // Last, so the server stops before the state its handler uses goes away.
  LoopbackServer loopback_;
};

// Answers each generate request with an analysis of every "[ID: n]" line,
// writing the identifiers back as the model would: as numbers, or as
// strings when `ids_as_strings`; answers the unload with 200.
inline void answer_everything(StubServer& server, bool ids_as_strings = false) {
  server.respond_with([ids_as_strings](const RecordedRequest& request) {
    const auto body = nlohmann::json::parse(request.body);
    if (body.contains("keep_alive")) return ScriptedReply{200, "{}"};
    const std::string prompt = body["prompt"];
    nlohmann::json list = nlohmann::json::array();
    const std::regex id_line(R"(\[ID: ([0-9]+)\])");
    for (std::sregex_iterator it(prompt.begin(), prompt.end(), id_line), end; it != end; ++it) {
      const std::string id = (*it)[1];
      list.push_back({{"id", ids_as_strings ? nlohmann::json(id) : nlohmann::json(std::stoi(id))},
                      {"temas", {"Personal"}},
                      {"sentimiento", "POSITIVO"},
                      {"puntuacion", 8}});
    }
    return generated(nlohmann::json{{"analisis", list}}.dump());
  });
}

}  // namespace mirelund::testing
