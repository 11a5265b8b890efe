// End-to-end runs whose expectations depend on the system the program runs
// on: the path forms of its lines and messages, the line ends of the files
// people open, names with accents, and Ctrl-C. They hold on every system and
// are the Windows build's end-to-end tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "analysis/platform/platform.h"
#include "program.h"
#include "stub_server.h"
#include "test_support.h"
#include "workbook_writer.h"

namespace mirelund {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::Sheet;
using testing::StubServer;
using testing::TempDir;

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ProgramRun run_mirelund(const std::vector<std::string>& arguments, const fs::path& folder) {
  return testing::run_program(MIRELUND_EXE, arguments, folder);
}

Sheet survey(int comments) {
  Sheet s{"Hoja1", {{"Response ID", "Comments"}}};
  for (int i = 1; i <= comments; ++i)
    s.rows.push_back({"#" + std::to_string(i), "Comentario número " + std::to_string(i)});
  return s;
}

// A workbook named with accents, in a folder whose name has spaces and
// accents, typed with forward slashes and a "." step.
TEST(PlatformForms, AccentedNamesPathsAndLineEnds) {
  TempDir dir;
  const std::string folder = "carpeta con acentos é";
  fs::create_directory(dir.path() / filesystem_path(folder));
  Sheet sheet = survey(3);
  sheet.rows[2][1] = "Dos líneas:\nla segunda";  // inside a field a line feed stays one
  testing::write_workbook(
      utf8_name(dir.path() / filesystem_path(folder + "/encuesta_niños_ñ.xlsx")), {sheet});
  StubServer server;
  testing::answer_everything(server);

  const ProgramRun run = run_mirelund(
      {"--input", "./" + folder + "/encuesta_niños_ñ.xlsx", "--ollama-url", server.url()},
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.out.find("Loading data from " + shown_path(folder + "/encuesta_niños_ñ.xlsx") + "...\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(
      run.out.find("  - " + shown_path(folder + "/encuesta_niños_ñ_topic_analysis.xlsx") +
                   "\n  - " + shown_path(folder + "/encuesta_niños_ñ_topic_analysis.csv") + "\n"),
      std::string::npos)
      << run.out;

  const fs::path report =
      dir.path() / filesystem_path(folder + "/encuesta_niños_ñ_topic_analysis.xlsx");
  EXPECT_TRUE(fs::exists(report));
  const std::string csv =
      contents(dir.path() / filesystem_path(folder + "/encuesta_niños_ñ_topic_analysis.csv"));
  const std::string end(line_end());
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF"
            "response_id,comment,topics,sentiment,sentiment_score" +
                end + "1,Comentario número 1,Personal,POSITIVO,8" + end +
                "2,\"Dos líneas:\nla segunda\",Personal,POSITIVO,8" + end +
                "3,Comentario número 3,Personal,POSITIVO,8" + end);
}

TEST(PlatformForms, MessagesShowTheSystemsSeparators) {
  TempDir dir;
  const ProgramRun run = run_mirelund({"--input", "datos//./falta.xlsx"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "File not found: " + shown_path("datos/falta.xlsx") + "\n");
}

TEST(PlatformForms, FailedBatchKeepsTheSystemsLineEnds) {
  TempDir dir;
  testing::write_workbook(dir.file("e.xlsx"), {survey(2)});
  StubServer server;
  server.respond_with([](const RecordedRequest& request) {
    return request.prompt().empty() ? ScriptedReply(200, "{}")
                                    : testing::generated("no es JSON\nsegunda línea\n");
  });
  const ProgramRun run =
      run_mirelund({"--input", "e.xlsx", "--ollama-url", server.url()}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string end(line_end());
  EXPECT_EQ(contents(dir.path() / "failed_batch.json"), "no es JSON" + end + "segunda línea" + end);
}

// Ctrl-C while the second batch waits for its answer: the run ends with
// status 130 and keeps the first batch's answer in the journal.
TEST(PlatformForms, CtrlCEndsTheRunAndKeepsTheJournal) {
  TempDir dir;
  testing::write_workbook(dir.file("e.xlsx"), {survey(4)});
  StubServer server;
  server.respond_with([answer = testing::every_comment_answered()](const RecordedRequest& r) {
    ScriptedReply reply = answer(r);
    reply.held = r.number == 2;
    return reply;
  });
  testing::Program program(MIRELUND_EXE,
                           {"--input", "e.xlsx", "--ollama-url", server.url(), "--batch-size", "2"},
                           dir.path());
  ASSERT_TRUE(program.started());
  while (server.prompts().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  program.interrupt();
  const ProgramRun run = program.finish();
  server.release();
  EXPECT_EQ(run.status, 130);
  EXPECT_NE(run.err.find("Interrupted. The answers received so far are kept in "
                         "e_topic_analysis.journal"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::exists(dir.path() / "e_topic_analysis.journal"));
  EXPECT_FALSE(fs::exists(dir.path() / "e_topic_analysis.xlsx"));
}

}  // namespace
}  // namespace mirelund
