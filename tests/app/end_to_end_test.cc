// End-to-end runs of the built executable against an in-process stand-in
// for the model server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "analysis/model/journal.h"
#include "analysis/text/cell_value.h"
#include "analysis/workbook/workbook.h"
#include "app/interrupt.h"
#include "other_user.h"
#include "server_pool.h"
#include "stub_server.h"
#include "test_support.h"
#include "workbook_writer.h"

namespace mirelund {
namespace {

using testing::read_file;
using testing::Sheet;
using testing::TempDir;
using testing::write_file;
using testing::write_workbook;
namespace fs = std::filesystem;

// What a finished run left behind. A status of -1 means that the program did not exit by itself,
// for example because a signal killed it, so a test that expects 130 also proves that the program
// handled the signal and exited.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts the program in `cwd` with the given arguments, its streams going to
// files there; finish() waits for it and collects them. With `user`, the
// program runs as that user (status kCannotSwitchUser if it cannot); with
// `file_size_limit`, under that limit in bytes (`ulimit -f`). With
// `out_pipe`, standard output goes into that pipe's write end instead.
pid_t start_mirelund(const std::vector<std::string>& args, const fs::path& cwd,
                     std::optional<unsigned> user = std::nullopt,
                     std::optional<rlim_t> file_size_limit = std::nullopt,
                     const int* out_pipe = nullptr) {
  fs::path out_file = cwd / ".stdout", err_file = cwd / ".stderr";
  pid_t pid = fork();
  if (pid == 0) {
    if (user && (setgroups(0, nullptr) != 0 || setresgid(*user, *user, *user) != 0 ||
                 setresuid(*user, *user, *user) != 0))
      _exit(testing::kCannotSwitchUser);
    const rlimit limit{file_size_limit.value_or(0), file_size_limit.value_or(0)};
    if (file_size_limit && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int out = out_pipe ? out_pipe[1] : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (out_pipe) {
      close(out_pipe[0]);
      close(out_pipe[1]);
    }
    std::vector<char*> argv{const_cast<char*>(MIRELUND_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(MIRELUND_EXE, argv.data());
    _exit(127);
  }
  return pid;
}

// `cwd` must be the folder given to start_mirelund, since the stream files are found by name
// there.
RunResult finish(pid_t pid, const fs::path& cwd) {
  fs::path out_file = cwd / ".stdout", err_file = cwd / ".stderr";
  int status = 0;
  // Waiting comes before reading: the two files are complete only once the program has ended.
  waitpid(pid, &status, 0);
  RunResult run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_file),
                read_file(err_file)};
  // Removing the files lets tests compare a folder listing with what the program itself wrote, and
  // gives the next run in this folder a clean start.
  fs::remove(out_file);
  fs::remove(err_file);
  return run;
}

// Runs the program in `cwd` with the given arguments, capturing both streams.
RunResult run_mirelund(const std::vector<std::string>& args, const fs::path& cwd) {
  return finish(start_mirelund(args, cwd), cwd);
}

// Starts a run, sends it `signal` once `server` has received `prompts`
// generate requests, and waits for it to end.
RunResult interrupt_run(const std::vector<std::string>& args, const fs::path& cwd,
                        const testing::StubServer& server, std::size_t prompts, int signal) {
  const pid_t pid = start_mirelund(args, cwd);
  // A failed expectation does not leave the function, so after a timeout the signal is still sent
  // and the process is still collected. Polling every 5 ms keeps the gap between the last awaited
  // request and the signal short.
  EXPECT_TRUE(testing::wait_until([&] { return server.prompts().size() >= prompts; },
                                  testing::kPatience, std::chrono::milliseconds(5)))
      << "the run did not send " << prompts << " generate requests within "
      << testing::kPatience.count() << " s";
  kill(pid, signal);
  return finish(pid, cwd);
}

using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::StubServer;

// Every comment analysed: odd identifiers positive about the staff, even
// ones negative about the waiting time, in a fenced answer.
const testing::AnswerStyle kFullAnalysis{
    .verdict =
        [](const std::string& id) {
          // The last digit decides the parity: "31" ends in '1', which gives 1 % 2 == 1 and a
          // positive verdict, while "10" gives 0 and a negative one. An empty identifier counts as
          // even, because back() may not be called on it.
          const bool odd = !id.empty() && (id.back() - '0') % 2 == 1;
          return odd ? testing::Verdict{{"Personal"}, "POSITIVO", 8}
                     : testing::Verdict{{"Tiempo de espera"}, "NEGATIVO", -6};
        },
    .fenced = true};

// Answers every comment of each prompt with kFullAnalysis; `adjust` may
// change the reply to a request before it goes out.
void serve_full_analysis(StubServer& server,
                         std::function<void(const RecordedRequest&, ScriptedReply&)> adjust = {}) {
  // The handler stays with the server after this function has returned, so it holds its own copies
  // of the analysis and of `adjust`. Whatever `adjust` captures by reference has to outlive the
  // server's last request.
  server.respond_with([analysis = testing::every_comment_answered(kFullAnalysis),
                       adjust](const RecordedRequest& request) {
    // The full answer is built first, so `adjust` can set a single field such as `held` or replace
    // the whole reply.
    ScriptedReply reply = analysis(request);
    if (adjust) adjust(request, reply);
    return reply;
  });
}

// Numbers the comments from 1. The header "Comments " has a trailing space and still has to match
// the default column "Comments". The identifiers are written with a leading "#" and come back from
// the reports as whole numbers.
Sheet survey(int comments) {
  Sheet s{"Hoja1", {{"Response ID", "Comments "}}};
  for (int i = 1; i <= comments; ++i)
    s.rows.push_back({"#" + std::to_string(i), "Comentario número " + std::to_string(i)});
  return s;
}

std::string rule() { return std::string(60, '='); }

TEST(CommandLineRun, ThirtyOneCommentsEndToEnd) {
  TempDir dir;
  fs::create_directory(dir.path() / "datos");
  // The second sheet lacks the required columns; a run without --sheet has to take the first one
  // and ignore it.
  write_workbook(dir.file("datos/encuesta.xlsx"), {survey(31), {"Hoja2", {{"x"}}}});
  StubServer server;
  serve_full_analysis(server);
  RunResult run =
      run_mirelund({"--input", "./datos//encuesta.xlsx", "--ollama-url", server.url()}, dir.path());
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.status, 0);
  // The whole console text is compared, so an added, missing or reordered line fails here. The 31
  // comments make batches of 15, 15 and 1. The 16 odd ones score 8 and the 15 even ones -6: 128 -
  // 90 = 38, and 38 / 31 gives 1.23.
  EXPECT_EQ(run.out,
            "Loading data from datos/encuesta.xlsx...\n"
            "Found 31 comments to analyze\n"
            "Using model: gemma2:2b\n"
            "Ollama URL: " +
                server.url() +
                "\n"
                "Analyzing batch 1/3... ✓ (15 analyzed)\n"
                "Analyzing batch 2/3... ✓ (15 analyzed)\n"
                "Analyzing batch 3/3... ✓ (1 analyzed)\n"
                "Creating visualizations...\n"
                "✓ Summary sheet created\n"
                "✓ Topic analysis sheet created:\n"
                "  - 1 positive topics\n"
                "  - 0 neutral topics\n"
                "  - 1 negative topics\n"
                "\n" +
                rule() + "\nRESUMEN DEL ANÁLISIS\n" + rule() +
                "\n"
                "Total de comentarios analizados: 31\n"
                "Puntuación promedio: 1.23 / 10\n"
                "\n"
                "Distribución de sentimientos:\n"
                "  Positivos: 16\n"
                "  Neutrales: 0\n"
                "  Negativos: 15\n"
                "\n"
                "✓ Resultados guardados en:\n"
                "  - datos/encuesta_topic_analysis.xlsx\n"
                "  - datos/encuesta_topic_analysis.csv\n");
  EXPECT_EQ(server.prompts().size(), 3u);

  std::string csv = read_file(dir.file("datos/encuesta_topic_analysis.csv"));
  // The three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding.
  EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
  // The line feeds on both sides tie the match to one complete row; without them "1,Comentario"
  // could also match inside the row of comment 11 or 21.
  EXPECT_NE(csv.find("\n1,Comentario número 1,Personal,POSITIVO,8\n"), std::string::npos);
  EXPECT_NE(csv.find("\n2,Comentario número 2,Tiempo de espera,NEGATIVO,-6\n"), std::string::npos);

  auto sheets = read_workbook(dir.file("datos/encuesta_topic_analysis.xlsx"));
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_EQ(sheets[0].name, "Summary");
  EXPECT_EQ(sheets[1].name, "Resultados Detallados");
  EXPECT_EQ(sheets[2].name, "Análisis de Temas");
  const SheetTable& detail = sheets[1].table;
  EXPECT_EQ(detail.headers, (std::vector<std::string>{"response_id", "comment", "topics",
                                                      "sentiment", "sentiment_score"}));
  ASSERT_EQ(detail.rows.size(), 31u);
  // Row 30 is comment 31, the one that travelled alone in the last batch. It is odd, hence the
  // score 8.
  EXPECT_EQ(detail.rows[30][0], CellValue::whole(31));
  EXPECT_EQ(detail.rows[30][1], CellValue::text("Comentario número 31"));
  EXPECT_EQ(detail.rows[30][4], CellValue::whole(8));
}

TEST(CommandLineRun, StopsBeforeAnythingIsWritten) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"),
                 {{"Hoja1", {{"Response ID", "Comments"}, {"#1", "hola"}}},
                  {"Hoja2", {{"Response ID", "Comments"}}},
                  {"it's", {{" Response ID ", "Comentario", "\u00a0Otra\n"}, {"#1", "x"}}}});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--input", "nada/./no.xlsx"}, "File not found: nada/no.xlsx\n"},
      {{"--input", "e.xlsx", "--sheet", "-1"},
       "Sheet index -1 out of range. Available sheets: ['Hoja1', 'Hoja2', \"it's\"]\n"},
      {{"--input", "e.xlsx", "--sheet", " +0003 "},
       "Sheet index 3 out of range. Available sheets: ['Hoja1', 'Hoja2', \"it's\"]\n"},
      {{"--input", "e.xlsx", "--sheet", "Hoja9"},
       "Sheet 'Hoja9' not found. Available sheets: ['Hoja1', 'Hoja2', \"it's\"]\n"},
      {{"--input", "e.xlsx", "--sheet", "hoja2"},
       "Sheet 'Hoja2' is empty. Available: ['Hoja1', "
       "'Hoja2', \"it's\"]\n"},
      {{"--input", "e.xlsx", "--sheet", "2"},
       "Required columns not found. Available: ['Response ID', 'Comentario', 'Otra']\n"},
      {{"--input", "e.xlsx", "--text-col", " Comments"},
       "Required columns not found. Available: ['Response ID', 'Comments']\n"},
      {{"--input", "e.xlsx", "--group-col", "Servicio"},
       "Group column 'Servicio' not found. Available: ['Response ID', 'Comments']\n"},
      {{"--input", "e.xlsx", "--sheet", "2", "--group-col", " Otra"},
       "Required columns not found. Available: ['Response ID', 'Comentario', 'Otra']\n"},
      {{"--input", "e.xlsx", "--sheet", "2", "--text-col", "Comentario", "--group-col", " Otra"},
       "Group column ' Otra' not found. Available: ['Response ID', 'Comentario', 'Otra']\n"},
      {{"--input", "e.xlsx", "--keep-col", "Planta"},
       "Kept column 'Planta' not found. Available: ['Response ID', 'Comments']\n"},
      {{"--input", "e.xlsx", "--gold-topics-col", "Temas"},
       "Hand label column 'Temas' not found. Available: ['Response ID', 'Comments']\n"},
  };
  for (const auto& c : cases) {
    RunResult run = run_mirelund(c.args, dir.path());
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << c.err;
  }
}

// The comparison is an addition: the same run with --group-col prints one
// more line and writes one more sheet, and the CSV, the first three sheets
// and every other line stay as they were.
TEST(CommandLineRun, AGroupColumnAddsTheComparisonSheetAndChangesNothingElse) {
  TempDir dir;
  Sheet sheet{"Hoja1", {{"Response ID", " Servicio ", "Comments"}}};
  const char* services[] = {"Urgencias", "Cirugía", "", "Urgencias", "Urgencias"};
  for (int i = 1; i <= 5; ++i)
    sheet.rows.push_back(
        {"#" + std::to_string(i), services[i - 1], "Comentario " + std::to_string(i)});
  write_workbook(dir.file("e.xlsx"), {sheet});
  StubServer server;
  serve_full_analysis(server);
  struct Output {
    RunResult run;
    std::string csv;
    std::vector<NamedSheet> sheets;
  };
  auto run_with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"--input", "e.xlsx", "--ollama-url", server.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    Output o{run_mirelund(args, dir.path()), read_file(dir.file("e_topic_analysis.csv")),
             read_workbook(dir.file("e_topic_analysis.xlsx"))};
    return o;
  };
  const Output plain = run_with({"--fresh"});
  const Output compared = run_with({"--group-col", "Servicio", "--fresh"});
  ASSERT_EQ(plain.run.status, 0) << plain.run.err;
  ASSERT_EQ(compared.run.status, 0) << compared.run.err;
  const std::string topic_lines = "  - 1 negative topics\n";
  std::string expected = plain.run.out;
  expected.insert(expected.find(topic_lines) + topic_lines.size(),
                  "✓ Comparison sheet created: 3 groups by 'Servicio'\n");
  EXPECT_EQ(compared.run.out, expected);
  EXPECT_EQ(compared.csv, plain.csv);
  ASSERT_EQ(plain.sheets.size(), 3u);
  ASSERT_EQ(compared.sheets.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(compared.sheets[i].name, plain.sheets[i].name);
    EXPECT_EQ(compared.sheets[i].table.headers, plain.sheets[i].table.headers);
    const SheetTable &a = compared.sheets[i].table, &b = plain.sheets[i].table;
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (std::size_t r = 0; r < a.rows.size(); ++r)
      for (std::size_t c = 0; c < a.headers.size(); ++c)
        EXPECT_EQ(a.rows[r][c], b.rows[r][c]) << a.headers[c] << " row " << r;
  }
  // The largest share of negative comments first: Cirugía (1 of 1), then
  // Urgencias (3) and (sin valor) (1).
  const SheetTable& comparison = compared.sheets[3].table;
  EXPECT_EQ(compared.sheets[3].name, "Comparación");
  ASSERT_GE(comparison.rows.size(), 7u);
  const std::pair<const char*, std::int64_t> groups[] = {
      {"Cirugía", 1}, {"Urgencias", 3}, {"(sin valor)", 1}, {"Total", 5}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(comparison.rows[3 + i][0], CellValue::text(groups[i].first));
    EXPECT_EQ(comparison.rows[3 + i][1], CellValue::whole(groups[i].second));
  }
}

// A group column with more values than a reader can compare is refused
// before any request, so that no run fails after its answers came.
TEST(CommandLineRun, TooManyGroupsAreRefusedBeforeAnyRequest) {
  TempDir dir;
  Sheet sheet = survey(1002);
  sheet.rows[2][0] = " 1";  // text, after the header row: one group with the number 1
  write_workbook(dir.file("e.xlsx"), {sheet});
  StubServer server;
  serve_full_analysis(server);
  RunResult run = run_mirelund(
      {"--input", "e.xlsx", "--ollama-url", server.url(), "--group-col", "Response ID"},
      dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: Cannot compare by 'Response ID': it has 1001 distinct values, and a "
            "comparison shows at most 1000 groups. Choose a column with fewer values (a service, "
            "a ward, a centre).\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "e_topic_analysis.xlsx"));
  EXPECT_FALSE(fs::exists(dir.path() / "e_topic_analysis.csv"));
}

// --keep-col carries input columns into the detail sheet and the CSV,
// --examples adds the last sheet, and a comment longer than the model is
// sent gets a line after the summary.
TEST(CommandLineRun, KeptColumnsTopicExamplesAndTheNoteOnCutComments) {
  TempDir dir;
  Sheet sheet{"Hoja1", {{"Response ID", "Servicio", "Comments", "Fecha"}}};
  sheet.rows.push_back({"#1", "Urgencias", "Esperé mucho", "2026-01-02"});
  sheet.rows.push_back({"#2", "Cirugía", std::string(600, 'x'), "2026-01-03"});
  write_workbook(dir.file("e.xlsx"), {sheet});
  StubServer server;
  serve_full_analysis(server);
  RunResult run = run_mirelund({"--input", "e.xlsx", "--ollama-url", server.url(), "--keep-col",
                                "Fecha", "--keep-col", "Servicio", "--examples"},
                               dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::HasSubstr("✓ Topic examples sheet created: "));
  EXPECT_THAT(run.out, ::testing::HasSubstr(
                           "  Negativos: 1\n⚠ 1 comment was longer than 500 characters: the model "
                           "read only its first 500\n"));
  const std::string csv = read_file(dir.file("e_topic_analysis.csv"));
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "\xEF\xBB\xBFresponse_id,comment,topics,sentiment,sentiment_score,Fecha,Servicio");
  EXPECT_THAT(csv, ::testing::HasSubstr(",2026-01-02,Urgencias"));
  const std::vector<NamedSheet> sheets = read_workbook(dir.file("e_topic_analysis.xlsx"));
  ASSERT_EQ(sheets.size(), 4u);
  EXPECT_EQ(sheets[3].name, "Temas y ejemplos");
  EXPECT_EQ(sheets[1].table.headers.back(), "Servicio");
}

TEST(CommandLineRun, AnOptionErrorEndsWithTheUsageAndStatusTwo) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(2)});
  // The workbook is valid and readable, so the bad number is the one thing that can end this run.
  RunResult run = run_mirelund({"--input", "e.xlsx", "--batch-size", "x"}, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("usage: mirelund [-h]", 0), 0u) << run.err;
  EXPECT_TRUE(
      run.err.ends_with("\nmirelund: error: argument --batch-size: invalid int value: 'x'\n"))
      << run.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << "nothing written";
}

TEST(CommandLineRun, UnreadableWorkbookIsAnErrorWithStatusOne) {
  TempDir dir;
  testing::write_file(dir.file("roto.xlsx"), "esto no es un libro");
  // A folder can be opened but not read like a file, so it exercises a different failure from the
  // file with the wrong content.
  fs::create_directory(dir.path() / "carpeta.xlsx");
  for (const char* input : {"roto.xlsx", "carpeta.xlsx"}) {
    RunResult run = run_mirelund({"--input", input}, dir.path());
    EXPECT_EQ(run.status, 1) << input;
    EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
    // One line feed means that the failure is told in a single line, with no further detail behind
    // it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(input), std::string::npos) << run.err;
  }
}

TEST(CommandLineRun, ServerDownMarksEveryRowNoResponse) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(16)});
  testing::ClosedPort closed;
  RunResult run = run_mirelund(
      {"--input", "e.xlsx", "--ollama-url", closed.url(), "--batch-size", "10"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // Refused: asked again four times after 1, 2, 4 and 8 s, then failed,
  // never parsed as an answer and never shown with a success mark.
  std::regex failed_batch(
      "Analyzing batch ([12])/2\\.\\.\\. \n?(⚠ Batch [12]: the server is busy or unreachable "
      "[^\n]+\n)*Error calling Ollama API: [^\n]+\n"
      "⚠ \\(0 analyzed\\)\n");
  auto begin = std::sregex_iterator(run.out.begin(), run.out.end(), failed_batch);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << run.out;
  EXPECT_NE(run.out.find("Total de comentarios analizados: 0\nPuntuación promedio: N/A / 10\n"),
            std::string::npos);
  for (const char* wait : {"1 s (attempt 2 of 5)\n", "2 s (attempt 3 of 5)\n",
                           "4 s (attempt 4 of 5)\n", "8 s (attempt 5 of 5)\n"}) {
    std::size_t seen = 0;
    for (std::size_t at = run.out.find(std::string("; asking again in ") + wait);
         at != std::string::npos;
         at = run.out.find(std::string("; asking again in ") + wait, at + 1))
      ++seen;
    EXPECT_EQ(seen, 2u) << wait;
  }
  EXPECT_FALSE(fs::exists(dir.file("failed_batch.json")));
  std::string csv = read_file(dir.file("e_topic_analysis.csv"));
  EXPECT_NE(csv.find("\n16,Comentario número 16,,NO_RESPONSE,0\n"), std::string::npos);
}

TEST(CommandLineRun, NoCommentsSendsNothingAndStillWritesTheReport) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"),
                 {{"Hoja1", {{"Response ID", "Comments"}, {"#1", "none"}, {"#2", " "}, {"#3"}}}});
  StubServer server;
  serve_full_analysis(server);
  RunResult run = run_mirelund({"--input", "e.xlsx", "--ollama-url", server.url()}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Found 0 comments to analyze\n"), std::string::npos);
  EXPECT_EQ(run.out.find("Analyzing batch"), std::string::npos);
  EXPECT_TRUE(server.prompts().empty());
  EXPECT_EQ(read_file(dir.file("e_topic_analysis.csv")),
            "\xEF\xBB\xBFresponse_id,comment,topics,sentiment,sentiment_score\n"
            "1,none,,NO_RESPONSE,0\n2, ,,NO_RESPONSE,0\n3,,,NO_RESPONSE,0\n");
}

// Returns bare file names and looks at this one folder without descending. A test that finds the
// list empty knows that each temporary file was renamed or removed.
std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".tmp") out.push_back(entry.path().filename().string());
  return out;
}

TEST(CommandLineRun, AFailedWriteLeavesNoPartialFile) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(2)});
  // A folder where the CSV should go cannot be replaced by a file.
  fs::create_directory(dir.path() / "e_topic_analysis.csv");
  StubServer server;
  serve_full_analysis(server);
  RunResult run = run_mirelund({"--input", "e.xlsx", "--ollama-url", server.url()}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("Error: Could not write e_topic_analysis.csv", 0), 0u) << run.err;
  // The failing CSV stops the run before the charts are begun, which is why no workbook appears in
  // the listing below either.
  EXPECT_EQ(run.out.find("Creating visualizations"), std::string::npos);
  // No workbook short of its sheets takes the report's name; the answers are
  // kept in the journal for the next run, and no temporary file remains.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  // A directory iterator gives its entries in no particular order, so the names are sorted before
  // they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"e.xlsx", "e_topic_analysis.csv",
                                             "e_topic_analysis.journal"}));

  // A complete report of an earlier run stays as it was.
  testing::write_file(dir.file("e_topic_analysis.xlsx"), "earlier report");
  run = run_mirelund({"--input", "e.xlsx", "--ollama-url", server.url()}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testing::read_file(dir.file("e_topic_analysis.xlsx")), "earlier report");
  EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
}

// A file size limit (`ulimit -f`) fails the report's write with its reason,
// said once, where it once ended the run without a word (status 153) and left
// the temporary folder: also where libxlsxwriter's temporary sheet data
// meet it, which libxlsxwriter does not notice and would zip cut short. The
// journal, below the limit, keeps every answer for the next run.
TEST(CommandLineRun, AFileSizeLimitFailsTheReportAndKeepsTheAnswers) {
  struct Case {
    const char* what;
    int comments;
    rlim_t limit;  // above the journal and the CSV, below the workbook
  };
  for (const Case& c : {Case{"the workbook itself", 40, 9 << 10},
                        Case{"a sheet's temporary data", 4000, 800 << 10}}) {
    TempDir dir;
    write_workbook(dir.file("e.xlsx"), {survey(c.comments)});
    StubServer server;
    serve_full_analysis(server);
    const std::vector<std::string> args = {"--input",    "e.xlsx",       "--ollama-url",
                                           server.url(), "--batch-size", "50"};
    const RunResult run =
        finish(start_mirelund(args, dir.path(), std::nullopt, c.limit), dir.path());
    EXPECT_EQ(run.status, 1) << c.what << run.err;
    // libxlsxwriter says its own word, "[ERROR] workbook_close(): ..." (and
    // "[ERROR][./src/packager.c:...]" where a zip member meets it), when the
    // zip file meets the limit; the run says it once.
    std::string own;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("[ERROR]")) own += line + "\n";
    EXPECT_EQ(own, "Error: Could not write e_topic_analysis.xlsx: File too large\n") << c.what;
    EXPECT_EQ(run.out.find("⚠ Could not write the answer journal"), std::string::npos) << c.what;
    EXPECT_FALSE(fs::exists(dir.file("e_topic_analysis.xlsx"))) << c.what;
    EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{}) << c.what;

    const std::size_t asked = server.prompts().size();
    const RunResult again = run_mirelund(args, dir.path());
    EXPECT_EQ(again.status, 0) << c.what << again.err;
    EXPECT_EQ(server.prompts().size(), asked) << c.what;
    EXPECT_EQ(read_sheet(dir.file("e_topic_analysis.xlsx"), "Resultados Detallados").rows.size(),
              static_cast<std::size_t>(c.comments))
        << c.what;
  }
}

// A model that writes every identifier as a string answers a survey whose
// identifiers are numbers exactly as one that writes numbers does.
TEST(CommandLineRun, IdentifiersWrittenAsStringsAnswerNumberCells) {
  std::string reports[2];
  for (bool as_strings : {false, true}) {
    TempDir dir;
    Sheet sheet{"Hoja1", {{"Response ID", "Comments"}}};
    for (int i = 1; i <= 31; ++i) sheet.rows.push_back({"#" + std::to_string(i), "Comentario"});
    write_workbook(dir.file("e.xlsx"), {sheet});
    StubServer server;
    testing::AnswerStyle style = kFullAnalysis;
    style.ids_as_strings = as_strings;
    server.respond_with(testing::every_comment_answered(style));
    const RunResult run =
        run_mirelund({"--input", "e.xlsx", "--ollama-url", server.url()}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Analyzing batch 3/3... ✓ (1 analyzed)\n"), std::string::npos);
    EXPECT_NE(run.out.find("Total de comentarios analizados: 31\n"), std::string::npos);
    EXPECT_EQ(run.out.find("⚠"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::exists(dir.file("e_topic_analysis.journal")));  // kept for the next run
    reports[as_strings] = read_file(dir.file("e_topic_analysis.csv"));
  }
  EXPECT_EQ(reports[0], reports[1]);
}

// Replies that answer only identifiers the batch does not hold answer
// nothing: each batch says so, none is kept, and the last line counts them.
TEST(CommandLineRun, RepliesForOtherCommentsAnswerNothing) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(4)});
  StubServer server;
  server.respond_with([](const RecordedRequest&) {
    return testing::generated(R"({"analisis": [{"id": 999, "sentimiento": "POSITIVO"}]})");
  });
  const RunResult run = run_mirelund(
      {"--input", "e.xlsx", "--ollama-url", server.url(), "--batch-size", "2"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string none =
      "⚠ No entry of the answer matches a comment of this batch: none was analysed\n⚠ (0 "
      "analyzed)\n";
  EXPECT_NE(run.out.find("Analyzing batch 1/2... " + none), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Analyzing batch 2/2... " + none), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Total de comentarios analizados: 0\n"), std::string::npos);
  EXPECT_NE(run.out.find("⚠ No comment was analysed"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(dir.file("e_topic_analysis.journal")));
}

// The API key reaches the server as a bearer token, from the file named by
// --api-key-file or else from MIRELUND_API_KEY, and nowhere else: not the
// console, the journal, the CSV or the program's arguments.
TEST(CommandLineRun, TheApiKeyGoesToTheServerAndNowhereElse) {
  const std::string key = "sk-k3y-0f-th3-h0sp1tal";
  struct Case {
    const char* what;
    bool in_file;
    std::optional<std::string> environment;
    std::string sent;
  };
  const Case cases[] = {
      {"from the file", true, std::nullopt, "Bearer " + key},
      {"the file before the variable", true, "other", "Bearer " + key},
      {"from the variable", false, key, "Bearer " + key},
      {"none", false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_workbook(dir.file("e.xlsx"), {survey(3)});
    StubServer server;
    // The OpenAI-compatible reply: the answer of every comment the prompt lists.
    server.respond_with(
        [answer = testing::every_comment_answered(kFullAnalysis)](const RecordedRequest& request) {
          const auto body = nlohmann::json::parse(request.body);
          RecordedRequest as_generate = request;
          as_generate.body = nlohmann::json{{"prompt", body["messages"][0]["content"]}}.dump();
          const auto text = nlohmann::json::parse(answer(as_generate).body)["response"];
          return ScriptedReply(
              200, nlohmann::json{{"choices", {{{"message", {{"content", text}}}}}}}.dump());
        });
    std::vector<std::string> args{"--input",    "e.xlsx", "--ollama-url",
                                  server.url(), "--api",  "openai"};
    if (c.in_file) {
      write_file(dir.file("key.txt"), key + "\n");
      args.insert(args.end(), {"--api-key-file", "key.txt"});
    }
    testing::ScopedEnvironment environment;
    c.environment ? environment.set("MIRELUND_API_KEY", *c.environment)
                  : environment.unset("MIRELUND_API_KEY");
    const RunResult run = run_mirelund(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Total de comentarios analizados: 3\n"), std::string::npos) << run.out;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/v1/chat/completions");
    EXPECT_EQ(server.requests()[0].authorization, c.sent);
    for (const std::string& text : {run.out, run.err, read_file(dir.file("e_topic_analysis.csv")),
                                    read_file(dir.file("e_topic_analysis.journal"))})
      EXPECT_EQ(text.find(key), std::string::npos) << text;
    for (const std::string& arg : args) EXPECT_EQ(arg.find(key), std::string::npos);
  }
}

TEST(CommandLineRun, AMissingOrEmptyApiKeyFileStopsTheRunBeforeAnyRequest) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(3)});
  write_file(dir.file("empty.txt"), "\n  \n");
  StubServer server;
  for (const char* file : {"missing.txt", "empty.txt"}) {
    SCOPED_TRACE(file);
    const RunResult run = run_mirelund({"--input", "e.xlsx", "--ollama-url", server.url(), "--api",
                                        "openai", "--api-key-file", file},
                                       dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(std::string("API key file ") + file), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir.file("e_topic_analysis.xlsx")));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(CommandLineRun, TheWizardWithoutADisplaySaysSoInOneLine) {
  TempDir dir;
  // No arguments at all and an explicit --gui both lead to the wizard, the latter even when an
  // input is given. The program inherits the environment of the tests, so the outcome depends on
  // that environment having no display.
  for (auto args :
       {std::vector<std::string>{}, std::vector<std::string>{"--gui", "--input", "x"}}) {
    RunResult run = run_mirelund(args, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("needs a display"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--input FILE"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// Nothing lost: the answer journal, resuming, and interruptions.

// The values of every sheet of a workbook, sheet by sheet.
std::vector<std::vector<std::vector<std::string>>> workbook_values(const std::string& path) {
  // Used to compare two reports by content. Comparing the files byte by byte would also take in
  // details such as the creation time that a workbook can carry.
  std::vector<std::vector<std::vector<std::string>>> out;
  for (const auto& sheet : read_workbook(path)) {
    // The headers go in as the first row, so a renamed or reordered column counts as a difference.
    std::vector<std::vector<std::string>> rows{sheet.table.headers};
    for (const auto& row : sheet.table.rows) {
      std::vector<std::string> cells;
      for (const auto& cell : std::vector<CellValue>(row)) cells.push_back(text_form(cell));
      rows.push_back(cells);
    }
    out.push_back(rows);
  }
  return out;
}

// The end of the interruption message for a run that has kept at least one answer; a run without
// any gets a different sentence.
const std::string kResumeLine = "run the same command again to resume.\n";

TEST(Resume, AnInterruptedRunAsksAgainOnlyForWhatWasNotAnswered) {
  TempDir reference_dir, dir;
  write_workbook(reference_dir.file("e.xlsx"), {survey(10)});
  write_workbook(dir.file("e.xlsx"), {survey(10)});
  const std::vector<std::string> args = {"--input", "e.xlsx", "--batch-size", "2"};

  StubServer reference;
  serve_full_analysis(reference);
  auto ref_args = args;
  ref_args.insert(ref_args.end(), {"--ollama-url", reference.url()});
  ASSERT_EQ(run_mirelund(ref_args, reference_dir.path()).status, 0);

  // The third request is held until the run has been interrupted.
  StubServer server;
  serve_full_analysis(server, [](const RecordedRequest& request, ScriptedReply& reply) {
    reply.held = request.number == 3;
  });
  auto run_args = args;
  run_args.insert(run_args.end(), {"--ollama-url", server.url()});
  RunResult interrupted = interrupt_run(run_args, dir.path(), server, 3, SIGINT);
  server.release();
  EXPECT_EQ(interrupted.status, 130);
  EXPECT_EQ(interrupted.err,
            "\nInterrupted. The answers received so far are kept in e_topic_analysis.journal; " +
                kResumeLine);
  EXPECT_TRUE(fs::exists(dir.file("e_topic_analysis.journal")));
  EXPECT_FALSE(fs::exists(dir.file("e_topic_analysis.xlsx")));
  EXPECT_TRUE(temporary_files(dir.path()).empty());

  RunResult resumed = run_mirelund(run_args, dir.path());
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("Ollama URL: " + server.url() +
                             "\n✓ 2 of 5 batches were answered in an earlier run; their answers "
                             "are taken from e_topic_analysis.journal\nAnalyzing batch 1/5... "),
            std::string::npos)
      << resumed.out;
  const auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 6u);  // 3 before the interruption, then batches 3 to 5
  EXPECT_EQ(prompts[3], prompts[2]);
  EXPECT_TRUE(fs::exists(dir.file("e_topic_analysis.journal")));  // kept for the next run
  EXPECT_EQ(read_file(dir.file("e_topic_analysis.csv")),
            read_file(reference_dir.file("e_topic_analysis.csv")));
  EXPECT_EQ(workbook_values(dir.file("e_topic_analysis.xlsx")),
            workbook_values(reference_dir.file("e_topic_analysis.xlsx")));
}

TEST(Resume, AReportThatCouldNotBeWrittenCostsNoRequestTheNextTime) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(3)});
  fs::create_directory(dir.path() / "e_topic_analysis.csv");
  StubServer server;
  serve_full_analysis(server);
  const std::vector<std::string> args = {"--input", "e.xlsx", "--ollama-url", server.url()};
  EXPECT_EQ(run_mirelund(args, dir.path()).status, 1);
  ASSERT_TRUE(fs::exists(dir.file("e_topic_analysis.journal")));

  fs::remove(dir.path() / "e_topic_analysis.csv");
  RunResult again = run_mirelund(args, dir.path());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(server.prompts().size(), 1u);
  EXPECT_NE(again.out.find("✓ (3 analyzed)"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.file("e_topic_analysis.journal")));  // kept for the next run
}

TEST(Resume, BatchesTheServerFailedAreAskedForAgainAndOnlyThose) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(5)});
  StubServer server;
  serve_full_analysis(server, [](const RecordedRequest& request, ScriptedReply& reply) {
    if (request.number == 2) reply = {500, R"({"error":"the model runner stopped"})"};
  });
  const std::vector<std::string> args = {"--input",    "e.xlsx",       "--ollama-url",
                                         server.url(), "--batch-size", "2"};
  RunResult first = run_mirelund(args, dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string notice =
      "⚠ 2 comments got no answer from the model server; the answers received are kept in "
      "e_topic_analysis.journal, and running the same analysis again asks the server only for "
      "those.\n";
  EXPECT_TRUE(first.out.ends_with("  - e_topic_analysis.csv\n" + notice)) << first.out;
  EXPECT_NE(
      read_file(dir.file("e_topic_analysis.csv")).find("\n3,Comentario número 3,,NO_RESPONSE"),
      std::string::npos);

  RunResult second = run_mirelund(args, dir.path());
  ASSERT_EQ(second.status, 0) << second.err;
  const auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_EQ(prompts[3], prompts[1]);
  EXPECT_TRUE(second.out.ends_with(
      "  - e_topic_analysis.csv\n✓ 2 of 3 batches' answers came from earlier runs, kept in "
      "e_topic_analysis.journal; --fresh asks the model again for every comment.\n"))
      << second.out;
  EXPECT_EQ(read_file(dir.file("e_topic_analysis.csv")).find("NO_RESPONSE"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.file("e_topic_analysis.journal")));  // kept for the next run
}

// A completed run keeps its answers: the same command again with the
// server down writes the same report, and --fresh asks for every batch again
// and keeps the new answers in place of the old.
TEST(Resume, AnswersAreKeptUntilFreshOnesAreAsked) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(6)});
  const std::vector<std::string> args = {"--input", "e.xlsx", "--batch-size", "2"};
  const auto with_url = [&](const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--ollama-url", url});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  std::string first_csv;
  {
    StubServer server;
    serve_full_analysis(server);
    ASSERT_EQ(run_mirelund(with_url(server.url()), dir.path()).status, 0);
    first_csv = read_file(dir.file("e_topic_analysis.csv"));
  }
  ASSERT_TRUE(fs::exists(dir.file("e_topic_analysis.journal")));

  const testing::ClosedPort down;
  const RunResult again = run_mirelund(with_url(down.url()), dir.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(dir.file("e_topic_analysis.csv")), first_csv);
  EXPECT_NE(again.out.find("✓ 3 of 3 batches were answered in an earlier run"), std::string::npos)
      << again.out;
  EXPECT_TRUE(
      again.out.ends_with("✓ 3 of 3 batches' answers came from earlier runs, kept in "
                          "e_topic_analysis.journal; --fresh asks the model again for "
                          "every comment.\n"))
      << again.out;

  StubServer other;
  other.respond_with(testing::every_comment_answered({.verdict = [](const std::string&) {
    return testing::Verdict{{"Comida"}, "NEGATIVO", -6};
  }}));
  const RunResult fresh = run_mirelund(with_url(other.url(), {"--fresh"}), dir.path());
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(other.requests().size(), 3u);
  EXPECT_EQ(fresh.out.find("earlier run"), std::string::npos) << fresh.out;
  EXPECT_NE(read_file(dir.file("e_topic_analysis.csv")).find(",Comida,NEGATIVO,-6"),
            std::string::npos);
  // The kept answers are now the new ones.
  const RunResult kept = run_mirelund(with_url(down.url()), dir.path());
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(read_file(dir.file("e_topic_analysis.csv")).find(",Comida,NEGATIVO,-6"),
            std::string::npos);
}

TEST(Resume, ATornLastRecordIsAskedForAgain) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(4)});
  fs::create_directory(dir.path() / "e_topic_analysis.csv");
  StubServer server;
  serve_full_analysis(server);
  const std::vector<std::string> args = {"--input",    "e.xlsx",       "--ollama-url",
                                         server.url(), "--batch-size", "2"};
  EXPECT_EQ(run_mirelund(args, dir.path()).status, 1);
  const std::string journal = dir.file("e_topic_analysis.journal");
  // Cutting ten bytes off the end leaves the last record incomplete, as a run that stopped in the
  // middle of writing would. The first record must remain usable.
  fs::resize_file(journal, fs::file_size(journal) - 10);
  fs::remove(dir.path() / "e_topic_analysis.csv");

  RunResult again = run_mirelund(args, dir.path());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("✓ 1 of 2 batches were answered in an earlier run"), std::string::npos);
  // Two requests before the cut and one after it; the third repeats the prompt of batch 2, whose
  // record was damaged.
  ASSERT_EQ(server.prompts().size(), 3u);
  EXPECT_EQ(server.prompts()[2], server.prompts()[1]);
}

TEST(Resume, AJournalOfAnotherInputOrKindReplaysNothing) {
  TempDir dir;
  write_workbook(dir.file("a.xlsx"), {survey(2)});
  write_workbook(dir.file("b.xlsx"), {{"Hoja1", {{"Response ID", "Comments"}, {"#1", "Otro"}}}});
  fs::create_directory(dir.path() / "a_topic_analysis.csv");
  StubServer server;
  serve_full_analysis(server);
  EXPECT_EQ(run_mirelund({"--input", "a.xlsx", "--ollama-url", server.url()}, dir.path()).status,
            1);
  // The renamed file is a well-formed journal in the right place for b.xlsx, but its answer
  // belongs to a different comment. The run reads it and finds 0 of 1 batches, so the match goes
  // by what was asked and not by the file's name.
  fs::rename(dir.file("a_topic_analysis.journal"), dir.file("b_topic_analysis.journal"));

  RunResult other = run_mirelund({"--input", "b.xlsx", "--ollama-url", server.url()}, dir.path());
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_NE(other.out.find("✓ 0 of 1 batches were answered in an earlier run"), std::string::npos);
  EXPECT_EQ(server.prompts().size(), 2u);

  // Text that is no journal at all is treated differently: the run gives a warning, does without a
  // journal and must not overwrite or delete the file, since it may belong to someone.
  write_file(dir.file("b_topic_analysis.journal"), "notas\n");
  RunResult foreign = run_mirelund({"--input", "b.xlsx", "--ollama-url", server.url()}, dir.path());
  EXPECT_EQ(foreign.status, 0) << foreign.err;
  EXPECT_NE(foreign.out.find("⚠ b_topic_analysis.journal is not an answer journal of this "
                             "version of Mirelund; it is left alone and not used\n"),
            std::string::npos);
  EXPECT_EQ(server.prompts().size(), 3u);
  EXPECT_EQ(read_file(dir.file("b_topic_analysis.journal")), "notas\n");
}

TEST(Resume, ARunWithNoReplyAtAllSaysWhatToCheck) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(2)});
  testing::ClosedPort closed;
  RunResult run = run_mirelund({"--input", "e.xlsx", "--ollama-url", closed.url()}, dir.path());
  EXPECT_EQ(run.status, 0);
  // With no reply at all the closing notice names the server and the model, the two things to
  // check, in place of the advice to run again for the missing comments. The model is the default
  // one, since none was given.
  EXPECT_TRUE(
      run.out.ends_with("  - e_topic_analysis.csv\n⚠ No comment was analysed: the model "
                        "server at " +
                        closed.url() +
                        " gave no answer for the model gemma2:2b. Check that the server "
                        "is running (ollama serve) and that the model is pulled (ollama "
                        "pull gemma2:2b).\n"))
      << run.out;
}

// Interrupts the run at the k-th temporary file it creates, the moment it
// exists: inotify reports the creation while the file is being written.
TEST(Resume, AnInterruptionWhileTheReportIsWrittenLeavesNoTemporaryFile) {
  TempDir dir;
  // All 3000 comments go out as one batch, so a single reply leads straight to the report, and
  // that many rows give the signal time to arrive while a file is being written.
  write_workbook(dir.file("e.xlsx"), {survey(3000)});
  StubServer server;
  serve_full_analysis(server);
  int interrupted = 0;
  // The report's two temporary files: the workbook's, which its three stages
  // write in turn, and the CSV's.
  for (int k = 1; k <= 2; ++k) {
    // The watch is in place before the program starts; a file created earlier than the watch would
    // not be reported.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    const pid_t pid = start_mirelund(
        {"--input", "e.xlsx", "--ollama-url", server.url(), "--batch-size", "3000"}, dir.path());
    int seen = 0;
    // The kernel fills the buffer with inotify_event records, which are read in place below, so it
    // needs their alignment.
    alignas(inotify_event) char buffer[4096];
    while (seen < k) {
      // Waiting with a time limit keeps the test from hanging in read() if the file does not
      // appear. On a timeout the program is killed and collected before FAIL leaves the test.
      pollfd created{watch, POLLIN, 0};
      if (poll(&created, 1,
               static_cast<int>(std::chrono::milliseconds(testing::kPatience).count())) != 1) {
        kill(pid, SIGKILL);
        finish(pid, dir.path());
        close(watch);
        FAIL() << "the report's temporary file " << k << " was not created within "
               << testing::kPatience.count() << " s";
      }
      const ssize_t n = read(watch, buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      // One read can return several events of different lengths. Each has a fixed header followed
      // by `len` bytes of name, and both together give the distance to the next; a length of 0
      // means that there is no name.
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        const std::string name = event->len ? event->name : "";
        // The report's own temporary files; the check that the folder takes
        // a file before the first request makes one too.
        if (name.ends_with(".tmp") && name.find("write-check") == std::string::npos &&
            name.find("_topic_analysis.") != std::string::npos && ++seen == k)
          kill(pid, SIGINT);
        at += sizeof(inotify_event) + event->len;
      }
    }
    close(watch);
    RunResult run = finish(pid, dir.path());
    // Status 0 is accepted as well, because the program may finish in the moment between the
    // file's creation and the signal's arrival.
    EXPECT_TRUE(run.status == 130 || run.status == 0) << run.status << run.err;
    if (run.status == 130) ++interrupted;
    EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{}) << k;
    server.clear_requests();
  }
  // Without this the test could pass with both runs completing normally and no interruption
  // exercised.
  EXPECT_GE(interrupted, 1);
}

// SIGTERM, and SIGHUP from a closed terminal or SSH session.
TEST(Resume, SigtermAndSighupEndTheRunLikeCtrlC) {
  for (int signal : {SIGTERM, SIGHUP}) {
    TempDir dir;
    write_workbook(dir.file("e.xlsx"), {survey(4)});
    StubServer server;
    serve_full_analysis(server, [](const RecordedRequest& request, ScriptedReply& reply) {
      // The first batch is answered and the second stays open, so there is one answer to keep when
      // the signal arrives.
      reply.held = request.number == 2;
    });
    RunResult run =
        interrupt_run({"--input", "e.xlsx", "--ollama-url", server.url(), "--batch-size", "2"},
                      dir.path(), server, 2, signal);
    server.release();
    // The status is 130 whatever the signal was, not 143 for SIGTERM or 129 for SIGHUP, so callers
    // can recognise an interruption by a single value.
    EXPECT_EQ(run.status, 130) << signal;
    EXPECT_EQ(run.err,
              "\nInterrupted. The answers received so far are kept in e_topic_analysis.journal; " +
                  kResumeLine)
        << signal;
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << signal;
  }
}

// The interrupt's watcher against a process whose run is over: a signal
// then ends it with status 0 and no interruption line, and one that comes
// while the process exits reads nothing the exit has destroyed (ASan in the
// sanitizer build tells).
TEST(InterruptDeathTest, AfterTheRunIsCompleteAnInterruptEndsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        stop_cleanly_on_interrupt();
        set_interrupt_note("r.journal");
        run_completed();
        kill(getpid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(
      {
        stop_cleanly_on_interrupt();
        set_interrupt_note("r.journal");
        // Raised while the process exits, as the static objects go.
        std::atexit([] {
          kill(getpid(), SIGINT);
          std::this_thread::sleep_for(std::chrono::seconds(10));
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(130), "Interrupted\\. Run the same command again to start over");
}

// A standard output that nobody reads (a pager on its first page, Ctrl-S)
// holds the console, not the replies: every reply that arrived is in the
// journal when the run is interrupted.
TEST(Resume, RepliesAreJournaledWhileNobodyReadsTheConsole) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(3000)});
  StubServer server;
  server.keep_requests(false);
  std::atomic<int> answered = 0;
  server.respond_with([&, answer = testing::every_comment_answered()](const auto& request) {
    ++answered;
    return answer(request);
  });
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = start_mirelund(
      {"--input", "e.xlsx", "--ollama-url", server.url(), "--batch-size", "1", "--parallel", "4"},
      dir.path(), std::nullopt, std::nullopt, out);
  close(out[1]);  // out[0] stays open and unread: the pipe fills and stays full
  // Far more replies than the pipe holds lines for.
  EXPECT_TRUE(testing::wait_until([&] { return answered >= 2500; }, testing::kPatience))
      << "only " << answered << " replies were sent";
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const auto kept = parse_journal(read_file(dir.file("e_topic_analysis.journal")));
  ASSERT_TRUE(kept);
  // At most the four in flight when the interrupt came are missing.
  EXPECT_GE(kept->replies.size() + 4, static_cast<std::size_t>(answered.load()))
      << kept->replies.size() << " of " << answered << " replies journaled";
}

// `mirelund ... | head -1`: once the reader has gone, the next line written
// ends the run as an interruption, with the answers kept.
TEST(Resume, AReaderThatStopsReadingEndsTheRunAsAnInterruption) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(4)});
  StubServer server;
  serve_full_analysis(server, [](const RecordedRequest& request, ScriptedReply& reply) {
    reply.held = request.number == 2;
  });
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const fs::path err_file = dir.path() / ".stderr";
  const pid_t pid =
      start_mirelund({"--input", "e.xlsx", "--ollama-url", server.url(), "--batch-size", "2"},
                     dir.path(), std::nullopt, std::nullopt, out);
  close(out[1]);
  char first = 0;
  ASSERT_EQ(read(out[0], &first, 1), 1);
  EXPECT_TRUE(testing::wait_until([&] { return server.prompts().size() >= 2; }))
      << "the run did not send its second request";
  close(out[0]);
  server.release();  // the run goes on, and its next line finds no reader
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string err = read_file(err_file);
  EXPECT_NE(err.find("Interrupted. The answers received so far are kept in "
                     "e_topic_analysis.journal; " +
                     kResumeLine),
            std::string::npos)
      << err;
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

// While the first request waits no answer has been kept, so the line must
// not promise any: it says to start over, and no journal is left.
TEST(Resume, AnInterruptionBeforeAnyAnswerClaimsNoJournal) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(4)});
  StubServer server;
  serve_full_analysis(server,
                      [](const RecordedRequest&, ScriptedReply& reply) { reply.held = true; });
  for (int signal : {SIGINT, SIGTERM}) {
    // The four comments fit into the default batch of 15, so the run waits on one request that
    // holds all of them.
    RunResult run = interrupt_run({"--input", "e.xlsx", "--ollama-url", server.url()}, dir.path(),
                                  server, 1, signal);
    EXPECT_EQ(run.status, 130) << signal;
    EXPECT_EQ(run.err, "\nInterrupted. Run the same command again to start over.\n") << signal;
    EXPECT_FALSE(fs::exists(dir.file("e_topic_analysis.journal"))) << signal;
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << signal;
    // interrupt_run counts the prompts the server has recorded. Left in place, the first run's
    // prompt would satisfy that count at once, and the second signal could arrive before the
    // program had sent anything.
    server.clear_requests();
  }
  server.release();
}

// Two runs of the same workbook at once would share the journal and the
// report: the second stops before any request of its own, and says why.
TEST(Resume, ASecondRunOfTheSameWorkbookAtOnceStopsBeforeAnyRequest) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(2)});
  fs::create_directory(dir.path() / "otra");
  StubServer server;
  serve_full_analysis(server, [](const RecordedRequest& request, ScriptedReply& reply) {
    // The first run is kept waiting for its reply, so it still holds the journal while the second
    // one starts.
    reply.held = request.number == 1;
  });
  const pid_t first =
      start_mirelund({"--input", "e.xlsx", "--ollama-url", server.url()}, dir.path());
  EXPECT_TRUE(testing::wait_until([&] { return !server.prompts().empty(); }))
      << "the first run sent no request";
  // Starting from the subfolder gives the second run its own stream files and a different spelling
  // of the same path. The collision must be recognised all the same, and the message names the
  // journal as seen from there.
  RunResult second =
      run_mirelund({"--input", "../e.xlsx", "--ollama-url", server.url()}, dir.path() / "otra");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "Error: Another run is using the answer journal ../e_topic_analysis.journal (the same "
            "workbook is being analysed); wait until it has ended, then start this run again\n");
  EXPECT_EQ(second.out.find("Analyzing batch"), std::string::npos) << second.out;
  EXPECT_EQ(server.prompts().size(), 1u);
  server.release();
  // The refused second run must not have disturbed the first, which completes as soon as its reply
  // is released.
  EXPECT_EQ(finish(first, dir.path()).status, 0);
  EXPECT_EQ(read_file(dir.file("e_topic_analysis.csv")).find("NO_RESPONSE"), std::string::npos);
}

// One journal serves every model: a completed run of one model takes out
// only its own answers, so an interrupted run of another still resumes.
TEST(Resume, ARunOfAnotherModelKeepsTheAnswersOfTheInterruptedOne) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(6)});
  StubServer server;
  serve_full_analysis(server, [](const RecordedRequest& request, ScriptedReply& reply) {
    reply.held = request.number == 3;
  });
  const auto args = [&](const std::string& model) {
    return std::vector<std::string>{"--input",      "e.xlsx", "--ollama-url", server.url(),
                                    "--batch-size", "2",      "--model",      model};
  };
  RunResult interrupted = interrupt_run(args("gemma2:9b"), dir.path(), server, 3, SIGINT);
  server.release();
  ASSERT_EQ(interrupted.status, 130);

  RunResult other = run_mirelund(args("gemma2:2b"), dir.path());
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(fs::exists(dir.file("e_topic_analysis.journal")));

  RunResult resumed = run_mirelund(args("gemma2:9b"), dir.path());
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("✓ 2 of 3 batches were answered in an earlier run"), std::string::npos)
      << resumed.out;
  EXPECT_EQ(server.prompts().size(), 3u + 3u + 1u);
  EXPECT_TRUE(fs::exists(dir.file("e_topic_analysis.journal")));  // kept for the next run
}

// A journal that another account planted beside a workbook in a shared
// folder, open to everyone, is neither replayed nor written: the run goes on
// without it, says so, and leaves it as it was.
TEST(Resume, AJournalOfAnotherUserIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as two users needs root";
  TempDir dir;
  const fs::path shared = dir.path() / "compartida";
  fs::create_directory(shared);
  // Open to every user, with the sticky bit, as /tmp usually is: anyone may add files, but not
  // remove those of others.
  fs::permissions(shared, fs::perms(01777));
  write_workbook((shared / "e.xlsx").string(), {survey(2)});
  const std::string journal = (shared / "e_topic_analysis.journal").string();
  const std::string planted = "mirelund answer journal 1\n" + std::string(64, 'a') + " 2\n{}\n";
  const int made = testing::run_as_user(testing::kUserB, [&] {
    write_file(journal, planted);
    // The mode is set explicitly because the umask may have reduced it when the file was created.
    // Being open to everyone, the file is writable for the run too, so its owner is what rules it
    // out.
    return chmod(journal.c_str(), 0666);
  });
  // Even root may be refused a change of user, for example in a restricted container; that says
  // nothing about the program, so the test is skipped.
  if (made == testing::kCannotSwitchUser)
    GTEST_SKIP() << "this system lets no process switch users";
  ASSERT_EQ(made, 0);
  StubServer server;
  serve_full_analysis(server);
  RunResult run = finish(
      start_mirelund({"--input", "e.xlsx", "--ollama-url", server.url()}, shared, testing::kUserA),
      shared);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("⚠ e_topic_analysis.journal cannot serve as the answer journal (it "
                         "belongs to another user); it is left alone and not used\n"),
            std::string::npos)
      << run.out;
  // Content and owner are both checked: a file replaced by an identical copy would pass the first
  // comparison but belong to the user of the run.
  EXPECT_EQ(read_file(journal), planted);
  struct stat st {};
  ASSERT_EQ(stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kUserB);
  EXPECT_EQ(server.prompts().size(), 1u);
  ASSERT_EQ(stat((shared / "e_topic_analysis.csv").c_str(), &st), 0);
  // Confirms that the program really ran as the second user and not as root, for whom the question
  // of ownership would be a different one.
  EXPECT_EQ(st.st_uid, testing::kUserA);
}

// A reply that yields nothing (here prose instead of JSON) is never kept:
// the run counts its comments as unanswered and the next run asks for that
// batch alone. The journal and failed_batch.json are the owner's alone;
// the report has the usual mode.
TEST(Resume, AnUnusableReplyIsAskedForAgainAndOnlyIt) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(5)});
  std::atomic<bool> prose = true;
  StubServer server;
  serve_full_analysis(server, [&](const RecordedRequest& request, ScriptedReply& reply) {
    const auto ids = testing::prompt_ids(request.prompt());
    if (prose && std::find(ids.begin(), ids.end(), "3") != ids.end())
      reply = testing::generated("Lo siento, no puedo analizar estos comentarios.");
  });
  const std::vector<std::string> args = {"--input",    "e.xlsx",       "--ollama-url",
                                         server.url(), "--batch-size", "2"};
  const mode_t saved = umask(002);
  RunResult first = run_mirelund(args, dir.path());
  umask(saved);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Analyzing batch 2/3... ⚠ JSON parsing still failed after fix: "),
            std::string::npos)
      << first.out;
  EXPECT_TRUE(first.out.ends_with(
      "⚠ 2 comments got no answer from the model server; the answers received are kept in "
      "e_topic_analysis.journal, and running the same analysis again asks the server only for "
      "those.\n"))
      << first.out;
  for (const auto& [name, mode] :
       std::vector<std::pair<std::string, int>>{{"e_topic_analysis.journal", 0600},
                                                {"failed_batch.json", 0600},
                                                {"e_topic_analysis.xlsx", 0664},
                                                {"e_topic_analysis.csv", 0664}})
    EXPECT_EQ(fs::status(dir.file(name)).permissions(), fs::perms(mode)) << name;

  prose = false;
  RunResult second = run_mirelund(args, dir.path());
  ASSERT_EQ(second.status, 0) << second.err;
  const auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_EQ(prompts[3], prompts[1]);  // batch 2 alone
  EXPECT_NE(second.out.find("✓ 2 of 3 batches were answered in an earlier run"), std::string::npos)
      << second.out;
  EXPECT_EQ(read_file(dir.file("e_topic_analysis.csv")).find("NO_RESPONSE"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.file("e_topic_analysis.journal")));  // kept for the next run
}

// Several requests at once (--parallel).

// The batch of a prompt of survey() cut two comments a batch: batch k asks
// for the comments 2k - 1 and 2k.
int batch_of(const RecordedRequest& request) {
  const auto ids = testing::prompt_ids(request.prompt());
  // The first identifier of batch k is 2k - 1, and (2k - 1 + 1) / 2 = k: a prompt that starts with
  // comment 5 is batch 3. A prompt without identifiers gives 0, which is no batch.
  return ids.empty() ? 0 : (std::stoi(ids[0]) + 1) / 2;
}

// Whatever order the replies arrive in, four requests at once read and
// write as one at a time: the same console, report, journal and
// failed_batch.json. The replies of batches 1 and 3 wait until all ten
// requests have arrived, so that the others overtake them; batches 3 and 7
// cannot be parsed, 5 fails on the server, 9 answers other comments.
TEST(Parallel, FourAtOnceReadAndWriteAsOneAtATime) {
  TempDir sequential_dir, parallel_dir;
  for (const TempDir* dir : {&sequential_dir, &parallel_dir})
    write_workbook(dir->file("e.xlsx"), {survey(20)});
  StubServer server;
  serve_full_analysis(server, [](const RecordedRequest& request, ScriptedReply& reply) {
    const int batch = batch_of(request);
    if (batch == 3) reply = testing::generated("Lo siento, el lote tres no es JSON");
    if (batch == 5) reply = {500, R"({"error":"the model runner stopped"})"};
    if (batch == 7) reply = testing::generated("```json\n{\"analisis\": [\n```");
    if (batch == 9) reply = testing::generated(R"({"analisis": [{"id": 99}]})");
    reply.held = batch == 1 || batch == 3;
  });
  const std::vector<std::string> args = {"--input",    "e.xlsx",       "--ollama-url",
                                         server.url(), "--batch-size", "2"};
  std::vector<std::string> parallel_args = args;
  parallel_args.insert(parallel_args.end(), {"--parallel", "4"});
  const pid_t pid = start_mirelund(parallel_args, parallel_dir.path());
  EXPECT_TRUE(testing::wait_until([&] { return server.prompts().size() >= 10; }))
      << "the run did not send ten requests";
  server.release();
  const RunResult parallel = finish(pid, parallel_dir.path());
  const RunResult sequential = run_mirelund(args, sequential_dir.path());
  ASSERT_EQ(sequential.status, 0) << sequential.err;
  ASSERT_EQ(parallel.status, 0) << parallel.err;
  EXPECT_EQ(server.prompts().size(), 20u);

  EXPECT_NE(sequential.out.find("Analyzing batch 5/10... Error calling Ollama API: 500 Internal "
                                "Server Error: the model runner stopped\n⚠ (0 analyzed)\n"),
            std::string::npos)
      << sequential.out;
  EXPECT_EQ(parallel.out, sequential.out);
  EXPECT_EQ(parallel.err, sequential.err);
  for (const char* name : {"e_topic_analysis.csv", "failed_batch.json"})
    EXPECT_EQ(read_file(parallel_dir.file(name)), read_file(sequential_dir.file(name))) << name;
  EXPECT_EQ(read_file(parallel_dir.file("failed_batch.json")), "```json\n{\"analisis\": [\n```");
  EXPECT_EQ(workbook_values(parallel_dir.file("e_topic_analysis.xlsx")),
            workbook_values(sequential_dir.file("e_topic_analysis.xlsx")));
  // The same records, written in the order the replies arrived.
  const auto records = [](const TempDir& dir) {
    return parse_journal(read_file(dir.file("e_topic_analysis.journal"))).value().replies;
  };
  EXPECT_EQ(records(parallel_dir).size(), 6u);
  EXPECT_EQ(records(parallel_dir), records(sequential_dir));
}

// Interrupted with four requests in flight: the two replies that arrived
// are journaled, and the next run asks only for the other eight batches.
TEST(Parallel, AnInterruptionWithFourInFlightKeepsTheRepliesThatArrived) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(20)});
  StubServer server;
  serve_full_analysis(server, [](const RecordedRequest& request, ScriptedReply& reply) {
    reply.held = batch_of(request) != 1 && batch_of(request) != 3;
  });
  const std::vector<std::string> args = {"--input",      "e.xlsx", "--ollama-url", server.url(),
                                         "--batch-size", "2",      "--parallel=4"};
  const std::string journal = dir.file("e_topic_analysis.journal");
  const pid_t pid = start_mirelund(args, dir.path());
  // Batches 2, 4, 5 and 6 in flight, 1 and 3 journaled, batch 1 ended.
  // The run makes both files soon after it starts; until then, they are empty.
  const auto text_of = [](const fs::path& path) {
    return fs::exists(path) ? read_file(path) : std::string();
  };
  const auto kept = [&] {
    const auto contents = parse_journal(text_of(journal));
    return contents ? contents->replies.size() : 0;
  };
  const std::string first_batch = "Analyzing batch 1/10... ✓ (2 analyzed)\n";
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return server.prompts().size() >= 6 && kept() >= 2 &&
               text_of(dir.path() / ".stdout").find(first_batch) != std::string::npos;
      },
      testing::kPatience, std::chrono::milliseconds(5)))
      << "six requests sent, two replies journaled and batch 1 ended were not seen within "
      << testing::kPatience.count() << " s";
  kill(pid, SIGINT);
  const RunResult interrupted = finish(pid, dir.path());
  server.release();
  EXPECT_EQ(interrupted.status, 130);
  EXPECT_EQ(interrupted.err,
            "\nInterrupted. The answers received so far are kept in e_topic_analysis.journal; " +
                kResumeLine);
  // The second batch's line is on screen while its reply is awaited.
  EXPECT_TRUE(interrupted.out.ends_with(first_batch + "Analyzing batch 2/10... "))
      << interrupted.out;
  EXPECT_EQ(server.prompts().size(), 6u);
  EXPECT_TRUE(temporary_files(dir.path()).empty());

  server.clear_requests();
  const RunResult resumed = run_mirelund(args, dir.path());
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("✓ 2 of 10 batches were answered in an earlier run"),
            std::string::npos)
      << resumed.out;
  std::vector<int> asked;
  for (const RecordedRequest& request : server.requests()) asked.push_back(batch_of(request));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<int>{2, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(read_file(dir.file("e_topic_analysis.csv")).find("NO_RESPONSE"), std::string::npos);
  EXPECT_TRUE(fs::exists(journal));  // kept for the next run
}

// A pool of servers: stand-ins behind nginx, with the shipped configuration.

int sum(const std::vector<int>& counts) { return std::accumulate(counts.begin(), counts.end(), 0); }

// --parallel 3 over a pool of three one-slot servers: each server gets its
// share and the report is that of one request at a time. When a server dies
// mid-run, is always busy or lacks the model, the others answer its batches.
TEST(ServerPool, ThreeServersBehindNginxShareTheRunAndOneMayDie) {
  const std::string nginx = testing::find_nginx();
  if (nginx.empty())
    GTEST_SKIP() << "nginx cannot be found (on PATH, in /usr/sbin or /sbin); scripts/setup "
                    "installs it (Debian's nginx-light)";
  TempDir sequential_dir, parallel_dir, lost_dir, pool_dir, second_pool_dir;
  for (const TempDir* dir : {&sequential_dir, &parallel_dir, &lost_dir})
    write_workbook(dir->file("e.xlsx"), {survey(60)});  // 30 batches of 2
  const auto args = [](const testing::ServerPool& pool, const char* parallel) {
    return std::vector<std::string>{"--input",      "e.xlsx", "--ollama-url", pool.url(),
                                    "--batch-size", "2",      "--parallel",   parallel};
  };

  std::vector<int> shares;
  {
    const std::vector<std::string> one_slot = {"--slots", "1", "--delay-ms", "100"};
    testing::ServerPool pool(nginx, pool_dir.path(), {one_slot, one_slot, one_slot});
    ASSERT_EQ(pool.problem(), "");
    const RunResult sequential = run_mirelund(args(pool, "1"), sequential_dir.path());
    ASSERT_EQ(sequential.status, 0) << sequential.err;
    const std::vector<int> before = pool.answered();
    const RunResult parallel = run_mirelund(args(pool, "3"), parallel_dir.path());
    ASSERT_EQ(parallel.status, 0) << parallel.err;
    const std::vector<int> after = pool.answered();
    for (std::size_t i = 0; i < after.size(); ++i) {
      shares.push_back(after[i] - before[i]);
      EXPECT_GT(shares.back(), 0) << "stand-in " << i + 1;
    }
    EXPECT_EQ(sum(shares), 30);
    EXPECT_EQ(sum(before), 30);
    EXPECT_EQ(parallel.out.substr(parallel.out.find("Analyzing")),
              sequential.out.substr(sequential.out.find("Analyzing")));
    EXPECT_EQ(read_file(parallel_dir.file("e_topic_analysis.csv")),
              read_file(sequential_dir.file("e_topic_analysis.csv")));
    EXPECT_EQ(workbook_values(parallel_dir.file("e_topic_analysis.xlsx")),
              workbook_values(sequential_dir.file("e_topic_analysis.xlsx")));
  }

  // The first server answers one request and dies when the next arrives.
  const std::vector<std::string> one_slot = {"--slots", "1", "--delay-ms", "100"};
  std::vector<std::string> dies = one_slot;
  dies.insert(dies.end(), {"--stop-after", "1"});
  testing::ServerPool pool(nginx, second_pool_dir.path(), {dies, one_slot, one_slot});
  ASSERT_EQ(pool.problem(), "");
  const RunResult lost = run_mirelund(args(pool, "3"), lost_dir.path());
  ASSERT_EQ(lost.status, 0) << lost.err;
  // The request that met the dead server goes on to the next (nginx), or
  // comes back as a 502 and is asked again after a wait: nothing is lost.
  std::size_t asked_again = 0;
  for (std::size_t at = lost.out.find("(502 Bad Gateway"); at != std::string::npos;
       at = lost.out.find("(502 Bad Gateway", at + 1))
    ++asked_again;
  EXPECT_EQ(lost.out.find("Error calling Ollama API"), std::string::npos) << lost.out;
  EXPECT_EQ(lost.out.find("got no answer"), std::string::npos) << lost.out;
  EXPECT_EQ(sum(pool.answered()), 30);
  EXPECT_EQ(read_file(lost_dir.file("e_topic_analysis.csv")),
            read_file(sequential_dir.file("e_topic_analysis.csv")));
  EXPECT_EQ(workbook_values(lost_dir.file("e_topic_analysis.xlsx")),
            workbook_values(sequential_dir.file("e_topic_analysis.xlsx")));

  // A server whose queue is always full (503 at once) and one that lacks
  // the model (404), which least_conn favours since they answer fast: nginx
  // passes each request on to the next server, and nothing is lost.
  TempDir failing_pool_dir, failing_dir;
  write_workbook(failing_dir.file("e.xlsx"), {survey(60)});
  const std::vector<std::string> busy = {"--fault", "http-503"};
  const std::vector<std::string> no_model = {"--models", "otro:1b"};
  testing::ServerPool failing(nginx, failing_pool_dir.path(), {busy, no_model, one_slot});
  ASSERT_EQ(failing.problem(), "");
  const auto started = std::chrono::steady_clock::now();
  const RunResult kept = run_mirelund(args(failing, "3"), failing_dir.path());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out.find("Error calling Ollama API"), std::string::npos) << kept.out;
  EXPECT_EQ(kept.out.find("got no answer"), std::string::npos) << kept.out;
  EXPECT_EQ(failing.answered()[2], 30);
  EXPECT_EQ(read_file(failing_dir.file("e_topic_analysis.csv")),
            read_file(sequential_dir.file("e_topic_analysis.csv")));
  std::cout << "With a busy server and one without the model: " << failing.answered()[2]
            << " of 30 batches answered by the third, in " << seconds << " s\n";
  std::cout << "Requests per server with --parallel 3: " << shares[0] << ", " << shares[1] << ", "
            << shares[2] << "; batches asked again after the server died: " << asked_again << "\n";
}

}  // namespace
}  // namespace mirelund
