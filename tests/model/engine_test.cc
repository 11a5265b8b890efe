/*
 * Tests the batch engine in layers, from the order of its hooks down to the HTTP client. The
 * Engine tests feed run_batches from a ScriptedRunner, which fixes the order in which replies
 * arrive, so that order of arrival and order of telling can be compared. The threaded runner is
 * then tested with a scripted sending function in place of a server, and the backends against a
 * stub server that records what it receives. The last tests cover journal keys, addresses,
 * deadlines and the escaping of control characters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "analysis/model/backend.h"
#include "analysis/model/batches.h"
#include "analysis/model/journal.h"
#include "analysis/model/json_reader.h"
#include "analysis/model/release_buffer.h"
#include "analysis/model/request_runner.h"
#include "analysis/text/text.h"
#include "model_fixtures.h"
#include "scripted_runner.h"
#include "stub_server.h"
#include "test_support.h"

namespace mirelund {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::InTempFolder;
using testing::ScriptedRunner;

// The ids count from 1 and the last field from 0: the third comment has id 3 and position 2.
std::vector<CommentItem> comments(int n) {
  std::vector<CommentItem> out;
  for (int i = 1; i <= n; ++i)
    out.push_back(
        {CellValue::whole(i), "comentario " + std::to_string(i), static_cast<std::size_t>(i - 1)});
  return out;
}

// An answer for the comments `first` to `last`.
std::string answer(int first, int last) {
  // The ids must be those of the batch that is to take the answer: with batches of two, answer(5,
  // 6) fits batch 3.
  Json list = Json::array();
  for (int i = first; i <= last; ++i)
    list.push_back(
        {{"id", i}, {"temas", {"Personal"}}, {"sentimiento", "POSITIVO"}, {"puntuacion", 7}});
  return json_text(Json{{"analisis", list}});
}

// Keeps the hook calls and notices in one list, so that their order relative to each other can be
// checked. The hooks hold a pointer to it, so it must outlive the run.
struct Recorded {
  std::vector<std::string> calls;
  BatchHooks hooks() {
    BatchHooks h;
    h.on_batch_start = [this](int k, int) { calls.push_back("start " + std::to_string(k)); };
    // This one is called when a batch's reply arrives, in whatever order that is; on_batch_done
    // waits for the batch's turn.
    h.on_batch_ended = [this](int k, int) { calls.push_back("ended " + std::to_string(k)); };
    h.on_batch_done = [this](int k, int, const BatchOutcome& o) {
      calls.push_back("done " + std::to_string(k) + " " + outcome_count_line(o));
    };
    h.on_notice = [this](const std::string& line) { calls.push_back(line); };
    return h;
  }
};

// Batches of two turn the six comments used below into three batches. The replies come from a
// ScriptedRunner or are passed straight to settle_reply, so nothing needs to listen at the
// backend's address.
class Engine : public InTempFolder {
 protected:
  std::unique_ptr<ModelBackend> backend = make_backend({Api::kOllama, "http://127.0.0.1:9", "m"});
  BatchOptions options = [] {
    BatchOptions o;
    o.batch_size = 2;
    return o;
  }();
};

// Replies that arrive in any order end in batch order, each batch's lines
// together; the entries come out in batch order.
TEST_F(Engine, RepliesInAnyOrderEndInBatchOrder) {
  ScriptedRunner runner({{3, answer(5, 6)}, {1, answer(1, 2)}, {2, answer(3, 4)}});
  Recorded log;
  std::ostringstream out;
  const BatchRun run =
      run_batches(comments(6), options, *backend, log.hooks(), out, {}, nullptr, &runner);
  EXPECT_THAT(runner.started(), ElementsAre(1, 2, 3));
  // Batch 3 arrives first, yet its "done" waits for those of batches 1 and 2. The start hook
  // follows the telling and not the sending: "start 2" comes after "done 1", although the runner
  // was given all three batches.
  EXPECT_THAT(log.calls,
              ElementsAre("start 1", "ended 3", "ended 1", "done 1 ✓ (2 analyzed)", "start 2",
                          "ended 2", "done 2 ✓ (2 analyzed)", "start 3", "done 3 ✓ (2 analyzed)"));
  ASSERT_EQ(run.entries.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(run.entries[i].id, CellValue::whole(i + 1));
  EXPECT_EQ(run.tally.replied, 3);
}

// Each reply is journaled as it arrives, before the batches before it have
// ended: a stop then keeps every reply that arrived.
TEST_F(Engine, RepliesAreJournaledOnArrivalAndAStopKeepsThem) {
  std::stop_source stop;
  // Batches 3 and 2 arrive, then the stop is requested; batch 1 gets no reply, so no batch can be
  // told as done.
  ScriptedRunner runner({{3, answer(5, 6)}, {2, answer(3, 4)}, {.stop = &stop}});
  std::ostringstream out;
  Recorded log;
  {
    // The scope closes the journal before the file is read below.
    AnswerJournal journal("r.journal", out);
    EXPECT_THROW(run_batches(comments(6), options, *backend, log.hooks(), out, stop.get_token(),
                             &journal, &runner),
                 Cancelled);
  }
  // Two replies ended and none was done: the journal's two replies therefore cannot depend on the
  // batches' turn.
  EXPECT_THAT(log.calls, ElementsAre("start 1", "ended 3", "ended 2"));
  const auto kept = parse_journal(testing::read_file("r.journal"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->replies.size(), 2u);
}

// What each kind of reply makes of its batch, and how the console says it.
TEST_F(Engine, EachOutcomeIsTold) {
  // A plain string stands for the text of an answer, a RequestFailure for a request that got none.
  // The fields `lines` and `count` are the two texts the console can show for the outcome.
  struct Case {
    const char* name;
    SendResult reply;
    BatchOutcome::Kind kind;
    std::string lines;
    std::string count;
  };
  // In the last case the answer can be read, but its ids 7 and 8 are not those of the batch, 1 and
  // 2.
  const Case cases[] = {
      {"answered", answer(1, 2), BatchOutcome::Kind::kAnswered, "", "✓ (2 analyzed)"},
      {"request failed", RequestFailure{"404 Not Found: no such model", 404, false},
       BatchOutcome::Kind::kRequestFailed,
       "Error calling Ollama API: 404 Not Found: no such model\n", "⚠ (0 analyzed)"},
      {"unreadable", std::string("Lo siento"), BatchOutcome::Kind::kUnreadable,
       "⚠ JSON parsing still failed after fix: expected a value: line 1 column 1 (char 0)\n"
       "Response preview: Lo siento\n",
       "⚠ (0 analyzed)"},
      {"no entry matched", answer(7, 8), BatchOutcome::Kind::kNoEntryMatched,
       "⚠ No entry of the answer matches a comment of this batch: none was analysed\n",
       "⚠ (0 analyzed)"},
  };
  for (const Case& c : cases) {
    const BatchOutcome outcome = settle_reply(comments(2), c.reply);
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome_lines(outcome), c.lines) << c.name;
    EXPECT_EQ(outcome_count_line(outcome), c.count) << c.name;
  }
  // A batch with nothing to ask is no failure.
  BatchOutcome nothing;
  // The same zero gets the tick here and the warning sign in the failures above: the kind decides
  // the sign, not the number.
  EXPECT_EQ(outcome_count_line(nothing), "✓ (0 analyzed)");
}

// Only an unreadable answer goes to failed_batch.json; a failed request
// leaves it as it was.
TEST_F(Engine, OnlyAnUnreadableAnswerIsKeptAsFailed) {
  // The file is given contents first, so that leaving it alone can be told from writing an empty
  // one.
  testing::write_file("failed_batch.json", "earlier");
  ScriptedRunner failed({{1, RequestFailure{"503 Service Unavailable", 503, true}}});
  std::ostringstream out;
  run_batches(comments(2), options, *backend, {}, out, {}, nullptr, &failed);
  EXPECT_EQ(testing::read_file("failed_batch.json"), "earlier");
  ScriptedRunner unreadable({{1, std::string("Lo siento")}});
  run_batches(comments(2), options, *backend, {}, out, {}, nullptr, &unreadable);
  EXPECT_EQ(testing::read_file("failed_batch.json"), "Lo siento");
}

TEST(InOrderRelease, ReleasesInOrderWhateverTheArrival) {
  InOrderRelease<std::string> buffer;
  buffer.put(2, "b");
  // Item 2 is there, but item 1 has not come, so nothing may be released.
  EXPECT_FALSE(buffer.take_next());
  buffer.put(1, "a");
  EXPECT_EQ(buffer.take_next(), "a");
  EXPECT_EQ(buffer.take_next(), "b");
  EXPECT_EQ(buffer.next(), 3);
  // Passes over item 3, which will not come; without this, item 4 would wait for it.
  buffer.skip();
  buffer.put(4, "d");
  EXPECT_EQ(buffer.take_next(), "d");
}

// The threaded runner with a sending function that scripts the server.
struct FakeServer {
  // Guards the replies and the list of what was sent, since the runner's slots may call the
  // sending function at the same time.
  std::mutex mutex;
  std::map<int, std::vector<SendResult>> replies;  // by batch, in order
  std::vector<int> sent;
  // The function returned keeps a pointer to this object, which must outlive the runner that uses
  // it.
  SendRequest send() {
    return [this](int batch, std::stop_token) -> SendResult {
      std::lock_guard lock(mutex);
      sent.push_back(batch);
      auto& queue = replies[batch];
      // Replies are used up until one is left, and that one is given again and again: a lone kBusy
      // is a server that stays busy. A batch needs at least one reply here before it is sent,
      // because back() may not be called on an empty list.
      SendResult r = queue.size() > 1 ? queue.front() : queue.back();
      if (queue.size() > 1) queue.erase(queue.begin());
      return r;
    };
  }
};

// Collects events until the given number of replies has arrived. Notices are kept but not counted,
// so the list can be longer than `arrivals`; asking for more arrivals than there are batches would
// wait for ever.
std::vector<RunnerEvent> all_events(RequestRunner& runner, std::size_t arrivals) {
  std::vector<RunnerEvent> events;
  std::size_t seen = 0;
  while (seen < arrivals) {
    events.push_back(runner.next({}));
    if (events.back().is_arrival) ++seen;
  }
  return events;
}

// The final true marks a failure after which the request may be sent again.
const RequestFailure kBusy{"503 Service Unavailable", 503, true};

TEST(ThreadedRequestRunner, ABusyServerIsAskedAgainAfterEachWait) {
  FakeServer server;
  server.replies[1] = {kBusy, kBusy, std::string("ok")};
  // Four waits allow five attempts. The server is busy twice, so two notices and one arrival come
  // out; waits of 1 and 2 ms are shown as 0.0 s.
  ThreadedRequestRunner runner(1, {{1ms, 2ms, 4ms, 8ms}, 60s});
  runner.start({1}, server.send(), [](Arrival&) {});
  const auto events = all_events(runner, 1);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_THAT(events[0].notice, HasSubstr("Batch 1: the server is busy or unreachable (503"));
  EXPECT_THAT(events[0].notice, HasSubstr("asking again in 0.0 s (attempt 2 of 5)"));
  EXPECT_THAT(events[1].notice, HasSubstr("(attempt 3 of 5)"));
  EXPECT_EQ(std::get<std::string>(events[2].arrival.result), "ok");
  EXPECT_EQ(server.sent, (std::vector<int>{1, 1, 1}));
}

// Batch 1 stays busy and is sent 1 + 4 = 5 times, after which its last failure is delivered as the
// result. Batch 2 fails with a 404, which is not worth asking again, and is sent once.
TEST(ThreadedRequestRunner, AfterFourMoreTriesTheFailureStands) {
  FakeServer server;
  server.replies[1] = {kBusy};
  server.replies[2] = {RequestFailure{"404 Not Found", 404, false}};
  ThreadedRequestRunner runner(2, {{1ms, 1ms, 1ms, 1ms}, 60s});
  runner.start({1, 2}, server.send(), [](Arrival&) {});
  std::map<int, SendResult> arrived;
  for (const RunnerEvent& e : all_events(runner, 2))
    if (e.is_arrival) arrived[e.arrival.batch] = e.arrival.result;
  EXPECT_EQ(std::count(server.sent.begin(), server.sent.end(), 1), 5);
  EXPECT_EQ(std::count(server.sent.begin(), server.sent.end(), 2), 1);  // not a busy server
  EXPECT_EQ(std::get<RequestFailure>(arrived[1]).status, 503);
}

// The server's Retry-After replaces the wait, up to the longest allowed.
TEST(ThreadedRequestRunner, RetryAfterSetsTheWaitUpToItsCap) {
  FakeServer server;
  RequestFailure says_later = kBusy;
  says_later.retry_after = 3600s;
  server.replies[1] = {says_later, std::string("ok")};
  // The server asks for an hour, the runner's own wait is 10 s and the cap is 20 ms: the wait is
  // the hour cut down to the cap.
  ThreadedRequestRunner runner(1, {{10s}, 20ms});
  runner.start({1}, server.send(), [](Arrival&) {});
  const auto started = std::chrono::steady_clock::now();
  const auto events = all_events(runner, 1);
  // Well under the runner's own 10 s, which shows that this wait was replaced and not added.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_THAT(events[0].notice, HasSubstr("asking again in 0.0 s"));
}

// While one batch waits to be asked again, its slot sends the next.
TEST(ThreadedRequestRunner, ASlotKeepsWorkingWhileItsBatchWaits) {
  FakeServer server;
  server.replies[1] = {kBusy, std::string("one")};
  server.replies[2] = {std::string("two")};
  // There is a single slot, so batch 2 can arrive first only if the slot does not sit out the 300
  // ms of batch 1.
  ThreadedRequestRunner runner(1, {{300ms}, 60s});
  std::vector<int> order;
  runner.start({1, 2}, server.send(), [&](Arrival& a) { order.push_back(a.batch); });
  all_events(runner, 2);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

// The arrival hook runs before the slot sends its next request.
TEST(ThreadedRequestRunner, EachReplyIsSettledBeforeItsSlotSendsAgain) {
  FakeServer server;
  for (int k = 1; k <= 20; ++k) server.replies[k] = {std::string("r")};
  std::atomic<int> settled = 0;
  std::atomic<bool> ahead = false;
  ThreadedRequestRunner runner(3, {});
  SendRequest send = [&, inner = server.send()](int k, std::stop_token stop) {
    // At most the three slots' requests may be out before their settling.
    {
      // The lock ends with this block because the inner function takes the same mutex; holding it
      // across that call would block the thread for good.
      std::lock_guard lock(server.mutex);
      // A slot that sends again has had its earlier replies settled, so the requests recorded can
      // exceed the settled ones by no more than the number of slots.
      if (static_cast<int>(server.sent.size()) > settled + 3) ahead = true;
    }
    return inner(k, stop);
  };
  runner.start({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, send,
               [&](Arrival&) {
                 // Makes settling slow, so that a slot that did not wait for it would be caught by
                 // the check above.
                 std::this_thread::sleep_for(1ms);
                 ++settled;
               });
  all_events(runner, 20);
  EXPECT_FALSE(ahead);
}

// The two APIs' requests, as the servers receive them.
class Backends : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture anew for each test, so no replies or recorded requests pass from
  // one to the next.
  testing::StubServer server;
};

// The base address already ends in "/v1", and the answer's text is taken from the message inside
// "choices".
TEST_F(Backends, TheOpenAiRequestCarriesThePromptTheSettingsAndTheKey) {
  server.answer({200, R"({"choices": [{"message": {"role": "assistant", "content": "hola"}}]})"});
  const auto backend = make_backend({Api::kOpenAi, server.url() + "/v1", "qwen", false, "s3cr3t"});
  const BatchRequest request = backend->request_for("PROMPT");
  EXPECT_EQ(request.body,
            R"({"model":"qwen","messages":[{"role":"user","content":"PROMPT"}],"temperature":0.2,)"
            R"("top_p":0.85,"max_tokens":2000,"stream":false})");
  EXPECT_EQ(std::get<std::string>(backend->send(request, kGenerateLimits)), "hola");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");  // "/v1" not doubled
  EXPECT_EQ(requests[0].authorization, "Bearer s3cr3t");
  EXPECT_FALSE(backend->can_unload());
}

TEST_F(Backends, WithoutAKeyNoAuthorizationIsSent) {
  server.answer(testing::generated("{}"));
  const auto backend = make_backend({Api::kOllama, server.url(), "m"});
  backend->send(backend->request_for("p"), kGenerateLimits);
  EXPECT_EQ(server.requests().at(0).authorization, "");
  EXPECT_EQ(server.requests().at(0).path, "/api/generate");
}

// One API puts the message inside an "error" object, the other makes "error" the message itself;
// both must read as status, reason and message.
TEST_F(Backends, ErrorsOfEitherShapeAreShownAlike) {
  server.answer({401, R"({"error": {"message": "Invalid API key", "type": "auth"}})"});
  server.answer({404, R"({"error": "model \"m\" not found"})"});
  const auto openai = make_backend({Api::kOpenAi, server.url(), "m"});
  const auto ollama = make_backend({Api::kOllama, server.url(), "m"});
  const auto failure = [](const SendResult& r) { return std::get<RequestFailure>(r); };
  EXPECT_EQ(failure(openai->send(openai->request_for("p"), kGenerateLimits)).error,
            "401 Unauthorized: Invalid API key");
  EXPECT_EQ(failure(ollama->send(ollama->request_for("p"), kGenerateLimits)).error,
            "404 Not Found: model \"m\" not found");
}

TEST_F(Backends, TheModelListOfEitherApi) {
  // The entry whose id is the number 7 is left out of the result, without making the whole list
  // fail.
  server.answer_get("/v1/models", {200, R"({"object": "list", "data": [{"id": "qwen"}, {"id": 7},
      {"id": "smol"}]})"});
  server.hold_models({"gemma2:9b"});
  EXPECT_EQ(make_backend({Api::kOpenAi, server.url(), "m"})->list_models(),
            (std::vector<std::string>{"qwen", "smol"}));
  EXPECT_EQ(make_backend({Api::kOllama, server.url(), "m"})->list_models(),
            (std::vector<std::string>{"gemma2:9b"}));
}

// --structured: the schema goes with the request; without it the request is
// as before, byte for byte.
TEST_F(Backends, StructuredRequestsCarryTheAnswersSchema) {
  // The address "u" need not exist, since these backends only build requests and send none.
  const std::string plain = make_backend({Api::kOllama, "u", "m"})->request_for("p").body;
  EXPECT_EQ(plain, generate_request_body("p", "m"));
  const Json ollama =
      parse_json(make_backend({Api::kOllama, "u", "m", true})->request_for("p").body);
  const Json openai =
      parse_json(make_backend({Api::kOpenAi, "u", "m", true})->request_for("p").body);
  // The requests are built without identifiers, so they must carry the general schema, in which
  // one "items" describes every entry.
  const Json schema = parse_json(answer_schema_text());
  EXPECT_EQ(ollama.at("format"), schema);
  EXPECT_EQ(openai.at("response_format").at("type"), "json_schema");
  EXPECT_EQ(openai.at("response_format").at("json_schema").at("name"), "analisis");
  EXPECT_EQ(openai.at("response_format").at("json_schema").at("strict"), true);
  EXPECT_EQ(openai.at("response_format").at("json_schema").at("schema"), schema);
  const Json& entry = schema.at("properties").at("analisis").at("items");
  EXPECT_EQ(entry.at("properties").at("sentimiento").at("enum"),
            Json::array({"POSITIVO", "NEUTRAL", "NEGATIVO"}));
  EXPECT_EQ(entry.at("properties").at("temas").at("maxItems"), 2);
  EXPECT_EQ(entry.at("properties").at("puntuacion").at("minimum"), -10);
  EXPECT_EQ(entry.at("properties").at("puntuacion").at("maximum"), 10);
  EXPECT_EQ(entry.at("required"), Json::array({"id", "temas", "sentimiento", "puntuacion"}));
}

TEST_F(Backends, AServerThatRefusesTheSchemaSaysToTurnItOff) {
  server.answer({400, R"({"error": "invalid format"})"});
  const auto backend = make_backend({Api::kOllama, server.url(), "m", true});
  const RequestFailure failure =
      std::get<RequestFailure>(backend->send(backend->request_for("p"), kGenerateLimits));
  EXPECT_THAT(failure.error, HasSubstr("turn off --structured"));
  // Sending the same schema again would meet the same refusal, so this failure must not start the
  // waits for a busy server.
  EXPECT_FALSE(failure.may_ask_again);
}

// The journal's key names the API, so that one API's answer is never
// replayed for another's request; an Ollama request keeps its old key too.
TEST(RequestKeys, NameTheApiAndKeepTheOldKeyForOllama) {
  // An Ollama request has two keys: one made from the API's name and the body, and an older one
  // made from the body alone. An OpenAI request leaves the older one empty, so it cannot match an
  // entry kept under such a key.
  const BatchRequest ollama = make_backend({Api::kOllama, "u", "m"})->request_for("p");
  const BatchRequest openai = make_backend({Api::kOpenAi, "u", "m"})->request_for("p");
  EXPECT_EQ(ollama.digest, request_key("ollama", ollama.body));
  EXPECT_EQ(ollama.legacy_digest, request_digest(ollama.body));
  EXPECT_NE(ollama.digest, ollama.legacy_digest);
  EXPECT_EQ(openai.digest, request_key("openai", openai.body));
  EXPECT_EQ(openai.legacy_digest, "");
  // The same body under two APIs must give two keys.
  EXPECT_NE(request_key("ollama", "x"), request_key("openai", "x"));
}

// A base with or without "/v1", and with or without a slash at the end, gives the same address.
TEST(OpenAiEndpoint, TheBaseIsNotDoubled) {
  EXPECT_EQ(openai_endpoint("http://h:1", "/models"), "http://h:1/v1/models");
  EXPECT_EQ(openai_endpoint("http://h:1/v1", "/models"), "http://h:1/v1/models");
  EXPECT_EQ(openai_endpoint("http://h:1/v1/", "/models"), "http://h:1/v1/models");
  EXPECT_EQ(openai_endpoint("http://h:1/", "/models"), "http://h:1/v1/models");
}

// The HTTP client's part: the server's Retry-After, the whole reply's
// deadline, and control characters from the server.
TEST(HttpClient, ReadsRetryAfterAndEscapesTheReasonPhrase) {
  testing::StubServer server;
  testing::ScriptedReply busy{503, R"({"error":"busy \u001b[2J"})"};
  busy.retry_after = "7";
  server.answer(busy);
  const auto backend = make_backend({Api::kOllama, server.url(), "m"});
  const RequestFailure failure =
      std::get<RequestFailure>(backend->send(backend->request_for("p"), kGenerateLimits));
  EXPECT_TRUE(failure.may_ask_again);
  EXPECT_EQ(failure.retry_after, 7s);
  EXPECT_EQ(failure.error, "503 Service Unavailable: busy \\x1b[2J");
}

TEST(HttpClient, AReplyThatTricklesPastTheDeadlineFails) {
  testing::StubServer server;
  testing::ScriptedReply slow = testing::generated("{}");
  // Four pieces with three gaps of 400 ms need 1200 ms, twice the deadline of 600 ms. Together
  // they would be a valid reply, so it is the time that fails it.
  slow.pieces = {"{\"response\"", ": \"", "x", "\"}"};
  slow.gap = 400ms;
  server.answer(slow);
  RequestLimits limits = kGenerateLimits;
  limits.total = 600ms;
  const auto backend = make_backend({Api::kOllama, server.url(), "m"});
  const RequestFailure failure =
      std::get<RequestFailure>(backend->send(backend->request_for("p"), limits));
  EXPECT_THAT(failure.error, HasSubstr("the reply took too long"));
  EXPECT_FALSE(failure.may_ask_again);
}

// The second argument says whether newlines and tabs may stay; a carriage return is written out
// even then. The text is taken character by character and not byte by byte: U+009B takes two bytes
// in UTF-8 but comes out as one \x9b, while ñ and é pass unchanged.
TEST(EscapeControls, ControlCharactersAreWrittenOut) {
  EXPECT_EQ(escape_controls("a\x1b[31mb\x07", false), "a\\x1b[31mb\\x07");
  EXPECT_EQ(escape_controls("uno\ndos\tx\r", true), "uno\ndos\tx\\x0d");
  EXPECT_EQ(escape_controls("uno\n", false), "uno\\x0a");
  EXPECT_EQ(escape_controls("ñ \u009b é", false), "ñ \\x9b é");
}

}  // namespace
}  // namespace mirelund
