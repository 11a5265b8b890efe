/*
 * Runs a scripted HTTP server inside the test process. A POST or GET is recorded and matched to
 * its reply under one mutex; then, with the mutex free again, the reply waits if it is held and is
 * sent whole or in pieces. The test's thread changes the script, the responder and the records
 * through StubServer under that same mutex, so both sides may run at once. The remaining functions
 * build replies, turning the identifiers found in a prompt into a JSON answer. Handlers are
 * registered before the server listens, and held replies are released before it is stopped.
 */
#include "stub_server.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "analysis/entries/codebook.h"

namespace mirelund::testing {

namespace {

// An httplib server on an ephemeral port, served from its own thread.
// Register handlers on http() before start(); stopped on destruction.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() {
    // There is no thread to end when start() was never called or could not bind.
    if (!thread_.joinable()) return;
    // A stop that comes before the thread has begun to serve finds nothing
    // to stop, so it is repeated until the thread has returned.
    do server_.stop();
    while (served_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return server_; }

  // Binds `host` and serves; false when the host cannot be bound. Throws
  // std::runtime_error when the port is bound but is not served within
  // kServeLimit (the server's thread returned, or never began).
  bool start(const std::string& host) {
    host_ = host;
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) return false;
    // A std::thread cannot be waited for with a time limit, so the task's future stands in for it:
    // it becomes ready when listen_after_bind() returns. start() and the destructor both poll it.
    std::packaged_task<bool()> serve([this] { return server_.listen_after_bind(); });
    served_ = serve.get_future();
    thread_ = std::thread(std::move(serve));
    const auto deadline = std::chrono::steady_clock::now() + kServeLimit;
    // Ends when the server runs, when its thread has returned, or at the deadline. The 1 ms wait
    // on the future also serves as the pause between checks.
    while (!server_.is_running() &&
           served_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
    }
    if (server_.is_running() &&
        served_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      return true;
    // The address is taken before port_ is reset, so that the message names the real port. An
    // exception from here still leads to ~LoopbackServer, since StubServer's state_ is already
    // built, and the thread is joined there.
    const std::string where = url();
    port_ = -1;
    throw std::runtime_error(
        "the stand-in server bound " + where + " but " +
        (served_.wait_for(std::chrono::seconds(0)) == std::future_status::ready
             ? "could not serve it"
             : "did not begin to serve it within " + std::to_string(kServeLimit.count()) + " s"));
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const {
    return "http://" + (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
           std::to_string(port_);
  }

 private:
  static constexpr std::chrono::seconds kServeLimit{10};

  httplib::Server server_;
  std::thread thread_;
  std::future<bool> served_;  // ready once the serving thread has returned
  std::string host_;
  int port_ = -1;
};

}  // namespace

std::string RecordedRequest::member(const std::string& name) const {
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object and
  // so gives "".
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return "";
  const auto it = json.find(name);
  return it != json.end() ? it->dump() : "";
}

std::string RecordedRequest::prompt() const {
  const std::string text = member("prompt");
  // member() returns JSON text, so only a string starts with a quote; a number or a missing member
  // gives "". The second parse undoes the escapes, turning \n back into a line break.
  return text.starts_with('"') ? nlohmann::json::parse(text).get<std::string>() : "";
}

ScriptedReply generated(const std::string& text) {
  // An ordered_json keeps the members in the order written here, where the plain type would sort
  // them.
  nlohmann::ordered_json body = {{"model", "gemma2:2b"}, {"response", text}, {"done", true}};
  return {200, body.dump()};
}

struct StubServer::State {
  // Guards the members below except loopback. The handlers take it on the server's threads, the
  // StubServer methods on the caller's.
  mutable std::mutex mu;
  std::deque<ScriptedReply> script;
  Responder responder;
  std::map<std::string, ScriptedReply> get_replies;
  std::vector<RecordedRequest> requests, get_requests;
  // Counted apart from the lists, so that numbering goes on when earlier requests are dropped.
  int posts = 0, gets = 0;
  bool keep = true;
  std::condition_variable released_cv;
  bool released = false;
  // Last, so the server stops before the state its handlers use goes away.
  LoopbackServer loopback;

  // Records the request, alone when requests are not kept; with the lock held.
  RecordedRequest& record(std::vector<RecordedRequest>& list, int& count,
                          const httplib::Request& req) {
    // With keep false the third request leaves a list of one entry, whose number is 3.
    if (!keep) list.clear();
    list.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body, ++count,
                    req.get_header_value("Authorization")});
    return list.back();
  }
  ScriptedReply reply_to_post(const httplib::Request& req) {
    std::lock_guard lock(mu);
    // The reference points into the vector, where a later request could move or clear it. It holds
    // good only under the lock, which is why the responder is called before the lock is let go.
    const RecordedRequest& request = record(requests, posts, req);
    if (!script.empty()) {
      // A scripted reply is used up by one POST; the responder gets its turn only once the queue
      // is empty.
      ScriptedReply reply = std::move(script.front());
      script.pop_front();
      return reply;
    }
    if (responder) return responder(request);
    return {500, R"({"error":"no scripted reply"})"};
  }
  ScriptedReply reply_to_get(const httplib::Request& req) {
    std::lock_guard lock(mu);
    record(get_requests, gets, req);
    const auto it = get_replies.find(req.path);
    // The reply is copied, not taken out, so the same path can be asked for again and again.
    return it != get_replies.end() ? it->second : ScriptedReply{404, R"({"error":"not found"})"};
  }
  void wait_if_held(const ScriptedReply& reply) {
    if (!reply.held) return;
    // Waiting gives up the mutex, so other requests are served meanwhile and release() can get in.
    // The flag is not reset, so a held reply that arrives after release() passes straight through.
    std::unique_lock lock(mu);
    released_cv.wait(lock, [this] { return released; });
  }
  static void send(ScriptedReply reply, const httplib::Request& req, httplib::Response& res) {
    res.status = reply.status;
    if (!reply.content_encoding.empty()) res.set_header("Content-Encoding", reply.content_encoding);
    if (!reply.retry_after.empty()) res.set_header("Retry-After", reply.retry_after);
    if (reply.pieces.empty()) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // httplib would compress a body of pieces for a client that accepts
    // gzip, and hold every piece back until the last; sent as written, each
    // piece goes out as it comes. (The request is httplib's own, not const.)
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    // The provider runs after this function has returned, so it must own the pieces. The shared
    // pointer also lets the std::function holding it be copied without copying them.
    auto pieces = std::make_shared<std::vector<std::string>>(std::move(reply.pieces));
    // Each call sends one piece. With pieces "a" and "b" and a gap of 50 ms, the first call writes
    // "a" at once, the second sleeps 50 ms and writes "b", and the third ends the body.
    auto next_piece = [pieces, gap = reply.gap, next = std::size_t{0}](
                          std::size_t, httplib::DataSink& sink) mutable {
      if (next == pieces->size()) {
        sink.done();
        return true;
      }
      if (next > 0) std::this_thread::sleep_for(gap);
      const std::string& piece = (*pieces)[next++];
      return sink.write(piece.data(), piece.size());
    };
    res.set_chunked_content_provider(reply.content_type, std::move(next_piece));
  }
};

StubServer::StubServer(const std::string& host) : state_(std::make_unique<State>()) {
  State& s = *state_;
  // The handlers refer to the State on the heap, which outlives them because its loopback member
  // stops the server first.
  s.loopback.http().Post(".*", [&s](const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply = s.reply_to_post(req);
    s.wait_if_held(reply);
    State::send(std::move(reply), req, res);
  });
  s.loopback.http().Get(".*", [&s](const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply = s.reply_to_get(req);
    s.wait_if_held(reply);
    State::send(std::move(reply), req, res);
  });
  // A false result is not lost: port_ is then not positive, and ok() reports it.
  s.loopback.start(host);
}

// Must come before state_ is destroyed: a handler still waiting on a held reply would keep the
// serving thread from returning, and ~LoopbackServer waits for that thread.
StubServer::~StubServer() { release(); }

bool StubServer::ok() const { return state_->loopback.ok(); }
int StubServer::port() const { return state_->loopback.port(); }
std::string StubServer::url() const { return state_->loopback.url(); }

void StubServer::answer(ScriptedReply reply) {
  std::lock_guard lock(state_->mu);
  state_->script.push_back(std::move(reply));
}

void StubServer::answer_get(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(state_->mu);
  // A second reply for the same path replaces the first; nothing is queued as it is for a POST.
  state_->get_replies[path] = std::move(reply);
}

void StubServer::hold_models(const std::vector<std::string>& names, bool held) {
  // Made an array explicitly, so that no names gives "models": [] and not null.
  nlohmann::json models = nlohmann::json::array();
  for (const auto& name : names) models.push_back({{"name", name}, {"model", name}, {"size", 1}});
  ScriptedReply reply{200, nlohmann::json{{"models", models}}.dump()};
  reply.held = held;
  answer_get("/api/tags", reply);
}

void StubServer::respond_with(Responder responder) {
  std::lock_guard lock(state_->mu);
  state_->responder = std::move(responder);
}

void StubServer::release() {
  {
    // Setting the flag under the lock keeps a handler from missing the wake-up between its check
    // and its sleep. All are notified, since several replies may be held at once.
    std::lock_guard lock(state_->mu);
    state_->released = true;
  }
  state_->released_cv.notify_all();
}

std::vector<RecordedRequest> StubServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<std::string> StubServer::prompts() const {
  std::vector<std::string> out;
  // requests() returns a copy, so the bodies are parsed without holding up the server.
  for (const auto& request : requests()) out.push_back(request.prompt());
  return out;
}

std::vector<RecordedRequest> StubServer::get_requests() const {
  std::lock_guard lock(state_->mu);
  return state_->get_requests;
}

void StubServer::keep_requests(bool keep) {
  std::lock_guard lock(state_->mu);
  // Takes effect with the next request of each method; what is already recorded stays until then.
  state_->keep = keep;
}

void StubServer::clear_requests() {
  std::lock_guard lock(state_->mu);
  // Only the records go: queued replies, GET replies and the responder stay in force.
  state_->requests.clear();
  state_->get_requests.clear();
  state_->posts = state_->gets = 0;
}

std::vector<std::string> prompt_ids(const std::string& prompt) {
  std::vector<std::string> ids;
  const std::string mark = "[ID: ";
  for (std::size_t at = prompt.find(mark); at != std::string::npos; at = prompt.find(mark, at)) {
    const std::size_t begin = at + mark.size();
    // An identifier must close on its own line. In "[ID: ab\n[ID: 12]" the first mark meets the
    // line break before a bracket and is skipped; the search resumes at 5, finds the next mark at
    // 8, and yields "12".
    const std::size_t end = prompt.find_first_of("]\n", begin);
    if (end != std::string::npos && prompt[end] == ']') {
      ids.push_back(prompt.substr(begin, end - begin));
      at = end + 1;
    } else {
      at = begin;
    }
  }
  return ids;
}

namespace {

// The model's answer to `prompt`: an analysis of every comment it lists.
std::string analysis_of(const std::string& prompt, const AnswerStyle& style) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : prompt_ids(prompt)) {
    // An empty identifier does not count as digits and stays a string. By default "7" becomes 7
    // while "a7" stays "a7"; stoll needs the number to fit a long long.
    const bool digits = !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
    const Verdict verdict = style.verdict ? style.verdict(id) : Verdict{};
    // The member names come from the codebook, so the answer follows it when they change.
    const Codebook& c = default_codebook();
    list.push_back({{c.id_member, digits && !style.ids_as_strings ? nlohmann::json(std::stoll(id))
                                                                  : nlohmann::json(id)},
                    {c.topics_member, verdict.topics},
                    {c.sentiment_member, verdict.sentiment},
                    {c.score_member, verdict.score}});
  }
  const nlohmann::json answer = {{default_codebook().answer_list, list}};
  return style.fenced ? "```json\n" + answer.dump(2) + "\n```" : answer.dump();
}

}  // namespace

Responder every_comment_answered(AnswerStyle style) {
  return [style = std::move(style)](const RecordedRequest& request) {
    // Unlike member(), this throws on a body that is not JSON, as at() below does when there is no
    // prompt.
    const auto body = nlohmann::json::parse(request.body);
    // Checked first, since a request with keep_alive is answered without needing a prompt.
    if (body.contains("keep_alive")) return ScriptedReply{200, "{}"};
    return generated(analysis_of(body.at("prompt").get<std::string>(), style));
  };
}

}  // namespace mirelund::testing
