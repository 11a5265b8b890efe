// A stand-in for the model server on a loopback port, for tests and
// benchmarks: it records every request and answers from a script (held
// replies, trickled bodies, errors) or from a responder, such as the one that
// answers every comment a prompt lists. The ports of loopback_server.h stand
// for a server that refuses connections or never answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "loopback_server.h"

namespace mirelund::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
  // 1 for the first request of its method since the server started or
  // clear_requests() was called.
  int number = 0;
  // The Authorization header as sent; empty when there was none.
  std::string authorization{};

  // The "prompt" of a JSON body; empty when it has none.
  std::string prompt() const;
  // The JSON text of a member of a JSON body ("0", "\"gemma2:2b\""); empty
  // when it has none.
  std::string member(const std::string& name) const;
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
  // When set, the body is sent as encoded this way ("gzip"), as written.
  std::string content_encoding;
  // When set, sent as the Retry-After header.
  std::string retry_after;
  // When set, the body is sent in these pieces, `gap` apart, each as it
  // comes (never compressed, which would hold them back until the last).
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{0};
};

using Responder = std::function<ScriptedReply(const RecordedRequest&)>;

// A generate reply carrying `text` as the model's answer.
ScriptedReply generated(const std::string& text);

class StubServer {
 public:
  // Binds `host` on an ephemeral port; ok() is false when the host cannot be
  // bound. Throws std::runtime_error when the port is bound but not served
  // within seconds.
  explicit StubServer(const std::string& host = "127.0.0.1");
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  bool ok() const;
  int port() const;
  std::string url() const;

  // Queues `reply` for a POST: queued replies go out in order, before any
  // from the responder.
  void answer(ScriptedReply reply);
  // Answers every GET of `path` with `reply` (others get 404).
  void answer_get(const std::string& path, ScriptedReply reply);
  // Answers GET /api/tags with these models, as Ollama lists them; with
  // `held`, only once release() is called.
  void hold_models(const std::vector<std::string>& names, bool held = false);
  // Answers every POST not scripted by answer(). It runs while the server's
  // state is locked: it must not block (a reply marked `held` waits instead)
  // nor call the server.
  void respond_with(Responder responder);
  // Lets held replies go out, now and from now on.
  void release();

  // The POST requests received, in order.
  std::vector<RecordedRequest> requests() const;
  // The prompts of the POST requests received, in order (the unload's is empty).
  std::vector<std::string> prompts() const;
  // The GET requests received, in order.
  std::vector<RecordedRequest> get_requests() const;
  // Forgets the requests received so far; their numbering starts again.
  void clear_requests();
  // With false, each request is kept only while it is answered, so that the
  // thousands a benchmark sends do not grow the process: requests() then
  // holds the last one alone.
  void keep_requests(bool keep);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One comment's analysis in an answer.
struct Verdict {
  std::vector<std::string> topics{"Personal"};
  std::string sentiment = "POSITIVO";
  int score = 8;
};

// How the answers to every comment of a prompt are written.
struct AnswerStyle {
  // Each comment's analysis, from its identifier as the prompt writes it;
  // when empty, every comment is positive about the staff.
  std::function<Verdict(const std::string& id)> verdict = nullptr;
  // Identifiers made of digits alone are written back as numbers, as a model
  // does, unless this is set; any other identifier as a string.
  bool ids_as_strings = false;
  // Indented inside a ```json fence, as small models write; otherwise bare
  // and compact.
  bool fenced = false;
};

// The identifiers of a prompt's "[ID: ...]" lines, in order.
std::vector<std::string> prompt_ids(const std::string& prompt);

// Answers each generate request at once with an analysis of every comment
// its prompt lists, written in `style`, and the unload with 200.
Responder every_comment_answered(AnswerStyle style = {});

// Answers every request not scripted with every_comment_answered(style).
inline void answer_everything(StubServer& server, AnswerStyle style = {}) {
  server.respond_with(every_comment_answered(std::move(style)));
}

}  // namespace mirelund::testing
