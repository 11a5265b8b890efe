/*
 * Runs the Ollama client and the batch engine against small HTTP servers on this machine whose
 * replies each test scripts beforehand. The first tests check single calls: the bytes sent, the
 * text returned and the one line printed when a request fails, since a failure is reported as
 * empty text and not as an exception. The later ones send lists of comments through
 * run_ollama_batches and compare the hook calls, the printed lines and the requests the server
 * recorded. Some also look at failed_batch.json and the journal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "analysis/http/http_post.h"
#include "analysis/model/journal.h"
#include "analysis/model/ollama.h"
#include "analysis/model/prompt.h"
#include "batch_helpers.h"
#include "model_fixtures.h"
#include "stub_server.h"
#include "system.h"

namespace mirelund {
namespace {

using namespace std::chrono_literals;
using testing::answer_everything;
using testing::ClosedPort;
using ::testing::ElementsAre;
using testing::generated;
using ::testing::HasSubstr;
using testing::InTempFolder;
using testing::run_ollama_batches;
using testing::ScriptedReply;
using ::testing::StartsWith;
using testing::stdout_of;
using testing::StubServer;

// The second value is the read limit: the longest silence allowed, not a limit on the whole reply.
const RequestLimits kQuick{2s, 1s};

// A successful call prints nothing; the text comes back as the return value alone.
TEST(CallOllama, PostsTheGenerateRequest) {
  StubServer server;
  server.answer(generated("la respuesta"));
  EXPECT_EQ(stdout_of([&] {
              EXPECT_EQ(call_ollama("hola", "gemma2:2b", server.url(), std::cout), "la respuesta");
            }),
            "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/generate");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // Compared as text, so the order of the fields and the way the numbers are written count too,
  // not just their values.
  EXPECT_EQ(requests[0].body, R"({"model":"gemma2:2b","prompt":"hola","stream":false,)"
                              R"("options":{"temperature":0.2,"top_p":0.85,"num_predict":2000}})");
}

// The comment holds what JSON has to escape (quotes, a backslash, a newline, a tab) besides an
// accented letter; after the round trip the recorded prompt must equal the one given.
TEST(CallOllama, SendsThePromptUnaltered) {
  StubServer server;
  server.answer(generated(""));
  const std::string prompt = build_prompt("[ID: 1]\nLa atención fue \"excelente\"\\\n\tgracias");
  call_ollama(prompt, "m", server.url(), std::cout);
  EXPECT_EQ(server.requests().at(0).prompt(), prompt);
}

// A missing "response" is an empty answer and prints nothing, whereas a "response" that is null is
// a failure (see response_null in the table below).
TEST(CallOllama, ReplyWithoutResponseGivesEmptyText) {
  StubServer server;
  server.answer({200, R"({"model":"m","done":true})"});
  EXPECT_EQ(stdout_of([&] { EXPECT_EQ(call_ollama("p", "m", server.url(), std::cout), ""); }), "");
}

// The length 39 is passed by hand because the bytes contain zeros: a string built from the literal
// alone would end at the first one.
TEST(CallOllama, ACompressedReplyIsDecoded) {
  StubServer server;
  // {"response":"hola"}, gzip-compressed.
  ScriptedReply reply(200,
                      std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x4a\x2d"
                                  "\x2e\xc8\xcf\x2b\x4e\x55\xb2\x52\xca\xc8\xcf\x49\x54\xaa"
                                  "\x05\x00\x4b\x64\x9d\x48\x13\x00\x00\x00",
                                  39));
  reply.content_encoding = "gzip";
  server.answer(reply);
  std::string result;
  EXPECT_EQ(stdout_of([&] { result = call_ollama("p", "m", server.url(), std::cout); }), "");
  EXPECT_EQ(result, "hola");
}

// The path is simply appended to the base address, so a base ending in a slash gives two slashes.
TEST(CallOllama, BaseAddressIsNotNormalised) {
  StubServer server;
  server.answer(generated("x"));
  call_ollama("p", "m", server.url() + "/", std::cout);
  EXPECT_EQ(server.requests().at(0).path, "//api/generate");
}

struct FailureCase {
  const char* name;
  ScriptedReply reply;
  std::string error;  // what follows "Error calling Ollama API: "
};

// Runs once for each row of the table below.
class CallOllamaFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CallOllamaFailure, PrintsOneLineAndGivesEmptyText) {
  StubServer server;
  server.answer(GetParam().reply);
  // Starts with some text, so that the empty string checked below is seen to come from the call.
  std::string result = "unchanged";
  const std::string out =
      stdout_of([&] { result = call_ollama("p", "m", server.url(), std::cout); });
  EXPECT_EQ(out, "Error calling Ollama API: " + GetParam().error + "\n");
  EXPECT_EQ(result, "");
  EXPECT_EQ(server.requests().size(), 1u);  // never retried
}

// The status is judged before the body: the 503 and 302 rows carry a usable "response" and fail
// all the same. The server's own message is added when the body has an "error" text, so
// {"detail":"x"} leaves just "400 Bad Request". The last four rows are replies with status 200
// whose body cannot be used. Row names become test names, so they must be unique and hold letters,
// digits and underscores alone.
INSTANTIATE_TEST_SUITE_P(
    Table, CallOllamaFailure,
    ::testing::Values(
        FailureCase{"unknown_model",
                    {404, R"({"error":"model \"x\" not found, try pulling it first"})"},
                    "404 Not Found: model \"x\" not found, try pulling it first"},
        FailureCase{
            "error_page", {500, "<html>oops</html>", "text/html"}, "500 Internal Server Error"},
        FailureCase{"error_without_message", {400, R"({"detail":"x"})"}, "400 Bad Request"},
        FailureCase{"error_status_with_response",
                    {503, R"({"response":"{\"analisis\":[]}"})"},
                    "503 Service Unavailable"},
        FailureCase{
            "redirect_with_response", {302, R"({"response":"{\"analisis\":[]}"})"}, "302 Found"},
        FailureCase{"body_not_json",
                    {200, "hola", "text/plain"},
                    "the reply is not JSON: expected a value: line 1 column 1 (char 0)"},
        FailureCase{"body_array", {200, "[1]"}, "the reply is an array, not a JSON object"},
        FailureCase{"response_not_text",
                    {200, R"({"response":{"analisis":[]}})"},
                    "\"response\" is an object, not text"},
        FailureCase{
            "response_null", {200, R"({"response":null})"}, "\"response\" is null, not text"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallOllama, TransportFailuresPrintTheClientsDescription) {
  const testing::ClosedPort closed;
  const std::string refused = closed.url();
  std::string out = stdout_of([&] { EXPECT_EQ(call_ollama("p", "m", refused, std::cout), ""); });
  EXPECT_THAT(out, StartsWith("Error calling Ollama API: Failed to connect to 127.0.0.1 port"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

  // One line each, holding curl's own description (its wording is curl's).
  // Checked without regular expressions: GoogleTest's on Windows have no
  // bracket expressions.
  const std::string prefix = "Error calling Ollama API: ";
  // This is no address at all, so the failure comes before any server is reached.
  out = stdout_of([] { call_ollama("p", "m", "no es una dirección", std::cout); });
  EXPECT_THAT(out, StartsWith(prefix));
  // Longer than the prefix and the newline together, so some description must stand between them.
  EXPECT_GT(out.size(), prefix.size() + 1) << out;
  // The first newline being the last character proves that exactly one line was printed.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  // The file scheme must end in a failure that mentions it, not in the contents of a file.
  out = stdout_of([] { call_ollama("p", "m", "file:///etc/hostname", std::cout); });
  EXPECT_THAT(out, StartsWith(prefix));
  EXPECT_THAT(out.substr(prefix.size()), HasSubstr("file"));
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

// A short read limit keeps the tests quick.
const RequestLimits kShortRead{2s, 200ms};

TEST(CallOllama, ReadTimeOutIsSilenceNotTotalTime) {
  StubServer server;
  // Silent until the client gives up: abandoned.
  ScriptedReply silent{200, R"({"response":"late"})"};
  // A held reply stays back until release() is called, so the client sees nothing but silence.
  silent.held = true;
  server.answer(silent);
  const std::string out = stdout_of(
      [&] { EXPECT_EQ(call_ollama("p", "m", server.url(), std::cout, {}, kShortRead), ""); });
  EXPECT_EQ(out, "Error calling Ollama API: Read timed out: no data from the server for 200 ms\n");
  server.release();

  // Twice the time-out in total (35 gaps of 30 ms against 500 ms), but never
  // silent that long: kept. Each gap leaves a loaded machine 470 ms to
  // spare, and the whole is seen to outlast the time-out. A server of its
  // own: the first one may not have taken the abandoned request yet (under
  // Wine it sometimes had not), and would give this one the held reply.
  StubServer steady;
  const RequestLimits half_a_second{2s, 500ms};
  ScriptedReply trickle{200, ""};
  for (const char c : std::string(R"({"response":"slow but steady still"})"))
    trickle.pieces.emplace_back(1, c);
  // The gap is far below the read limit, so the limit is never reached as long as it starts afresh
  // with each piece.
  trickle.gap = 30ms;
  steady.answer(trickle);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call_ollama("p", "m", steady.url(), std::cout, {}, half_a_second),
            "slow but steady still");
  // The 35 gaps of 30 ms make 1050 ms, just over twice the limit of 500 ms: a limit on the total
  // time would have ended the call long before.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * half_a_second.read);
}

TEST(CallOllama, OversizedReplyFailsTheRequest) {
  StubServer server;
  server.answer(generated(std::string(5000, 'x')));
  RequestLimits small = kQuick;
  // The reply holds 5000 characters of text, well over this cap.
  small.max_reply_bytes = 1024;
  const std::string out =
      stdout_of([&] { EXPECT_EQ(call_ollama("p", "m", server.url(), std::cout, {}, small), ""); });
  EXPECT_EQ(out, "Error calling Ollama API: the reply is larger than 1024 bytes\n");
}

TEST(CallOllama, AReplyOfMoreThanFourMebibytesFailsTheRequest) {
  StubServer server;
  // No limits are passed here, so the default cap applies: 5 MiB is 5242880 bytes against 4194304
  // allowed.
  server.answer(generated(std::string(std::size_t{5} << 20, 'x')));
  const std::string out =
      stdout_of([&] { EXPECT_EQ(call_ollama("p", "m", server.url(), std::cout), ""); });
  EXPECT_EQ(out, "Error calling Ollama API: the reply is larger than 4194304 bytes\n");
}

// Prompts hold patients' comments: they go to the server named, never
// through a proxy the environment names, for generate and unload alike.
TEST(PostJson, NeverGoesThroughAProxy) {
  StubServer server, proxy;
  server.answer(generated("{}"));
  server.answer({200, "{}"});
  // A request that went through the proxy would get a 502 and be recorded there, so either check
  // below would show it.
  proxy.respond_with([](const testing::RecordedRequest&) { return ScriptedReply{502, ""}; });
  const testing::ProxyEnvironment environment(proxy.url());
  const std::string out = stdout_of([&] {
    EXPECT_EQ(call_ollama("p", "m", server.url(), std::cout), "{}");
    unload_ollama_model(server.url(), "m", std::cout, kQuick);
  });
  EXPECT_THAT(out, HasSubstr("✓ Ollama model unloaded successfully"));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());
}

// The default address names localhost; Ollama may listen on either loopback.
TEST(PostJson, LocalhostReachesServersOnEitherLoopback) {
  // The stub listens on one loopback address at a time while the client is given the name
  // localhost, so it has to find the one that answers.
  for (const char* host : {"127.0.0.1", "::1"}) {
    StubServer server(host);
    if (!server.ok()) GTEST_SKIP() << "this machine has no " << host;
    server.answer({200, "{}"});
    const HttpReply reply = post_json(
        "http://localhost:" + std::to_string(server.port()) + "/api/generate", "{}", kQuick);
    EXPECT_EQ(reply.status, 200) << host;
  }
}

// The redirect comes back to the caller as an ordinary reply, with its status and reason, and no
// second request is made.
TEST(PostJson, DoesNotFollowRedirects) {
  StubServer server;
  server.answer({302, "", "text/plain"});
  const HttpReply reply = post_json(server.url() + "/api/generate", "{}", kQuick);
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.reason, "Found");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Unload, PostsTheUnloadRequestAndReportsSuccess) {
  StubServer server;
  server.answer({200, R"({"done_reason":"unload"})"});
  EXPECT_EQ(stdout_of([&] { unload_ollama_model(server.url(), "gemma2:9b", std::cout); }),
            "\nUnloading Ollama model to free VRAM...\n✓ Ollama model unloaded successfully\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/generate");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // An empty prompt with keep_alive 0 is how Ollama is asked to drop a model from memory at once.
  EXPECT_EQ(requests[0].body, R"({"model":"gemma2:9b","prompt":"","keep_alive":0})");
}

// 204 is a success in HTTP but is reported as a refusal here too. The line gives the status and
// leaves out the server's error text.
TEST(Unload, AnyStatusButTwoHundredIsARefusal) {
  for (int status : {404, 204, 500}) {
    StubServer server;
    server.answer({status, R"({"error":"x"})"});
    EXPECT_EQ(stdout_of([&] { unload_ollama_model(server.url(), "m", std::cout); }),
              "\nUnloading Ollama model to free VRAM...\n⚠ Could not unload model (status " +
                  std::to_string(status) + ")\n");
  }
}

// Covers a connection that is refused and a server that stays silent. An exception leaving
// unload_ollama_model would fail the test.
TEST(Unload, FailedRequestIsReportedNotThrown) {
  const testing::ClosedPort closed;
  const std::string refused = closed.url();
  std::string out = stdout_of([&] { unload_ollama_model(refused, "m", std::cout); });
  EXPECT_THAT(out, StartsWith("\nUnloading Ollama model to free VRAM...\n⚠ Error unloading model: "
                              "Failed to connect to 127.0.0.1 port"));

  StubServer server;
  ScriptedReply silent{200, "{}"};
  silent.held = true;
  server.answer(silent);
  out = stdout_of([&] { unload_ollama_model(server.url(), "m", std::cout, kShortRead); });
  EXPECT_THAT(out, HasSubstr("⚠ Error unloading model: Read timed out"));
}

// Makes n comments with the ids 1 to n, each text ending in its id: items(2) gives "Buen trato 1"
// and "Buen trato 2". The number makes each prompt distinct.
std::vector<CommentItem> items(int n, const std::string& text = "Buen trato") {
  std::vector<CommentItem> out;
  for (int i = 1; i <= n; ++i) out.push_back({CellValue::whole(i), text + " " + std::to_string(i)});
  return out;
}

// Writes down the hook calls in the order they come, as "start 1/3" or "done 1/3 15", the last
// figure being the entries matched. The functions it hands out keep a pointer to it, so it must
// outlive the run and must not be moved.
struct HookLog {
  std::vector<std::string> calls;
  std::function<void(int, int)> start() {
    return [this](int k, int t) { calls.push_back(fmt_start(k, t)); };
  }
  std::function<void(int, int, std::size_t)> done() {
    return [this](int k, int t, std::size_t c) {
      calls.push_back("done " + std::to_string(k) + "/" + std::to_string(t) + " " +
                      std::to_string(c));
    };
  }
  static std::string fmt_start(int k, int t) {
    return "start " + std::to_string(k) + "/" + std::to_string(t);
  }
};

// The dump and the journal are named without a folder, so these tests need the temporary one as
// their working folder.
class RunBatches : public InTempFolder {};

// 31 comments in batches of 15 make 15, 15 and 1. With the default of one request at a time, the
// server records them in batch order.
TEST_F(RunBatches, CutsItemsIntoSequentialBatches) {
  StubServer server;
  answer_everything(server, {.fenced = true});
  HookLog log;
  std::vector<AnalysisEntry> entries;
  const std::string out = stdout_of([&] {
    entries = run_ollama_batches(
        items(31),
        {.batch_size = 15, .url = server.url(), .on_start = log.start(), .on_done = log.done()},
        std::cout);
  });
  // The counts go to the hooks, so a run without failures writes nothing to the stream.
  EXPECT_EQ(out, "");
  EXPECT_THAT(log.calls, ElementsAre("start 1/3", "done 1/3 15", "start 2/3", "done 2/3 15",
                                     "start 3/3", "done 3/3 1"));
  ASSERT_EQ(entries.size(), 31u);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(entries[i].id, CellValue::whole(i + 1));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The last batch must hold the one comment left over, without any from the batches before.
  const std::string third = requests[2].prompt();
  EXPECT_EQ(third, build_prompt("[ID: 31]\nBuen trato 31"));
}

TEST_F(RunBatches, BatchCountsFollowTheItemCount) {
  StubServer server;
  answer_everything(server, {.fenced = true});
  // A full last batch makes no empty one after it: 30 comments by 15 are two batches, not three.
  for (auto [n, size, expected] : {std::tuple{30, 15, 2}, {1, 15, 1}, {5, 1, 5}}) {
    HookLog log;
    run_ollama_batches(items(n),
                       {.batch_size = static_cast<std::size_t>(size),
                        .url = server.url(),
                        .on_start = log.start(),
                        .on_done = log.done()},
                       std::cout);
    EXPECT_EQ(log.calls.size(), 2u * expected) << n;
    // The last batch holds what the full ones leave: 30 - 15 * 1 = 15, 1 - 15 * 0 = 1 and 5 - 1 *
    // 4 = 1.
    EXPECT_EQ(log.calls.back(), "done " + std::to_string(expected) + "/" +
                                    std::to_string(expected) + " " +
                                    std::to_string(n - size * (expected - 1)));
  }
}

// An empty list makes no batches at all, unlike the batch of blank comments in the next test,
// which still calls its hooks.
TEST_F(RunBatches, NoItemsSendNothingAndCallNoHook) {
  StubServer server;
  HookLog log;
  EXPECT_TRUE(
      run_ollama_batches(
          {},
          {.batch_size = 15, .url = server.url(), .on_start = log.start(), .on_done = log.done()},
          std::cout)
          .empty());
  EXPECT_TRUE(log.calls.empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RunBatches, BatchWithoutTextSendsNothingButCallsBothHooks) {
  StubServer server;
  answer_everything(server, {.fenced = true});
  HookLog log;
  std::vector<CommentItem> list = items(2);
  // With batches of two, this blank comment is alone in the second batch, which therefore has
  // nothing to ask.
  list.push_back({CellValue::whole(3), " \n"});
  std::string out = stdout_of([&] {
    EXPECT_EQ(
        run_ollama_batches(
            list,
            {.batch_size = 2, .url = server.url(), .on_start = log.start(), .on_done = log.done()},
            std::cout)
            .size(),
        2u);
  });
  EXPECT_EQ(out, "");
  EXPECT_THAT(log.calls, ElementsAre("start 1/2", "done 1/2 2", "start 2/2", "done 2/2 0"));
  EXPECT_EQ(server.requests().size(), 1u);
}

// One request at a time is sent, so the three replies fall to the batches in order: the first is
// answered, the second refused, the third cut off.
TEST_F(RunBatches, FailedBatchesYieldNothingAndTheRunGoesOn) {
  StubServer server;
  server.answer(generated("{\"analisis\": [{\"id\": 1}, {\"id\": 2}]}"));
  server.answer({404, R"({"error":"model \"m\" not found, try pulling it first"})"});
  server.answer(generated("{\"analisis\": [{\"id\": 5}"));  // cut off
  HookLog log;
  std::vector<AnalysisEntry> entries;
  const std::string out = stdout_of([&] {
    entries = run_ollama_batches(
        items(5),
        {.batch_size = 2, .url = server.url(), .on_start = log.start(), .on_done = log.done()},
        std::cout);
  });
  // The cut-off answer has 23 characters, so the error stands just past its end: offset 23 counted
  // from zero, column 24 counted from one.
  EXPECT_EQ(out,
            "Error calling Ollama API: 404 Not Found: model \"m\" not found, try pulling it first\n"
            "⚠ JSON parsing still failed after fix: expected ',' or ']' after an array element: "
            "line 1 column 24 (char 23)\n"
            "Response preview: {\"analisis\": [{\"id\": 5}\n");
  EXPECT_THAT(log.calls, ElementsAre("start 1/3", "done 1/3 2", "start 2/3", "done 2/3 0",
                                     "start 3/3", "done 3/3 0"));
  EXPECT_EQ(entries.size(), 2u);
  // The text kept is that of the third batch, the one that got an answer that could not be read.
  EXPECT_EQ(dump(), "{\"analisis\": [{\"id\": 5}");
}

TEST_F(RunBatches, StoppedServerLeavesAnEmptyDumpAndTheRunCompletes) {
  const testing::ClosedPort closed;
  const std::string refused = closed.url();
  // Contents from before the run, to show below that failed requests do not touch the file.
  testing::write_file("failed_batch.json", "earlier");
  HookLog log;
  std::vector<AnalysisEntry> entries;
  const std::string out = stdout_of([&] {
    entries = run_ollama_batches(
        items(3), {.batch_size = 2, .url = refused, .on_start = log.start(), .on_done = log.done()},
        std::cout);
  });
  EXPECT_TRUE(entries.empty());
  EXPECT_THAT(log.calls, ElementsAre("start 1/2", "done 1/2 0", "start 2/2", "done 2/2 0"));
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A failed request is no answer: it is neither parsed nor kept.
  ASSERT_EQ(lines.size(), 2u);
  for (int b = 0; b < 2; ++b)
    EXPECT_THAT(lines[b], StartsWith("Error calling Ollama API: Failed to connect"));
  EXPECT_EQ(dump(), "earlier");
}

// Repeated rows make identical requests; each takes the one kept reply.
TEST_F(RunBatches, IdenticalBatchesShareOneKeptReply) {
  // Same id and same text in batches of one: the three requests are identical.
  std::vector<CommentItem> same(3, CommentItem{CellValue::whole(7), "igual"});
  std::ostringstream out;
  {
    // This scope closes the first server and the first journal before the second journal opens the
    // same file.
    StubServer server;
    answer_everything(server, {.fenced = true});
    AnswerJournal journal("r.journal", out);
    EXPECT_EQ(
        run_ollama_batches(same, {.batch_size = 1, .url = server.url(), .journal = &journal}, out)
            .size(),
        3u);
    // Replies kept during a run do not serve its own later batches: all three requests are sent.
    EXPECT_EQ(server.requests().size(), 3u);
  }
  const ClosedPort closed;  // everything is replayed now
  AnswerJournal journal("r.journal", out);
  BatchTally tally;
  EXPECT_EQ(
      run_ollama_batches(
          same, {.batch_size = 1, .url = closed.url(), .journal = &journal, .tally = &tally}, out)
          .size(),
      3u);
  EXPECT_EQ(tally.replayed, 3);
  EXPECT_EQ(tally.unanswered_comments, 0u);
}

// Stopped with four requests in flight (the window closed): the run ends
// without waiting for the server, and the replies that arrived before are
// in the journal.
TEST_F(RunBatches, AStopAbandonsTheRequestsInFlightAndKeepsWhatArrived) {
  // Requests 1 and 2 are answered and the later ones held. With four slots, the two that were
  // answered send again, so 2 + 4 = 6 requests go out and then nothing moves.
  StubServer server;
  server.respond_with([answer = testing::every_comment_answered()](const auto& request) {
    ScriptedReply reply = answer(request);
    reply.held = request.number > 2;
    return reply;
  });
  std::ostringstream out;
  std::stop_source stop;
  AnswerJournal journal("r.journal", out);
  // Counts the replies by reading the file itself, so it tells what has really been written there.
  const auto kept = [] { return parse_journal(testing::read_file("r.journal"))->replies.size(); };
  bool in_flight = false;
  std::thread stopper([&] {
    // Waits for both signs: six requests alone would not show that the two replies are in the
    // journal yet. If the wait runs out, the stop is still requested, so the run can end and the
    // failure is told below.
    in_flight = testing::wait_until([&] { return server.prompts().size() >= 6 && kept() >= 2; },
                                    testing::kPatience, 5ms);
    stop.request_stop();
  });
  EXPECT_THROW(run_ollama_batches(items(10),
                                  {.batch_size = 1,
                                   .url = server.url(),
                                   .stop = stop.get_token(),
                                   .journal = &journal,
                                   .parallel = 4},
                                  out),
               Cancelled);
  // The flag in_flight is a plain bool written by the other thread, so it may be read only after
  // the join.
  stopper.join();
  // The held replies are let go only now, so the run above ended without them.
  server.release();
  EXPECT_TRUE(in_flight) << "six requests sent and two replies journaled were not seen within "
                         << testing::kPatience.count() << " s";
  EXPECT_EQ(server.prompts().size(), 6u);  // nothing sent after the stop
  EXPECT_EQ(kept(), 2u);
}

// With no on_start given, the engine receives an empty function as its start hook and must not
// call it.
TEST_F(RunBatches, HooksMayBeEmptyAndBatchSizeZeroIsRefused) {
  StubServer server;
  answer_everything(server, {.fenced = true});
  EXPECT_EQ(run_ollama_batches(items(2), {.batch_size = 1, .url = server.url()}, std::cout).size(),
            2u);
  // A size of zero could never cut the list into batches, so it is refused with an exception
  // instead of being printed as a failed batch.
  EXPECT_THROW(run_ollama_batches(items(2), {.batch_size = 0, .url = server.url()}, std::cout),
               std::invalid_argument);
}

}  // namespace
}  // namespace mirelund
