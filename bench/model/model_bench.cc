// The program's own cost per batch, apart from the model: building the
// prompt, one request/answer round trip on loopback against a server that
// answers at once, and cleaning and parsing the answer. Cleaning and parsing
// are also measured at growing answer sizes to show they scale linearly.

#include <benchmark/benchmark.h>

#include <iostream>

#include "analysis/model/answer.h"
#include "analysis/model/ollama.h"
#include "analysis/model/prompt.h"
#include "stub_server.h"

namespace mirelund {
namespace {

std::vector<CommentItem> batch_items(int n) {
  std::vector<CommentItem> items;
  for (int i = 1; i <= n; ++i) {
    std::string text;
    while (text.size() < 400)
      text += "La atención del personal de enfermería fue excelente, aunque la espera fue larga. ";
    items.push_back({CellValue::whole(1000 + i), text});
  }
  return items;
}

// What a small model typically writes: a fenced answer whose objects stand on
// separate lines without commas, so every repair has work to do.
std::string model_answer(int entries) {
  std::string s = "```json\n{\n  \"analisis\": [\n";
  for (int i = 1; i <= entries; ++i) {
    s += "    {\"id\": " + std::to_string(1000 + i) +
         ", \"temas\": [\"Personal\", \"Tiempo de espera\"], \"sentimiento\": \"POSITIVO\", "
         "\"puntuacion\": 6}\n";
  }
  return s + "  ]\n}\n```";
}

// Answers every request at once with `answer` as the model's.
void answer_at_once(testing::StubServer& server, const std::string& answer) {
  server.keep_requests(false);
  server.respond_with(
      [reply = testing::generated(answer)](const testing::RecordedRequest&) { return reply; });
}

void BM_BuildPrompt(benchmark::State& state) {
  const auto items = batch_items(15);
  for (auto _ : state) benchmark::DoNotOptimize(build_prompt(build_comment_block(items)));
}
BENCHMARK(BM_BuildPrompt)->Unit(benchmark::kMicrosecond);

void BM_RoundTrip(benchmark::State& state) {
  testing::StubServer server;
  answer_at_once(server, model_answer(15));
  const std::string prompt = build_prompt(build_comment_block(batch_items(15)));
  for (auto _ : state)
    benchmark::DoNotOptimize(call_ollama(prompt, "gemma2:2b", server.url(), std::cout));
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CleanAndParse(benchmark::State& state) {
  const std::string answer = model_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_answer(answer, std::cout));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_CleanAndParse)
    ->Arg(15)
    ->Arg(150)
    ->Arg(1500)
    ->Arg(15000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// The whole per-batch cost as a run pays it.
void BM_WholeBatch(benchmark::State& state) {
  testing::StubServer server;
  answer_at_once(server, model_answer(15));
  const auto items = batch_items(15);
  for (auto _ : state) {
    auto entries = analyze_comments_batch(items, "gemma2:2b", server.url(), std::cout);
    if (entries.size() != 15) state.SkipWithError("the answer did not parse");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_WholeBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace mirelund

BENCHMARK_MAIN();
