// The wizard's background run without a window: progress, files, console
// lines and failures, against an in-process stand-in for the model server.
#include "wizard/wizard_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "analysis/files/private_access.h"
#include "analysis/platform/platform.h"
#include "analysis/workbook/workbook.h"
#include "stub_server.h"
#include "test_support.h"
#include "wizard_run_fixture.h"
#include "workbook_writer.h"

namespace mirelund {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::Sheet;
using ::testing::StartsWith;
using testing::StubServer;
using testing::TempDir;
using testing::write_workbook;
namespace fs = std::filesystem;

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
                          "2/2 Writing the report...", "written", "analysed 3", "completed"));
  ASSERT_TRUE(recorder.paths);
  // In the window's own folder, inside the user's private one, under the
  // names that the download proposes.
  const std::string window = joined(private_folder_path(s.temp_folder), "ventana-1");
  EXPECT_EQ(recorder.paths->xlsx, joined(window, "encuesta_topic_analysis_temp.xlsx"));
  EXPECT_EQ(recorder.paths->csv, joined(window, "encuesta_topic_analysis_temp.csv"));
  EXPECT_TRUE(fs::is_regular_file(recorder.paths->xlsx));
  EXPECT_THAT(read_file(recorder.paths->csv),
              HasSubstr(with_line_ends("3,Mal,Personal,POSITIVO,8\n")));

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
  server.answer({500, R"({"error":"the model runner stopped"})"});
  const WizardRunSettings s = settings("encuesta.xlsx");
  std::vector<std::vector<bool>> plans;
  std::vector<std::string> notices;
  WizardRunCallbacks callbacks = recorder.callbacks();
  callbacks.batch_plan = [&](const std::vector<bool>& sent) { plans.push_back(sent); };
  callbacks.unanswered = [&](const std::string& notice) { notices.push_back(notice); };

  run_wizard_analysis(s, callbacks, out);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "⚠ Comments without an answer: 1. The answers received are kept: running the same "
            "analysis again asks the server only for those.");
  EXPECT_THAT(out.str(), HasSubstr("⚠ 1 comment got no answer from the model server"));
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
  EXPECT_EQ(
      read_file(recorder.paths->csv),
      with_line_ends("\xEF\xBB\xBF"
                     "response_id,comment,topics,sentiment,sentiment_score\n"
                     "0,Uno,Personal,POSITIVO,8\n1,,,NO_RESPONSE,0\n2,Tres,Personal,POSITIVO,8\n"));

  testing::answer_everything(server, {.ids_as_strings = false});
  run(s);
  EXPECT_THAT(read_file(recorder.paths->csv),
              HasSubstr(with_line_ends("0,Uno,Personal,POSITIVO,8\n")));
}

TEST_F(WizardRunTest, WithTheServerDownTheRunStillCompletes) {
  write_workbook(
      dir.file("e.xlsx"),
      {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}, {"#2", "b"}, {"#3", "c"}}}});
  WizardRunSettings s = settings("e.xlsx");
  const testing::ClosedPort closed;
  s.ollama_url = closed.url();
  run(s);
  ASSERT_GE(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[recorder.events.size() - 2], "analysed 0");
  EXPECT_EQ(recorder.events.back(), "completed");
  EXPECT_THAT(read_file(recorder.paths->csv), EndsWith(with_line_ends("3,c,,NO_RESPONSE,0\n")));
  EXPECT_THAT(out.str(), HasSubstr("⚠ Batch 2/2 (0 analyzed)\n"));
  EXPECT_THAT(out.str(), HasSubstr("⚠ Error unloading model: "));
}

TEST_F(WizardRunTest, AReportThatCannotBeWrittenIsAFailureWithoutUnload) {
  write_workbook(dir.file("e.xlsx"), {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}}}});
  const WizardRunSettings s = settings("e.xlsx");
  // A folder where the CSV should go cannot be replaced by a file.
  fs::create_directory(window_folder(s) + "/e_topic_analysis_temp.csv");
  testing::answer_everything(server);
  run(s);
  ASSERT_EQ(recorder.events.size(), 3u);
  EXPECT_EQ(recorder.events[1], "1/1 Writing the report...");
  const std::string csv = joined(window_folder(s), "e_topic_analysis_temp.csv");
  EXPECT_EQ(recorder.events[2], "failed: Could not write " + csv + ": Is a directory");
  // The box shows the message alone; the console keeps the diagnostic.
  EXPECT_THAT(recorder.events[2], Not(HasSubstr("Details")));
  EXPECT_EQ(out.str(),
            "Found 1 comments to analyze\nUsing model: gemma2:9b\n✓ Batch 1/1 (1 analyzed)\n"
            "ERROR: The analysis stopped while writing the report.\n"
            "file error: Could not write " +
                csv + ": Is a directory\n");
  EXPECT_EQ(server.requests().size(), 1u);  // the batch; no unload after a failure
}

TEST_F(WizardRunTest, AFolderThatTakesNoFileStopsTheRunBeforeAnyRequest) {
  write_workbook(dir.file("e.xlsx"), {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}}}});
  WizardRunSettings s = settings("e.xlsx");
  s.temp_folder = dir.file("gone");
  testing::answer_everything(server);
  run(s);
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0], "failed: Cannot use the private working folder " +
                                    private_folder_path(s.temp_folder) +
                                    ": No such file or directory");
  EXPECT_THAT(out.str(), HasSubstr("ERROR: The analysis stopped while preparing the working "
                                   "folder.\n"));
  EXPECT_TRUE(server.requests().empty());
}

// Two windows never share a file: each keeps its report in its own folder,
// also for workbooks of the same name from two hospitals, and the first
// window's download still finds its own report after the second's run.
TEST_F(WizardRunTest, TwoWindowsKeepTheirReportsApart) {
  write_workbook(
      dir.file("encuesta.xlsx"),
      {{"Encuesta",
        {{"Response ID", "Comentarios"}, {"#1", "a"}, {"#2", "b"}, {"#3", "c"}, {"#4", "d"}}}});
  fs::create_directory(dir.file("otro"));
  write_workbook(dir.file("otro/encuesta.xlsx"),
                 {{"Encuesta", {{"Response ID", "Comentarios"}, {"#9", "z"}}}});
  testing::answer_everything(server);
  WizardRunSettings first = settings("encuesta.xlsx"), second = settings("otro/encuesta.xlsx");
  second.window_folder = "ventana-2";
  run(first);
  const ReportPaths first_paths = *recorder.paths;
  run(second);
  EXPECT_EQ(recorder.events.back(), "completed");
  EXPECT_NE(recorder.paths->xlsx, first_paths.xlsx);
  EXPECT_EQ(fs::path(recorder.paths->xlsx).filename(), fs::path(first_paths.xlsx).filename());
  EXPECT_THAT(read_file(first_paths.csv), HasSubstr("4,d,"));
  EXPECT_THAT(read_file(recorder.paths->csv), Not(HasSubstr("4,d,")));
}

// A second run of the same workbook while the first waits for the server
// (another window, the same workbook) stops before any request of its own.
TEST_F(WizardRunTest, ASecondRunOfTheSameWorkbookAtOnceStopsBeforeAnyRequest) {
  write_workbook(dir.file("e.xlsx"), {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}}}});
  testing::ScriptedReply held = testing::generated(R"({"analisis": [{"id": "#1"}]})");
  held.held = true;
  server.answer(held);
  const WizardRunSettings first = settings("e.xlsx");
  WizardRunSettings second = first;
  second.window_folder = "ventana-2";
  Recorder first_recorder;
  std::ostringstream first_out;
  std::thread worker([&] { run_wizard_analysis(first, first_recorder.callbacks(), first_out); });
  if (!testing::wait_until([&] { return !server.requests().empty(); })) {
    server.release();
    worker.join();
    FAIL() << "the first run sent no request";
  }
  run(second);
  ASSERT_EQ(recorder.events.size(), 1u);
  const std::string journal = joined(wizard_folders(first.temp_folder, first.window_folder).user,
                                     "e_topic_analysis_temp.journal");
  EXPECT_EQ(recorder.events[0],
            "failed: Another run is using the answer journal " + journal +
                " (the same workbook is being analysed); wait until it has ended, then start "
                "this run again");
  EXPECT_EQ(server.requests().size(), 1u);
  server.release();
  worker.join();
  EXPECT_EQ(first_recorder.events.back(), "completed");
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
  const bool sent = testing::wait_until([&] { return !server.requests().empty(); });
  stop.request_stop();
  worker.join();  // the held reply is never released: the run must not wait for it
  ASSERT_TRUE(sent) << "the run sent no request";
  EXPECT_THAT(recorder.events, ElementsAre("0/1 Analyzing batch 1 of 1..."));
  EXPECT_EQ(out.str(), "Found 1 comments to analyze\nUsing model: gemma2:9b\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Cancel lets the request under way be answered, asks for nothing more,
// writes no report and keeps the answer; the same analysis again resumes.
TEST_F(WizardRunTest, ACancelAbandonsTheRequestUnderWay) {
  write_workbook(
      dir.file("e.xlsx"),
      {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}, {"#2", "b"}, {"#3", "c"}}}});
  testing::ScriptedReply held = testing::generated(
      R"({"analisis": [{"id": 1, "temas": ["Personal"], "sentimiento": "POSITIVO",
          "puntuacion": 8}, {"id": 2, "temas": [], "sentimiento": "NEUTRAL", "puntuacion": 0}]})");
  held.held = true;
  server.answer(held);
  testing::answer_everything(server);
  const WizardRunSettings s = settings("e.xlsx");
  std::stop_source cancel;
  std::thread worker(
      [&] { run_wizard_analysis(s, recorder.callbacks(), out, {}, cancel.get_token()); });
  const bool sent = testing::wait_until([&] { return !server.requests().empty(); });
  cancel.request_stop();
  worker.join();  // without the held reply
  server.release();
  ASSERT_TRUE(sent) << "the run sent no request";

  EXPECT_THAT(recorder.events, ElementsAre("0/2 Analyzing batch 1 of 2...", "cancelled"));
  EXPECT_EQ(server.requests().size(), 1u);  // no second batch, no unload
  const WizardFolders folders = wizard_folders(s.temp_folder, s.window_folder);
  const ReportPaths paths = temporary_report_paths(s.file_path, folders.window);
  EXPECT_FALSE(fs::exists(paths.xlsx));
  EXPECT_FALSE(fs::exists(paths.csv));
  EXPECT_THAT(out.str(), EndsWith("Analysis cancelled: no report was written; the answers received "
                                  "so far are kept, and Start Analysis resumes from them.\n"));

  std::vector<std::vector<bool>> plans;
  WizardRunCallbacks again = recorder.callbacks();
  again.batch_plan = [&](const std::vector<bool>& sent) { plans.push_back(sent); };
  run_wizard_analysis(s, again, out);
  EXPECT_EQ(recorder.events.back(), "completed");
  EXPECT_EQ(plans, (std::vector<std::vector<bool>>{{true, true}}));
  EXPECT_EQ(server.requests().size(), 4u);  // both batches again, then the unload
}

// The wizard works in the user's private folder, so that an answer kept
// for a look (failed_batch.json) lands there, not in the folder a menu
// started the program in.
TEST_F(WizardRunTest, AnUnreadableAnswerIsKeptInThePrivateFolder) {
  write_workbook(dir.file("e.xlsx"), {{"Encuesta", {{"Response ID", "Comentarios"}, {"#1", "a"}}}});
  const WizardRunSettings s = settings("e.xlsx");
  const fs::path started_in = fs::current_path();
  ASSERT_TRUE(enter_private_working_folder(s.temp_folder));
  server.answer(testing::generated("no es JSON"));
  testing::answer_everything(server);
  run(s);
  const fs::path private_folder = filesystem_path(private_folder_path(s.temp_folder));
  const fs::path now_in = fs::current_path();
  fs::current_path(started_in);
  EXPECT_EQ(recorder.events.back(), "completed");
  EXPECT_TRUE(fs::equivalent(now_in, private_folder));
  EXPECT_THAT(read_file((private_folder / "failed_batch.json").string()), HasSubstr("no es JSON"));
}

// Four requests at once: the page counts the batches as they end, in
// whatever order. Cancel abandons the requests under way, keeps the replies
// that arrived, sends nothing more and writes no report; the same analysis
// again asks only for the other batches.
TEST_F(WizardRunTest, FourAtOnceCountTheBatchesEndedAndACancelKeepsWhatArrived) {
  Sheet sheet{"Encuesta", {{"Response ID", "Comentarios"}}};
  for (int i = 1; i <= 12; ++i) sheet.rows.push_back({"#" + std::to_string(i), "comentario"});
  write_workbook(dir.file("e.xlsx"), {sheet});
  server.respond_with([answer = testing::every_comment_answered()](const auto& request) {
    testing::ScriptedReply reply = answer(request);
    reply.held = request.number > 2;
    return reply;
  });
  WizardRunSettings s = settings("e.xlsx");
  s.batch_size = 1;
  s.parallel = 4;
  std::vector<int> ended;
  WizardRunCallbacks callbacks = recorder.callbacks();
  callbacks.batch_ended = [&](int batch) { ended.push_back(batch); };
  std::stop_source cancel;
  std::thread worker([&] { run_wizard_analysis(s, callbacks, out, {}, cancel.get_token()); });
  const bool sent = testing::wait_until([&] { return server.requests().size() >= 6; });
  cancel.request_stop();
  worker.join();  // without the four held replies
  server.release();
  ASSERT_TRUE(sent) << "the run did not send six requests";

  EXPECT_EQ(server.requests().size(), 6u);  // nothing sent after Cancel, no unload
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_EQ(recorder.events.back(), "cancelled");
  const WizardFolders folders = wizard_folders(s.temp_folder, s.window_folder);
  EXPECT_FALSE(fs::exists(temporary_report_paths(s.file_path, folders.window).xlsx));

  server.clear_requests();
  recorder.events.clear();
  run_wizard_analysis(s, recorder.callbacks(), out);
  EXPECT_EQ(recorder.events.back(), "completed");
  EXPECT_THAT(out.str(), HasSubstr("✓ 2 of 12 batches were answered in an earlier run"));
  EXPECT_EQ(server.requests().size(), 11u);  // the ten others, then the unload
  EXPECT_THAT(read_file(recorder.paths->csv), Not(HasSubstr("NO_RESPONSE")));
}

// The column chosen under "Compare by:" gives the report its fourth sheet;
// a column gone since the page was shown fails the run before any request,
// as a vanished comment column does.
TEST_F(WizardRunTest, AGroupColumnAddsTheComparisonSheetOrFailsWhenGone) {
  write_workbook(dir.file("e.xlsx"), {{"Encuesta",
                                       {{"Response ID", "Comentarios", "Servicio"},
                                        {"#1", "a", "Urgencias"},
                                        {"#2", "b", "Cirugía"},
                                        {"#3", "c", "Urgencias"}}}});
  WizardRunSettings s = settings("e.xlsx");
  s.group_column_name = "Servicio";
  testing::answer_everything(server);
  run(s);
  ASSERT_EQ(recorder.events.back(), "completed");
  EXPECT_THAT(out.str(), HasSubstr("✓ Comparison sheet created: 2 groups by 'Servicio'\n"));
  const std::vector<NamedSheet> sheets = read_workbook(recorder.paths->xlsx);
  ASSERT_EQ(sheets.size(), 5u);
  EXPECT_EQ(sheets[3].name, "Comparación");
  // The wizard always adds the topic examples, and keeps the column it
  // compares by beside each result, to filter by.
  EXPECT_EQ(sheets[4].name, "Temas y ejemplos");
  EXPECT_EQ(sheets[1].table.headers.back(), "Servicio");

  recorder.events.clear();
  out.str("");
  const std::size_t requests = server.requests().size();
  s.group_column_name = "Planta";
  run(s);
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_THAT(recorder.events[0], StartsWith("failed: Column 'Planta' not found in sheet"));
  EXPECT_EQ(server.requests().size(), requests);

  // A column with more values than a comparison can show: an error box
  // before any request.
  std::vector<std::vector<std::string>> rows{{"Response ID", "Comentarios", "Servicio"}};
  for (int i = 0; i < 1001; ++i)
    rows.push_back({"#" + std::to_string(i + 1), "a", "S" + std::to_string(i)});
  write_workbook(dir.file("e.xlsx"), {{"Encuesta", rows}});
  recorder.events.clear();
  s.group_column_name = "Servicio";
  run(s);
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_THAT(recorder.events[0],
              StartsWith("failed: Cannot compare by 'Servicio': it has 1001 distinct values"));
  EXPECT_EQ(server.requests().size(), requests);
}

struct FailureCase {
  std::string name;
  std::vector<std::vector<std::string>> rows;  // the sheet "Encuesta"; none: no workbook at all
  std::string text;  // the failure's whole text; WORKBOOK stands for the workbook's path
};

class WizardRunFailure : public WizardRunTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WizardRunFailure, PrintsTheDetailsAndReportsTheFailureOnly) {
  const FailureCase& c = GetParam();
  if (!c.rows.empty()) write_workbook(dir.file("e.xlsx"), {{"Encuesta", c.rows}});
  run(settings("e.xlsx"));

  ASSERT_EQ(recorder.events.size(), 1u);
  const std::string& event = recorder.events[0];
  ASSERT_THAT(event, StartsWith("failed: "));
  // The box gets the message alone, without the error's kind.
  const std::string text = event.substr(8);
  std::string expected = c.text;
  if (const std::size_t at = expected.find("WORKBOOK"); at != std::string::npos)
    expected.replace(at, std::string("WORKBOOK").size(), dir.file("e.xlsx"));
  EXPECT_EQ(text, expected);
  EXPECT_THAT(text, Not(HasSubstr("mirelund::")));
  // The console's diagnostic says where the run was and ends with the
  // error's kind and text.
  EXPECT_THAT(out.str(), StartsWith("ERROR: The analysis stopped while "));
  EXPECT_THAT(out.str(), EndsWith(": " + text + "\n"));
  EXPECT_TRUE(server.requests().empty());  // no batch, no unload
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WizardRunFailure,
    ::testing::Values(
        FailureCase{"WorkbookGone", {}, "Cannot read workbook 'WORKBOOK': no such file"},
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
