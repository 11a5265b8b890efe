// The wizard's state without a window: the progress page's texts and its
// estimate, the run's settings, the server line, and the columns detected.
#include "wizard/wizard_state.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "loopback_server.h"
#include "stub_server.h"

namespace mirelund {
namespace {

using namespace std::chrono_literals;

// A state whose clock the test moves.
struct StateWithClock {
  WizardState state;
  std::chrono::steady_clock::time_point now{};
  StateWithClock() {
    state.clock = [this] { return now; };
  }
};

TEST(WizardStateProgress, OneBatchGoesFromCalculatingToAlmostDone) {
  StateWithClock s;
  ProgressView v = s.state.apply_update(0, 1, "Analyzing batch 1 of 1...");
  EXPECT_EQ(v.elapsed, "Elapsed: 0s");
  EXPECT_FALSE(v.estimate);  // the page keeps "Calculating..."
  EXPECT_EQ(v.bar, 0);
  EXPECT_EQ(v.batch, "Batch 0 of 1");
  EXPECT_EQ(v.message, "Analyzing batch 1 of 1...");
  EXPECT_FALSE(v.answers_in);
  s.now += 5s;
  s.state.apply_batch_ended(1);
  v = s.state.apply_update(1, 1, "Generating visualizations...");
  EXPECT_EQ(v.elapsed, "Elapsed: 5s");
  EXPECT_EQ(v.estimate, "Estimated remaining: Almost done!");
  EXPECT_EQ(v.bar, 100);
  EXPECT_EQ(v.batch, "Batch 1 of 1");
  EXPECT_TRUE(v.answers_in);
}

TEST(WizardStateProgress, FourBatchesThirtySecondsInWhenTheSecondBegins) {
  StateWithClock s;
  s.state.apply_update(0, 4, "Analyzing batch 1 of 4...");
  s.now += 30s;
  s.state.apply_batch_ended(1);
  const ProgressView v = s.state.apply_update(1, 4, "Analyzing batch 2 of 4...");
  EXPECT_EQ(v.bar, 25);
  EXPECT_EQ(v.batch, "Batch 1 of 4");
  EXPECT_EQ(v.elapsed, "Elapsed: 30s");
  EXPECT_EQ(v.estimate, "Estimated remaining: 1m 30s");
  // The completion page counts from the same start.
  s.now += 45s;
  EXPECT_EQ(s.state.total_time_text(), "Total time: 1m 15s");
  // A new run starts the clock again.
  s.state.start_run();
  EXPECT_FALSE(s.state.total_time_text());
  EXPECT_EQ(s.state.apply_update(0, 4, "").elapsed, "Elapsed: 0s");
}

// Eight batches, the first five answered by an earlier run: they take no
// time, and the estimate counts only the three sent to the server.
TEST(WizardStateProgress, BatchesFromTheJournalCountForNothingInTheEstimate) {
  StateWithClock s;
  s.state.apply_batch_plan({false, false, false, false, false, true, true, true});
  EXPECT_FALSE(s.state.apply_update(0, 8, "").estimate);
  for (int k = 1; k <= 5; ++k) {
    s.state.apply_batch_ended(k);
    EXPECT_FALSE(s.state.apply_update(k, 8, "").estimate) << k;
  }
  EXPECT_EQ(s.state.apply_update(5, 8, "").bar, 63);
  s.now += 20s;
  s.state.apply_batch_ended(6);
  ProgressView v = s.state.apply_update(6, 8, "Analyzing batch 7 of 8...");
  EXPECT_EQ(v.batch, "Batch 6 of 8");
  EXPECT_EQ(v.bar, 75);
  EXPECT_EQ(v.estimate, "Estimated remaining: 40s");
  s.now += 30s;
  s.state.apply_batch_ended(7);
  EXPECT_EQ(s.state.apply_update(7, 8, "").estimate, "Estimated remaining: 25s");
  s.now += 20s;
  s.state.apply_batch_ended(8);
  EXPECT_EQ(s.state.apply_update(8, 8, "").estimate, "Estimated remaining: Almost done!");
}

// Four requests at once: batches end out of order, one every 2.5 s. The page
// counts the batches ended, and the estimate takes the rate at which they
// end (one every 2.5 s), not the time one batch takes (10 s).
TEST(WizardStateProgress, SeveralInFlightEstimateFromTheRateTheyEnd) {
  StateWithClock s;
  s.state.apply_update(0, 12, "Analyzing batch 1 of 12...");
  int ended = 0;
  ProgressView v;
  for (const int batch : {3, 1, 4, 2, 6, 5, 8, 7}) {
    s.now += 2500ms;
    s.state.apply_batch_ended(batch);
    ++ended;
    v = s.state.apply_update(ended, 12, "");
    if (ended == 4) {
      EXPECT_EQ(v.batch, "Batch 4 of 12");
      EXPECT_EQ(v.bar, 33);
      EXPECT_EQ(v.estimate, "Estimated remaining: 20s");
    }
  }
  EXPECT_EQ(v.estimate, "Estimated remaining: 10s");
  // The same ends in batch order give the same figures.
  StateWithClock in_order;
  in_order.state.apply_update(0, 12, "");
  for (int batch = 1; batch <= 8; ++batch) {
    in_order.now += 2500ms;
    in_order.state.apply_batch_ended(batch);
    const auto estimate = in_order.state.apply_update(batch, 12, "").estimate;
    if (batch == 4) {
      EXPECT_EQ(estimate, "Estimated remaining: 20s");
    }
    if (batch == 8) {
      EXPECT_EQ(estimate, "Estimated remaining: 10s");
    }
  }
}

TEST(WizardState, RunSettingsTakeThePagesChoices) {
  WizardState state;
  EXPECT_EQ(state.settings.batch_size, 5);
  EXPECT_EQ(state.settings.model, "gemma2:9b");
  EXPECT_EQ(state.settings.ollama_url, "http://localhost:11434");
  state.settings.file_path = "/datos/encuesta.xlsx";
  state.settings.sheet_name = "Encuesta";
  state.settings.column_name = "Comentarios";
  state.settings.model = "gemma2:2b";
  state.settings.temp_folder = "/tmp";
  state.settings.window_folder = "window-1";
  state.settings.group_column_name = "Servicio";
  for (const auto& [typed, used] : {std::pair{0, 1u}, {-3, 1u}, {1, 1u}, {50, 50u}}) {
    state.settings.batch_size = typed;
    const WizardRunSettings run = state.run_settings();
    EXPECT_EQ(run.batch_size, used) << typed;
    EXPECT_EQ(run.file_path, "/datos/encuesta.xlsx");
    EXPECT_EQ(run.sheet_name, "Encuesta");
    EXPECT_EQ(run.column_name, "Comentarios");
    EXPECT_FALSE(run.id_column_name);
    EXPECT_EQ(run.model, "gemma2:2b");
    EXPECT_EQ(run.ollama_url, "http://localhost:11434");
    EXPECT_EQ(run.temp_folder, "/tmp");
    EXPECT_EQ(run.window_folder, "window-1");
    EXPECT_EQ(run.group_column_name, "Servicio");
    EXPECT_EQ(run.parallel, 1);
  }
  state.settings.parallel = 99;
  EXPECT_EQ(state.run_settings().parallel, 16);
}

TEST(ServerAddress, WhatCountsAsAServerAddress) {
  struct Case {
    const char* url;
    bool is_one;
  } cases[] = {
      {"http://localhost:11434", true},
      {"https://gpu-3.hospital.lan", true},
      {"HTTP://10.0.0.7:8080/ollama/", true},
      {"http://[::1]:11434", true},
      {"localhost:11434", false},
      {"ftp://localhost", false},
      {"http://", false},
      {"http://:11434", false},
      {"http://localhost:", false},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://localhost:11434x", false},
      {"http://user:secreto@localhost:11434", false},
      {"http://localhost:11434/?x=1", false},
      {"http://localhost:11434/#a", false},
      {"http://local host:11434", false},
      {"http://localhost:11434\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_server_address(c.url), c.is_one) << c.url;
}

// Holding the model to the answer's form is on at first and remembered;
// asking again for every comment is off at first and not remembered. Both
// reach the run.
TEST(WizardState, TheAnswersFormIsRememberedAndFreshAnswersAreAskedForOnce) {
  WizardState state;
  EXPECT_TRUE(state.settings.structured);
  EXPECT_FALSE(state.settings.fresh);
  EXPECT_TRUE(state.run_settings().structured);
  EXPECT_EQ(state.to_remember().structured, "1");
  state.restore({std::nullopt, std::nullopt, std::nullopt, "0"});
  EXPECT_FALSE(state.settings.structured);
  EXPECT_FALSE(state.run_settings().structured);
  state.restore({std::nullopt, std::nullopt, std::nullopt, "yes"});
  EXPECT_FALSE(state.settings.structured);  // not a remembered value: unchanged
  state.settings.fresh = true;
  EXPECT_TRUE(state.run_settings().fresh);
  EXPECT_EQ(state.run_settings().api, Api::kOllama);  // no server has answered
}

// The address and the requests at once come back from where the window
// kept them, when they are usable; a malformed address is never kept.
TEST(WizardState, RemembersTheServerAndTheRequestsAtOnce) {
  WizardState state;
  EXPECT_EQ(state.settings.parallel, 1);
  state.restore({"http://gpu-1:11434", "4", "llama3.1:8b"});
  EXPECT_EQ(state.settings.model, "llama3.1:8b");
  EXPECT_EQ(state.settings.ollama_url, "http://gpu-1:11434");
  EXPECT_EQ(state.settings.parallel, 4);
  EXPECT_EQ(state.run_settings().parallel, 4);
  for (const RememberedSettings& unusable :
       {RememberedSettings{"gpu-2", "0", ""}, RememberedSettings{"http://gpu 2", "17", "a\nb"},
        RememberedSettings{"", "4x", std::nullopt},
        RememberedSettings{std::nullopt, "-1", std::string(201, 'm')}}) {
    state.restore(unusable);
    EXPECT_EQ(state.settings.ollama_url, "http://gpu-1:11434");
    EXPECT_EQ(state.settings.parallel, 4);
    EXPECT_EQ(state.settings.model, "llama3.1:8b");
  }
  state.settings.ollama_url = "http://gpu-1:11434/";
  EXPECT_EQ(state.to_remember().ollama_url, "http://gpu-1:11434/");
  EXPECT_EQ(state.to_remember().parallel, "4");
  EXPECT_EQ(state.to_remember().model, "llama3.1:8b");
  state.settings.ollama_url = "gpu-1";
  EXPECT_FALSE(state.to_remember().ollama_url);
  state.reset_remembered();
  EXPECT_EQ(state.settings.ollama_url, "http://localhost:11434");
  EXPECT_EQ(state.settings.parallel, 1);
}

TEST(WizardState, TheServerLineFollowsTheChosenModel) {
  WizardState state;
  state.settings.ollama_url = "http://127.0.0.1:9";
  EXPECT_EQ(state.server_status().text, "Checking the Ollama server at http://127.0.0.1:9...");
  state.server_answer.kind = ServerAnswer::Kind::listed;
  state.server_answer.models = {"gemma2:9b"};
  EXPECT_EQ(state.server_status().tone, ServerStatusLine::Tone::good);
  state.settings.model = "gemma2:2b";
  EXPECT_EQ(state.server_status().text,
            "⚠ gemma2:2b is not pulled on the Ollama server: ask for it to be added (ollama pull "
            "gemma2:2b)");
  EXPECT_EQ(state.server_status().tooltip, "ollama pull gemma2:2b");
  // No server: on Windows Ollama is started from the Start menu.
  state.server_answer.kind = ServerAnswer::Kind::none;
  EXPECT_EQ(state.server_status().text,
            "⚠ No Ollama server answers at http://127.0.0.1:9: start Ollama on that computer");
  state.windows = true;
  EXPECT_EQ(state.server_status().text,
            "⚠ No Ollama server answers at http://127.0.0.1:9: start Ollama from the Start menu");
  // An address that cannot be a server's is said so, whatever the answer.
  state.settings.ollama_url = "gpu-1:11434";
  EXPECT_EQ(state.server_status().text, "⚠ Not a server address: gpu-1:11434");
  EXPECT_EQ(state.server_status().tone, ServerStatusLine::Tone::warning);
}

// The two models of the page first, then the server's others in its order,
// then the chosen model when neither lists it.
TEST(WizardState, TheModelChoicesAddTheServersOwn) {
  WizardState state;
  const auto names = [&] {
    std::vector<std::string> out;
    for (const ModelChoice& c : state.model_choices()) out.push_back(c.name);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(), (Names{"gemma2:9b", "gemma2:2b"}));
  state.server_answer.kind = ServerAnswer::Kind::listed;
  state.server_answer.models = {"qwen2.5:7b", "gemma2:2b", "llama3.1:8b"};
  EXPECT_EQ(names(), (Names{"gemma2:9b", "gemma2:2b", "qwen2.5:7b", "llama3.1:8b"}));
  state.settings.model = "mistral:7b";
  EXPECT_EQ(names(), (Names{"gemma2:9b", "gemma2:2b", "qwen2.5:7b", "llama3.1:8b", "mistral:7b"}));
  state.server_answer = {};
  EXPECT_EQ(names(), (Names{"gemma2:9b", "gemma2:2b", "mistral:7b"}));
}

// Progress counts comments, batches of the batch size, the last shorter,
// in whatever order they end.
TEST(WizardStateProgress, CountsCommentsWithThePercentage) {
  WizardState state;
  state.settings.batch_size = 5;
  state.start_run();
  EXPECT_EQ(state.apply_update(0, 3, "").batch, "Batch 0 of 3");
  state.apply_comment_count(12);
  EXPECT_EQ(state.apply_update(0, 3, "").batch, "0 of 12 comments (0 %)");
  state.apply_batch_ended(3);  // the short one: 2 comments
  EXPECT_EQ(state.apply_update(1, 3, "").batch, "2 of 12 comments (16 %)");
  state.apply_batch_ended(1);
  const ProgressView v = state.apply_update(2, 3, "");
  EXPECT_EQ(v.batch, "7 of 12 comments (58 %)");
  EXPECT_EQ(v.bar, 58);
  state.apply_batch_ended(2);
  EXPECT_EQ(state.apply_update(3, 3, "").batch, "12 of 12 comments (100 %)");
  state.apply_comment_count(3075);
  EXPECT_EQ(state.apply_update(3, 3, "").batch, "3,075 of 3,075 comments (100 %)");
}

TEST(ServerModelQueries, DeliversTheAnswerOnItsOwnThread) {
  testing::StubServer stub;
  stub.hold_models({"gemma2:9b"});
  testing::ClosedPort closed;
  std::promise<ServerAnswer> listed, none;
  ServerModelQueries queries;
  queries.ask(stub.url(), [&](ServerAnswer a) { listed.set_value(std::move(a)); });
  queries.ask(closed.url(), [&](ServerAnswer a) { none.set_value(std::move(a)); });
  const ServerAnswer a = listed.get_future().get();
  EXPECT_EQ(a.kind, ServerAnswer::Kind::listed);
  EXPECT_EQ(a.models, std::vector<std::string>{"gemma2:9b"});
  EXPECT_EQ(none.get_future().get().kind, ServerAnswer::Kind::none);
}

TEST(ServerModelQueries, GoingAwayStopsAQueryWithoutDeliveringIt) {
  testing::StubServer stub;
  stub.hold_models({"gemma2:9b"}, true);  // never answered
  bool delivered = false;
  {
    ServerModelQueries queries;
    queries.ask(stub.url(), [&](ServerAnswer) { delivered = true; });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (stub.get_requests().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(stub.get_requests().size(), 1u);
  }
  EXPECT_FALSE(delivered);
}

TEST(DetectedColumns, IdentifierAndCommentByName) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> id;
    std::optional<std::size_t> comment;
  };
  const Case cases[] = {
      {{"Response ID", "Comments"}, "Response ID", 1},
      {{"response_id", "RESPONSE-ID"}, "response_id", std::nullopt},
      {{"ID", "Response ID", "Comment", "Comments"}, "ID", 2},
      {{"Patient ID", "Texto"}, std::nullopt, std::nullopt},
      {{"Provided response"}, "Provided response", std::nullopt},
      {{"ID Respuesta", "Comentarios", "Comment"}, "ID Respuesta", 2},
      {{"ID Respuesta", "Comentarios"}, "ID Respuesta", 1},
      {{"Respuesta ID", "Response Id"}, "Response Id", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string row = c.names.front();
    EXPECT_EQ(identifier_column(c.names), c.id) << row;
    EXPECT_EQ(comment_column(c.names), c.comment) << row;
  }
}

TEST(WithXlsxExtension, AddsItUnlessTheNameEndsWithItInAnyCase) {
  for (const auto& [typed, saved] : {std::pair{"informe", "informe.xlsx"},
                                     {"Informe 16.12.2026", "Informe 16.12.2026.xlsx"},
                                     {"copia.XLSX", "copia.XLSX"},
                                     {"copia.xlsx", "copia.xlsx"},
                                     {"x", "x.xlsx"}})
    EXPECT_EQ(with_xlsx_extension(typed), saved) << typed;
}

}  // namespace
}  // namespace mirelund
