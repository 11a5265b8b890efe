// End-to-end: the client against tools/mock-ollama running as its own process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "analysis/model/ollama.h"
#include "batch_helpers.h"
#include "mock_ollama_process.h"
#include "model_fixtures.h"

namespace mirelund {
namespace {

using ::testing::ElementsAre;
using testing::InTempFolder;
using testing::MockOllama;
using testing::stdout_of;

// Inherits the switch into a temporary working folder and adds nothing, so these tests get a suite
// name of their own and whatever a run writes to the working folder goes away with it.
class MockOllamaRun : public InTempFolder {};

TEST_F(MockOllamaRun, ClassifiesEveryCommentOfEveryBatch) {
  MockOllama mock({});
  // GoogleTest's regular expressions differ between systems: plain checks.
  const std::string first = mock.first_line();
  const std::string listening = "listening on 127.0.0.1:";
  ASSERT_EQ(first.substr(0, listening.size()), listening) << first;
  // Only digits may stand between the prefix and the last character. With port 11434 the prefix
  // fills indexes 0 to 22 and the digits 23 to 27, so the first non-digit is at 28, which is
  // size() - 1; the next check pins that character as the newline.
  ASSERT_EQ(first.find_first_not_of("0123456789", listening.size()), first.size() - 1) << first;
  ASSERT_EQ(first.back(), '\n') << first;
  // The ids mix whole, real and text cells because each entry is matched below against the same
  // kind of cell that was sent.
  const std::vector<CommentItem> items = {
      {CellValue::whole(1), "El personal fue muy amable y el trato excelente"},
      {CellValue::real(2.0), "Esperé cuatro horas en urgencias, horrible"},
      {CellValue::text("R-3"), "La comida llegó fría"},
      {CellValue::whole(4), "Sin comentarios"},
  };
  std::vector<std::string> done;
  std::vector<AnalysisEntry> entries;
  const std::string out = stdout_of([&] {
    entries = run_ollama_batches(items,
                                 {.batch_size = 3,
                                  .model = "gemma2:2b",
                                  .url = mock.url(),
                                  .on_done =
                                      [&](int k, int t, std::size_t c) {
                                        done.push_back(std::to_string(k) + "/" + std::to_string(t) +
                                                       ":" + std::to_string(c));
                                      }},
                                 std::cout);
  });
  // The callback writes to a vector and not to the console, so any text here would come from the
  // client itself: a run without failures prints nothing.
  EXPECT_EQ(out, "");
  // Four comments in batches of three make two batches, of 3 and 1. Each string is batch number,
  // total and entries obtained.
  EXPECT_THAT(done, ElementsAre("1/2:3", "2/2:1"));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (AnalysisEntry{CellValue::whole(1), "Personal; Trato", "POSITIVO",
                                       CellValue::whole(5), 0}));
  EXPECT_EQ(entries[1].id, CellValue::real(2.0));
  EXPECT_EQ(entries[1].sentiment, "NEGATIVO");
  // Complaints weigh -4 and -5, so a clear one ranks its topic as negative.
  EXPECT_EQ(entries[1].score, CellValue::whole(-9));
  EXPECT_EQ(entries[2].id, CellValue::text("R-3"));
  EXPECT_EQ(entries[2].topics, "Comida");
  EXPECT_EQ(entries[2].score, CellValue::whole(-4));
  EXPECT_EQ(entries[3].sentiment, "NEUTRAL");

  EXPECT_EQ(stdout_of([&] { unload_ollama_model(mock.url(), "gemma2:2b", std::cout); }),
            "\nUnloading Ollama model to free VRAM...\n✓ Ollama model unloaded successfully\n");
}

struct FaultCase {
  const char* fault;
  std::vector<std::size_t> counts;  // entries per batch, every second request faulty
  const char* first_line;           // start of the first console line; nullptr: prints nothing
};

// Joins the temporary folder with the table's parameter, since a batch that fails may leave a dump
// in the working folder.
class MockOllamaFault : public InTempFolder, public ::testing::WithParamInterface<FaultCase> {};

// Six comments in batches of two make three requests, and with every second one faulty only the
// middle batch is hit: hence {2, 0, 2}. A failed batch still reports through on_done, with 0, so
// the counts keep one place per batch.
TEST_P(MockOllamaFault, FailsOnlyItsOwnBatches) {
  MockOllama mock({"--fault", GetParam().fault, "--fault-every", "2"});
  std::vector<CommentItem> items;
  for (int i = 1; i <= 6; ++i) items.push_back({CellValue::whole(i), "Todo bien"});
  std::vector<std::size_t> counts;
  const std::string out = stdout_of([&] {
    run_ollama_batches(items,
                       {.batch_size = 2,
                        .model = "gemma2:9b",
                        .url = mock.url(),
                        .on_done = [&](int, int, std::size_t c) { counts.push_back(c); }},
                       std::cout);
  });
  EXPECT_EQ(counts, GetParam().counts);
  // Only the start is compared, because what follows depends on the faulty reply. The null check
  // must come first: a null pointer stands for no output at all and cannot serve as a prefix.
  if (GetParam().first_line)
    EXPECT_THAT(out, ::testing::StartsWith(GetParam().first_line));
  else
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, MockOllamaFault,
    ::testing::Values(
        FaultCase{"http-500", {2, 0, 2}, "Error calling Ollama API: 500 Internal Server Error: "},
        FaultCase{"not-json", {2, 0, 2}, "⚠ JSON parsing still failed after fix: "},
        FaultCase{"truncated", {2, 0, 2}, "⚠ JSON parsing still failed after fix: "},
        // Objects on separate lines without commas are repaired by the cleaning.
        FaultCase{"no-commas", {2, 2, 2}, nullptr}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in parameter names, so "http-500"
      // becomes "http_500".
      std::string name = info.param.fault;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(MockOllamaRun, UnknownModelIsExplained) {
  MockOllama mock({"--models", "gemma2:2b"});
  EXPECT_EQ(stdout_of([&] { call_ollama("[ID: 1]\nhola", "gemma2:9b", mock.url(), std::cout); }),
            "Error calling Ollama API: 404 Not Found: model \"gemma2:9b\" not found, try pulling "
            "it first\n");
}

// One slot and room for one more in the queue: of four requests at once, two
// are refused at once with Ollama's 503, and those batches fail like any
// other, in their place among the batches.
TEST_F(MockOllamaRun, AFullQueueRefusesWith503) {
  // The delay keeps the single slot busy while the other requests arrive. If the first reply came
  // at once, its place could be free again in time for a later request, and fewer than two would
  // be refused.
  MockOllama mock({"--slots", "1", "--max-queue", "1", "--delay-ms", "1500"});
  std::vector<CommentItem> items;
  for (int i = 1; i <= 4; ++i) items.push_back({CellValue::whole(i), "Todo bien"});
  BatchTally tally;
  std::vector<std::size_t> counts;
  const std::string out = stdout_of([&] {
    run_ollama_batches(items,
                       {.batch_size = 1,
                        .model = "gemma2:2b",
                        .url = mock.url(),
                        .on_done = [&](int, int, std::size_t c) { counts.push_back(c); },
                        .tally = &tally,
                        .parallel = 4},
                       std::cout);
  });
  const std::string refused =
      "Error calling Ollama API: 503 Service Unavailable: server busy, please try again.  "
      "maximum pending requests exceeded\n";
  // Both refusals print the same line, so the comparison holds whichever two batches were turned
  // away.
  EXPECT_EQ(out, refused + refused) << out;
  // Which requests win the slot and the queue place is not fixed, so the zeros are counted and
  // their positions left open.
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 0), 2);
  // With one comment per batch, two refused batches are exactly two unanswered comments, and both
  // count as worth asking again.
  EXPECT_EQ(tally.unanswered_comments, 2u);
  EXPECT_EQ(tally.comments_to_ask_again, 2u);
}

}  // namespace
}  // namespace mirelund
