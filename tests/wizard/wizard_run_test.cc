// The wizard's background run without a window: progress, files, console
// lines and failures, against an in-process stand-in for the model server.
#include "wizard/wizard_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "stub_server.h"
#include "test_support.h"
#include "workbook_writer.h"

namespace mirelund {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::read_file;
using testing::Sheet;
using ::testing::StartsWith;
using testing::StubServer;
using testing::TempDir;
using testing::write_workbook;
namespace fs = std::filesystem;

// Everything the run reported, in order.
struct Recorder {
  std::vector<std::string> events;
  std::optional<ReportPaths> paths;
  WizardRunCallbacks callbacks() {
    WizardRunCallbacks c;
    c.update_progress = [this](int current, int total, const std::string& message) {
      events.push_back(std::to_string(current) + "/" + std::to_string(total) + " " + message);
    };
    c.report_written = [this](const ReportPaths& p) {
      paths = p;
      events.push_back("written");
    };
    c.completed = [this] { events.push_back("completed"); };
    c.failed = [this](const std::string& message) { events.push_back("failed: " + message); };
    return c;
  }
};

struct WizardRunTest : ::testing::Test {
  TempDir dir;
  StubServer server;
  Recorder recorder;
  std::ostringstream out;

  WizardRunSettings settings(const std::string& workbook) {
    WizardRunSettings s;
    s.file_path = dir.file(workbook);
    s.sheet_name = "Encuesta";
    s.column_name = "Comentarios";
    s.id_column_name = "Response ID";
    s.batch_size = 2;
    s.model = "gemma2:9b";
    s.ollama_url = server.url();
    s.temp_folder = (dir.path() / "tmp").string();
    fs::create_directories(s.temp_folder);
    return s;
  }
  void run(const WizardRunSettings& s) { run_wizard_analysis(s, recorder.callbacks(), out); }
};

TEST_F(WizardRunTest, ACompleteRunReportsProgressWritesTheFilesAndUnloads) {
  write_workbook(
      dir.file("encuesta.xlsx"),
      {{"Encuesta",
        {{"Response ID", " Comentarios "}, {"#1", "Muy bien"}, {"#2", "Bien"}, {"#3", "Mal"}}}});
  testing::answer_everything(server);
  const WizardRunSettings s = settings("encuesta.xlsx");
  run(s);

  EXPECT_THAT(recorder.events,
              ElementsAre("0/2 Analyzing batch 1 of 2...", "1/2 Analyzing batch 2 of 2...",
                          "2/2 Generating visualizations...", "written", "completed"));
  ASSERT_TRUE(recorder.paths);
  EXPECT_EQ(recorder.paths->xlsx, s.temp_folder + "/encuesta_topic_analysis_temp.xlsx");
  EXPECT_EQ(recorder.paths->csv, s.temp_folder + "/encuesta_topic_analysis_temp.csv");
  EXPECT_TRUE(fs::is_regular_file(recorder.paths->xlsx));
  EXPECT_THAT(read_file(recorder.paths->csv), HasSubstr("3,Mal,Personal,POSITIVO,8\n"));

  const std::string console = out.str();
  EXPECT_THAT(console, StartsWith("Found 3 comments to analyze\nUsing model: gemma2:9b\n"
                                  "✓ Batch 1/2 (2 analyzed)\n✓ Batch 2/2 (1 analyzed)\n"
                                  "Creating visualizations...\n"));
  EXPECT_THAT(console, HasSubstr("RESUMEN DEL ANÁLISIS"));
  EXPECT_THAT(console, EndsWith("Negativos: 0\n\n✓ Resultados guardados temporalmente\n"
                                "\nUnloading Ollama model to free VRAM...\n"
                                "✓ Ollama model unloaded successfully\n"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body, R"({"model":"gemma2:9b","prompt":"","keep_alive":0})");
}

// A batch that got no answer is named to the window, and the same analysis
// again sends only that batch, which the plan tells the window beforehand.
TEST_F(WizardRunTest, UnansweredCommentsAreToldAndTheNextRunPlansOnlyThoseBatches) {
  write_workbook(
      dir.file("encuesta.xlsx"),
      {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}, {"#2", "b"}, {"#3", "c"}}}});
  testing::answer_everything(server);
  server.answer(testing::generated(
      R"({"analisis": [{"id": 1, "temas": ["Personal"], "sentimiento": "POSITIVO",
          "puntuacion": 8}, {"id": 2, "temas": [], "sentimiento": "NEUTRAL", "puntuacion": 0}]})"));
  server.answer({503, R"({"error":"busy"})"});
  const WizardRunSettings s = settings("encuesta.xlsx");
  std::vector<std::vector<bool>> plans;
  std::vector<std::string> notices;
  WizardRunCallbacks callbacks = recorder.callbacks();
  callbacks.batch_plan = [&](const std::vector<bool>& sent) { plans.push_back(sent); };
  callbacks.unanswered = [&](const std::string& notice) { notices.push_back(notice); };

  run_wizard_analysis(s, callbacks, out);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(notices[0], StartsWith("⚠ 1 comment got no answer from the model server"));
  EXPECT_THAT(out.str(), EndsWith(notices[0] + "\n"));
  run_wizard_analysis(s, callbacks, out);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(plans, (std::vector<std::vector<bool>>{{true, true}, {false, true}}));
}

TEST_F(WizardRunTest, WithoutAnIdentifierColumnRowsAreNumberedFromZero) {
  write_workbook(dir.file("sin_id.xlsx"),
                 {{"Encuesta", {{"Comentarios"}, {"Uno"}, {""}, {"Tres"}}}});
  WizardRunSettings s = settings("sin_id.xlsx");
  s.id_column_name.reset();
  s.batch_size = 5;

  testing::answer_everything(server, {.ids_as_strings = true});
  run(s);
  ASSERT_EQ(recorder.events.back(), "completed");
  const std::string prompt = server.requests().at(0).prompt();
  EXPECT_THAT(prompt, HasSubstr("[ID: 0]\nUno\n\n[ID: 2]\nTres"));
  // A string "0" answers the comment shown as "[ID: 0]", though the row
  // number is the whole number 0.
  EXPECT_EQ(read_file(recorder.paths->csv),
            "\xEF\xBB\xBF"
            "response_id,comment,topics,sentiment,sentiment_score\n"
            "0,Uno,Personal,POSITIVO,8\n1,nan,,NO_RESPONSE,0\n2,Tres,Personal,POSITIVO,8\n");

  testing::answer_everything(server, {.ids_as_strings = false});
  run(s);
  EXPECT_THAT(read_file(recorder.paths->csv), HasSubstr("0,Uno,Personal,POSITIVO,8\n"));
}

TEST_F(WizardRunTest, ALinkWhereATemporaryFileGoesIsReplacedNotFollowed) {
  write_workbook(dir.file("e.xlsx"), {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}}}});
  const WizardRunSettings s = settings("e.xlsx");
  const std::string victim = dir.file("victim.txt");
  testing::write_file(victim, "no tocar");
  fs::create_symlink(victim, s.temp_folder + "/e_topic_analysis_temp.xlsx");
  fs::create_symlink(victim, s.temp_folder + "/e_topic_analysis_temp.csv");
  testing::answer_everything(server);
  run(s);
  ASSERT_EQ(recorder.events.back(), "completed");
  EXPECT_EQ(read_file(victim), "no tocar");
  EXPECT_FALSE(fs::is_symlink(recorder.paths->xlsx));
  EXPECT_FALSE(fs::is_symlink(recorder.paths->csv));
}

TEST_F(WizardRunTest, WithTheServerDownTheRunStillCompletes) {
  write_workbook(
      dir.file("e.xlsx"),
      {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}, {"#2", "b"}, {"#3", "c"}}}});
  WizardRunSettings s = settings("e.xlsx");
  const testing::ClosedPort closed;
  s.ollama_url = closed.url();
  run(s);
  EXPECT_EQ(recorder.events.back(), "completed");
  EXPECT_THAT(read_file(recorder.paths->csv), EndsWith("3,c,,NO_RESPONSE,0\n"));
  EXPECT_THAT(out.str(), HasSubstr("✓ Batch 2/2 (0 analyzed)\n"));
  EXPECT_THAT(out.str(), HasSubstr("⚠ Error unloading model: "));
}

TEST_F(WizardRunTest, TheTemporaryFilesAreTheOwnersAlone) {
  write_workbook(
      dir.file("e.xlsx"),
      {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}, {"#2", "b"}, {"#3", "c"}}}});
  const WizardRunSettings s = settings("e.xlsx");
  server.answer(testing::generated(R"({"analisis": [{"id": 1, "puntuacion": 1}]})"));
  server.answer({503, R"({"error": "busy"})"});  // batch 2: the journal stays
  server.answer({200, "{}"});                    // the unload
  const mode_t saved = ::umask(0);               // any mode wider than the owner's would show
  run(s);
  ::umask(saved);
  ASSERT_EQ(recorder.events.back(), "completed");
  for (const std::string& path :
       {recorder.paths->xlsx, recorder.paths->csv, journal_path_for(*recorder.paths)})
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600)) << path;
}

TEST_F(WizardRunTest, AReportThatCannotBeWrittenIsAFailureWithoutUnload) {
  write_workbook(dir.file("e.xlsx"), {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}}}});
  const WizardRunSettings s = settings("e.xlsx");
  // A folder where the CSV should go cannot be replaced by a file.
  fs::create_directory(s.temp_folder + "/e_topic_analysis_temp.csv");
  testing::answer_everything(server);
  run(s);
  ASSERT_EQ(recorder.events.size(), 3u);
  EXPECT_EQ(recorder.events[1], "1/1 Generating visualizations...");
  EXPECT_THAT(recorder.events[2], StartsWith("failed: Could not write " + s.temp_folder +
                                             "/e_topic_analysis_temp.csv"));
  EXPECT_THAT(recorder.events[2], HasSubstr("\n\nDetails:\nThe analysis stopped while writing the "
                                            "report.\nstd::runtime_error: Could not write "));
  EXPECT_THAT(out.str(), HasSubstr("ERROR: The analysis stopped while writing the report."));
  EXPECT_EQ(server.requests().size(), 1u);  // the batch; no unload after a failure
}

TEST_F(WizardRunTest, AFolderThatTakesNoFileStopsTheRunBeforeAnyRequest) {
  write_workbook(dir.file("e.xlsx"), {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}}}});
  WizardRunSettings s = settings("e.xlsx");
  s.temp_folder = dir.file("gone");
  testing::answer_everything(server);
  run(s);
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_THAT(recorder.events[0], StartsWith("failed: Cannot write in the folder " + s.temp_folder +
                                             ": No such file or directory\n\nDetails:\n"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WizardRunTest, AStopEndsTheRunQuietlyWithNeitherCallback) {
  write_workbook(dir.file("e.xlsx"), {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}}}});
  testing::ScriptedReply held = testing::generated(R"({"analisis": []})");
  held.held = true;
  server.answer(held);
  std::stop_source stop;
  std::thread worker([&] {
    run_wizard_analysis(settings("e.xlsx"), recorder.callbacks(), out, stop.get_token());
  });
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stop.request_stop();
  worker.join();  // the held reply is never released: the run must not wait for it
  EXPECT_THAT(recorder.events, ElementsAre("0/1 Analyzing batch 1 of 1..."));
  EXPECT_EQ(out.str(), "Found 1 comments to analyze\nUsing model: gemma2:9b\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

struct FailureCase {
  std::string name;
  std::vector<std::vector<std::string>> rows;  // the sheet "Encuesta"; none: no workbook at all
  std::string text;                            // the failure's text, as the box begins
  std::string mentions = "";                   // and something it says further on
};

class WizardRunFailure : public WizardRunTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WizardRunFailure, PrintsTheDetailsAndReportsTheFailureOnly) {
  const FailureCase& c = GetParam();
  if (!c.rows.empty()) write_workbook(dir.file("e.xlsx"), {{"Encuesta", c.rows}});
  run(settings("e.xlsx"));

  ASSERT_EQ(recorder.events.size(), 1u);
  const std::string& event = recorder.events[0];
  ASSERT_THAT(event, StartsWith("failed: "));
  const std::size_t split = event.find("\n\nDetails:\n");
  ASSERT_NE(split, std::string::npos);
  const std::string text = event.substr(8, split - 8);
  const std::string details = event.substr(split + 11);
  EXPECT_THAT(text, StartsWith(c.text));
  EXPECT_THAT(text, HasSubstr(c.mentions));
  // The diagnostic says where the run was and ends with the error's kind and text.
  EXPECT_THAT(details, StartsWith("The analysis stopped while "));
  EXPECT_THAT(details, EndsWith(": " + text));
  EXPECT_EQ(out.str(), "ERROR: " + details + "\n");
  EXPECT_TRUE(server.requests().empty());  // no batch, no unload
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WizardRunFailure,
    ::testing::Values(
        FailureCase{"WorkbookGone", {}, "", "e.xlsx"},
        FailureCase{"CommentColumnGone",
                    {{"Response ID", "Otra"}, {"#1", "x"}},
                    "Column 'Comentarios' not found in sheet"},
        FailureCase{"NoValidComment",
                    {{"Response ID", "Comentarios"}, {"#1", " nan "}, {"#2", "None"}, {"#3", ""}},
                    "No valid comments found in the selected column"}),
    [](const auto& info) { return info.param.name; });

TEST(FormatTime, WritesSecondsMinutesOrHours) {
  const std::pair<double, std::string> cases[] = {
      {0, "0s"},           {0.4, "0s"},     {59.99, "59s"},  {60, "1m 0s"},     {125.7, "2m 5s"},
      {3599.5, "59m 59s"}, {3600, "1h 0m"}, {3725, "1h 2m"}, {90000, "25h 0m"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_time(seconds), text) << seconds;
}

}  // namespace
}  // namespace mirelund
