/*
 * Drives run_pipeline from start to finish against local servers, then checks the helpers that
 * prepare its input and settings. A run reports the comments, sends them in batches, merges the
 * answers and writes the report, calling a hook at each stage. A throwing hook, an early stop or
 * an unusable report folder must end it before the first request, while an unusable journal only
 * costs a warning. survey and settings_for supply the common input, and each test changes the one
 * setting it is about.
 */
#include "run/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "analysis/workbook/workbook.h"
#include "mock_ollama_process.h"
#include "report/report.h"
#include "stub_server.h"
#include "test_support.h"

namespace mirelund {
namespace {

using testing::generated;
using ::testing::HasSubstr;
using testing::StubServer;
using testing::TempDir;

// Ids run from 1 to rows, so a canned reply can name a comment by its position. With the batch
// size of 2 from settings_for, survey(5) splits into ids 1-2, 3-4 and 5.
SheetTable survey(int rows) {
  SheetTable table;
  table.headers = {"Response ID", "Comments"};
  for (int i = 1; i <= rows; ++i)
    table.rows.push_back({CellValue::whole(i), CellValue::text("comentario " + std::to_string(i))});
  return table;
}

RunConfig settings_for(const std::string& url, const TempDir& dir) {
  RunConfig s;
  s.id_col = "Response ID";
  s.text_col = "Comments";
  s.batches.batch_size = 2;
  // Emptying the list of waits keeps a failed request from holding the test up.
  s.batches.retry.waits.clear();
  s.server.model = "gemma2:2b";
  s.server.url = url;
  s.report = {dir.file("r.xlsx"), dir.file("r.csv")};
  return s;
}

TEST(RunPipeline, CallsTheHooksInOrderAndWritesOnlyToTheGivenStream) {
  StubServer server;
  // Both batches get this same reply. Batch 1 holds ids 1 and 2, so it matches one comment.
  server.respond_with([](const testing::RecordedRequest&) {
    return generated(R"({"analisis":[{"id":1,"temas":["Personal"],"sentimiento":"POSITIVO",)"
                     R"("puntuacion":7}]})");
  });
  TempDir dir;
  std::vector<std::string> events;
  RunHooks hooks;
  hooks.on_comments = [&](std::size_t n) { events.push_back("comments " + std::to_string(n)); };
  hooks.batches.on_batch_start = [&](int k, int t) {
    events.push_back("start " + std::to_string(k) + "/" + std::to_string(t));
  };
  hooks.batches.on_batch_done = [&](int k, int t, const BatchOutcome& o) {
    const std::size_t c = o.matched;
    events.push_back("done " + std::to_string(k) + "/" + std::to_string(t) + " " +
                     std::to_string(c));
  };
  hooks.on_merged = [&](int t) { events.push_back("merged " + std::to_string(t)); };
  // The hook may rely on both files being on disk, so their existence is tested inside it and not
  // after the run.
  hooks.on_report_written = [&](const ReportPaths& p) {
    EXPECT_TRUE(std::filesystem::exists(p.xlsx));
    EXPECT_TRUE(std::filesystem::exists(p.csv));
    events.push_back("written");
  };

  std::ostringstream out;
  std::vector<ResultRecord> records;
  // Standard output is captured around the run, while the pipeline's own text goes to out. An
  // empty capture shows that nothing bypassed the given stream.
  const std::string console = testing::stdout_of([&] {
    records = run_pipeline(survey(3), settings_for(server.url(), dir), hooks, out).records;
  });

  // The reply to batch 2 answers id 1, which is not among its comments.
  EXPECT_EQ(events, (std::vector<std::string>{"comments 3", "start 1/2", "done 1/2 1", "start 2/2",
                                              "done 2/2 0", "merged 2", "written"}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].sentiment, "POSITIVO");
  // Comment 2 was sent, but the reply left it out. It keeps its place in the records with
  // NO_RESPONSE instead of being dropped, so records still line up with rows.
  EXPECT_EQ(records[1].sentiment, "NO_RESPONSE");
  EXPECT_THAT(out.str(), HasSubstr("Creating visualizations...\n✓ Summary sheet created\n"));
  EXPECT_THAT(out.str(), HasSubstr("RESUMEN DEL ANÁLISIS"));
  EXPECT_EQ(console, "");
}

// An exception from a hook passes through run_pipeline to the caller. on_comments fires ahead of
// the batches, which makes it a place to call a run off at no cost.
TEST(RunPipeline, AHookThatThrowsEndsTheRunBeforeAnyRequest) {
  StubServer server;
  TempDir dir;
  RunHooks hooks;
  hooks.on_comments = [](std::size_t) { throw std::runtime_error("no comments"); };
  std::ostringstream out;
  EXPECT_THROW(run_pipeline(survey(2), settings_for(server.url(), dir), hooks, out),
               std::runtime_error);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("r.xlsx")));
}

TEST(RunPipeline, StopRequestedBeforeTheBatchesSendsNothing) {
  StubServer server;
  TempDir dir;
  std::stop_source stop;
  stop.request_stop();
  std::ostringstream out;
  EXPECT_THROW(run_pipeline(survey(2), settings_for(server.url(), dir), {}, out, stop.get_token()),
               Cancelled);
  EXPECT_TRUE(server.requests().empty());
  // Stricter than looking for the two report names: a cancelled run may leave no file of any name
  // in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RunPipeline, StopAbandonsARequestThatNeverGetsAnAnswer) {
  testing::SilentPort silent;
  TempDir dir;
  std::stop_source stop;
  std::vector<int> started;
  bool under_way = false;
  // Declared after stop, silent and under_way, which its thread uses by reference. Locals are
  // destroyed in reverse order, so the jthread joins before any of them goes away, even if an
  // assertion or exception ends the test early.
  std::jthread stopper;
  RunHooks hooks;
  hooks.batches.on_batch_start = [&](int k, int) {
    started.push_back(k);
    // on_batch_start comes before the request is sent, so stopping right here could cancel the run
    // too early to prove anything. The thread waits until the connection arrives and only then
    // asks for the stop, while run_pipeline is blocked on the answer.
    stopper = std::jthread([&stop, &silent, &under_way] {
      // The wait has a limit and the stop follows whatever its result, so a request that never
      // arrives fails the test instead of hanging it.
      under_way = silent.wait_for_connection(testing::kPatience);
      stop.request_stop();
    });
  };
  std::ostringstream out;
  EXPECT_THROW(
      run_pipeline(survey(4), settings_for(silent.url(), dir), hooks, out, stop.get_token()),
      Cancelled);
  // under_way is a plain bool written by the other thread; joining first is what makes reading it
  // below free of a data race.
  stopper.join();
  EXPECT_TRUE(under_way) << "the batch's request did not reach the server";
  // Four comments make two batches, and the second must not start after the stop.
  EXPECT_EQ(started, std::vector<int>{1});
  EXPECT_EQ(out.str(), "");  // an abandoned request is not a failed one
}

// A journal that cannot be written is reported once; the run goes on, and
// its last line does not claim that the answers are kept.
TEST(RunPipeline, AJournalThatCannotBeWrittenIsReportedOnceAndNeverClaimed) {
  StubServer server;
  // Three batches, three answers: ids 1 and 2 are both answered, then 3 without 4, then 5 meets a
  // 503. That leaves comments 4 and 5 unanswered, the 2 in the notice below.
  server.answer(generated(R"({"analisis":[{"id":1,"puntuacion":1},{"id":2,"puntuacion":2}]})"));
  server.answer(generated(R"({"analisis":[{"id":3,"puntuacion":3}]})"));
  server.answer({503, R"({"error":"busy"})"});
  TempDir dir;
  RunConfig s = settings_for(server.url(), dir);
  // The folder "gone" is never created, so opening the journal fails with "No such file or
  // directory".
  s.journal_path = dir.file("gone/r.journal");
  std::ostringstream out;
  const RunOutcome outcome = run_pipeline(survey(5), s, {}, out);
  const std::string warning = "⚠ Could not create the answer journal " + s.journal_path +
                              ": No such file or directory; the run goes on without it\n";
  EXPECT_THAT(out.str(), HasSubstr(warning));
  // The search starts just past the end of the first warning, so npos means the journal is not
  // mentioned again, even though later batches also had answers to keep.
  EXPECT_EQ(out.str().find("answer journal", out.str().find(warning) + warning.size()),
            std::string::npos);
  std::ostringstream notice;
  print_unanswered_notice(outcome, s, notice);
  EXPECT_EQ(notice.str(),
            "⚠ 2 comments got no answer from the model server; the answers received could not all "
            "be kept in an answer journal, so running the same analysis again may ask the server "
            "again for comments it answered.\n");
}

// The report's folder must take a file before anything is asked: otherwise
// every answer would be lost when the report cannot be written.
TEST(RunPipeline, AFolderThatTakesNoFileStopsTheRunBeforeAnyRequest) {
  StubServer server;
  TempDir dir;
  RunConfig s = settings_for(server.url(), dir);
  s.report = {dir.file("gone/r.xlsx"), dir.file("gone/r.csv")};
  // A journal is configured too, yet the run must fail over the report's folder and not carry on
  // with a journal warning as in the test above.
  s.journal_path = journal_path_for(s.report);
  std::ostringstream out;
  try {
    run_pipeline(survey(2), s, {}, out);
    ADD_FAILURE() << "the run went on";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot write in the folder " + dir.file("gone") + ": No such file or directory");
  }
  EXPECT_TRUE(server.requests().empty());
}

// What the demo shows: the sample survey, answered by the stand-in, fills
// all three topic sections, so each gets its chart.
TEST(RunPipeline, TheSampleSurveyAgainstTheStandInFillsEveryTopicSection) {
  testing::MockOllama mock({});
  TempDir dir;
  // MIRELUND_SOURCE_DIR has to be a string literal, since it is joined to the path by literal
  // concatenation at compile time.
  const SheetTable table = read_sheet(MIRELUND_SOURCE_DIR "/examples/encuesta.xlsx", "Respuestas");
  RunConfig settings = settings_for(mock.url(), dir);
  settings.batches.batch_size = 15;
  std::ostringstream out;
  const RunOutcome outcome = run_pipeline(table, settings, {}, out);
  // The topics are classified from the records the run returned, not read back from the workbook.
  // The console text is attached to each check to show what happened if a section stays empty.
  const TopicClasses classes = classify_topics(outcome.records);
  EXPECT_FALSE(classes.positive.empty()) << out.str();
  EXPECT_FALSE(classes.neutral.empty()) << out.str();
  EXPECT_FALSE(classes.negative.empty()) << out.str();
}

// Numbering starts at 0, unlike the ids from survey, and counts a row whose comment is missing, so
// "c" gets 2. The existing cells move one place right.
TEST(AddRowNumbers, PutsThePositionsInANewFirstColumn) {
  SheetTable table;
  table.headers = {"Comments"};
  table.rows = std::vector<std::vector<CellValue>>{
      {CellValue::text("a")}, {CellValue::missing()}, {CellValue::text("c")}};
  add_row_numbers(table);
  EXPECT_EQ(table.headers, (std::vector<std::string>{"Response ID", "Comments"}));
  ASSERT_EQ(table.rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(table.rows[i].size(), 2u);
    EXPECT_EQ(table.rows[i][0], CellValue::whole(static_cast<std::int64_t>(i)));
  }
  EXPECT_EQ(table.rows[2][1], CellValue::text("c"));
}

// The chosen columns held against a sheet: each row names what the sheet
// has, what was chosen, and what the run then uses or which columns it lacks.
TEST(SettingsForRun, ChecksTheChosenColumnsAndNumbersRowsWhereAllowed) {
  // A case fills either used_id or missing, and an empty missing is what marks a run that should
  // go ahead.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string id_col;
    bool number_rows;
    std::string used_id;               // when the run goes ahead
    std::vector<std::string> missing;  // when it does not
  };
  // When rows are numbered, the id becomes "Response ID" even though "ID" was chosen, because that
  // is the header the new column gets. Numbering makes up only for a missing id: without the text
  // column the run still stops, and then only "Comments" is reported.
  const Case cases[] = {
      {"both there", {"Response ID", "Comments"}, "Response ID", false, "Response ID", {}},
      {"id missing, stop", {"Otra", "Comments"}, "Response ID", false, "", {"Response ID"}},
      {"id missing, numbered", {"Otra", "Comments"}, "ID", true, "Response ID", {}},
      {"text missing", {"Response ID", "Otra"}, "Response ID", false, "", {"Comments"}},
      {"both missing", {"Otra"}, "Response ID", false, "", {"Response ID", "Comments"}},
      {"text missing, numbered", {"Otra"}, "Response ID", true, "", {"Comments"}},
  };
  for (const Case& c : cases) {
    SheetTable table;
    table.headers = c.headers;
    table.rows.push_back(std::vector<CellValue>(c.headers.size(), CellValue::text("x")));
    RunConfig choice;
    choice.id_col = c.id_col;
    choice.text_col = "Comments";
    choice.number_rows_without_id = c.number_rows;
    choice.batches.batch_size = 3;
    choice.server.model = "gemma2:2b";
    choice.server.url = "http://127.0.0.1:9";
    choice.report = {"r.xlsx", "r.csv"};
    choice.journal_path = "r.journal";
    choice.report_access = FileAccess::kOwnerOnly;
    try {
      // The table is changed in place when rows are numbered: "Otra" was its first header, and the
      // check on headers.front() below expects "Response ID" there. The remaining choices must
      // come back unaltered.
      const RunConfig s = settings_for_run(table, choice);
      EXPECT_TRUE(c.missing.empty()) << c.name;
      EXPECT_EQ(s.id_col, c.used_id) << c.name;
      EXPECT_EQ(s.text_col, "Comments") << c.name;
      EXPECT_EQ(s.batches.batch_size, 3u) << c.name;
      EXPECT_EQ(s.server.model, "gemma2:2b") << c.name;
      EXPECT_EQ(s.server.url, "http://127.0.0.1:9") << c.name;
      EXPECT_EQ(s.report.csv, "r.csv") << c.name;
      EXPECT_EQ(s.journal_path, "r.journal") << c.name;
      EXPECT_EQ(s.report_access, FileAccess::kOwnerOnly) << c.name;
      EXPECT_EQ(table.headers.front(), c.used_id) << c.name;
    } catch (const MissingColumns& e) {
      // Guards c.missing.front() below, which is undefined on an empty vector, and reports an
      // unexpected throw under the case's name before moving on to the next one.
      if (c.missing.empty()) {
        ADD_FAILURE() << c.name << ": " << e.what();
        continue;
      }
      // The exception lists every absent column, id before text, but its message names just the
      // first.
      EXPECT_EQ(e.missing, c.missing) << c.name;
      EXPECT_EQ(e.available, table.headers) << c.name;
      EXPECT_EQ(std::string(e.what()), "Column '" + c.missing.front() + "' not found in sheet")
          << c.name;
    }
  }
}

TEST(SettingsForRun, AGroupColumnIsCheckedAfterTheOthers) {
  SheetTable table;
  table.headers = {"Response ID", "Comments", "Servicio"};
  RunConfig choice;
  choice.id_col = "Response ID";
  choice.text_col = "Comments";
  choice.group_col = "Servicio";
  // The sheet has no rows: checking columns needs the headers alone.
  EXPECT_EQ(settings_for_run(table, choice).group_col, "Servicio");
  choice.text_col = "Comentarios";
  choice.group_col = "Planta";
  try {
    settings_for_run(table, choice);
    ADD_FAILURE() << "no MissingColumns";
  } catch (const MissingColumns& e) {
    // Both absent columns arrive in a single exception, the group column last, so a user can
    // correct them in one go.
    EXPECT_EQ(e.missing, (std::vector<std::string>{"Comentarios", "Planta"}));
  }
}

TEST(FileStem, DropsTheLastExtensionOnly) {
  // A dot counts as starting an extension only with text on both sides. ".hidden" therefore stays
  // whole, and so does "trailing.", where std::filesystem::path::stem would drop the dot.
  const std::pair<std::string, std::string> cases[] = {
      {"encuesta.xlsx", "encuesta"},
      {"encuesta.2024.xlsx", "encuesta.2024"},
      {".hidden", ".hidden"},
      {"trailing.", "trailing."},
      {"sin_extension", "sin_extension"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(file_stem(name), stem) << name;
}

}  // namespace
}  // namespace mirelund
