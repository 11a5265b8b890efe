// End-to-end runs of the built executable against an in-process stand-in
// for the model server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "analysis/workbook/workbook.h"
#include "loopback_server.h"
#include "test_support.h"
#include "workbook_writer.h"

namespace mirelund {
namespace {

using testing::read_file;
using testing::Sheet;
using testing::TempDir;
using testing::write_workbook;
namespace fs = std::filesystem;

// One finished run. The status stays -1 when the program did not exit by itself, for instance when
// a signal ended it, so no expected exit status can match by accident.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program in `cwd` with the given arguments, capturing both streams.
RunResult run_mirelund(const std::vector<std::string>& args, const fs::path& cwd) {
  // The streams go to files rather than pipes, so a long output cannot fill a pipe and block the
  // child. `cwd` must be absolute: these paths are opened after the chdir, where a relative one
  // would be resolved a second time.
  fs::path out_file = cwd / ".stdout", err_file = cwd / ".stderr";
  pid_t pid = fork();
  if (pid == 0) {
    // From here the child leaves only through execv or _exit. A plain exit would run the test
    // process's exit handlers and flush its copied buffers a second time.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // No display: a run that starts the wizard ends with its message instead
    // of opening a window on the developer's desktop.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // The pointers borrow the strings of `args`, which stay alive until execv replaces the
    // process. The closing null pointer is how execv finds the end of the list.
    std::vector<char*> argv{const_cast<char*>(MIRELUND_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(MIRELUND_EXE, argv.data());
    _exit(127);
  }
  int status = 0;
  // The files are read only after the child has ended, so both hold everything it wrote.
  waitpid(pid, &status, 0);
  RunResult run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_file),
                read_file(err_file)};
  // Removed before returning, because several tests count or list the entries of this folder and
  // must see only what the program left there.
  fs::remove(out_file);
  fs::remove(err_file);
  return run;
}

// A model server on an ephemeral loopback port whose answer to each prompt
// comes from `answer` (by default: every comment of the prompt analysed).
class StubServer {
 public:
  using Answer = std::function<std::string(const std::string& prompt)>;

  // The route is registered before the server starts, so no request can arrive without a handler.
  // The handler runs on the server's side while the test waits for the program, hence the lock
  // around the prompts.
  explicit StubServer(Answer answer = full_analysis) : answer_(std::move(answer)) {
    loopback_.http().Post(
        "/api/generate", [this](const httplib::Request& req, httplib::Response& res) {
          auto body = nlohmann::json::parse(req.body);
          std::string prompt = body["prompt"];
          {
            // The lock covers only the recording. The answer is computed outside it, so an
            // `Answer` that keeps state of its own must guard that state itself.
            std::lock_guard lock(mutex_);
            prompts_.push_back(prompt);
          }
          // The answer travels as a string inside the reply: JSON that the model "wrote" is
          // escaped text here, and the program has to parse it a second time.
          nlohmann::json reply = {
              {"model", body["model"]}, {"response", answer_(prompt)}, {"done", true}};
          res.set_content(reply.dump(), "application/json");
        });
    loopback_.start();
  }
  std::string url() const { return loopback_.url(); }
  std::vector<std::string> prompts() {
    // Hands out a copy made under the lock, so a test can look at it while the server is still
    // running.
    std::lock_guard lock(mutex_);
    return prompts_;
  }

  // The identifiers in a prompt's "[ID: ...]" lines.
  static std::vector<std::string> ids(const std::string& prompt) {
    std::vector<std::string> out;
    // The capture is what stands between "[ID: " and the next bracket, so "[ID: 12]" gives "12".
    // It cannot run over a line end.
    std::regex line(R"(\[ID: ([^\]\n]*)\])");
    // The default-constructed `end` is the end marker. The iterator refers to `line` and to the
    // prompt, so neither may be a temporary.
    for (std::sregex_iterator it(prompt.begin(), prompt.end(), line), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  }

  // Every comment analysed: odd identifiers positive about the staff, even
  // ones negative about the waiting time; numeric identifiers sent back as numbers.
  static std::string full_analysis(const std::string& prompt) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& id : ids(prompt)) {
      // Judged by the last character alone: "31" ends in '1', and 1 % 2 is 1, so it is odd; "16"
      // ends in '6' and is even.
      bool odd = !id.empty() && (id.back() - '0') % 2 == 1;
      nlohmann::json jid = id.find_first_not_of("0123456789") == std::string::npos
                               ? nlohmann::json(std::stoll(id))
                               : nlohmann::json(id);
      // The braces in `json{"Personal"}` build a list with one topic. With parentheses it would be
      // a bare string, and the reply would have another shape.
      list.push_back(
          {{"id", jid},
           {"temas", odd ? nlohmann::json{"Personal"} : nlohmann::json{"Tiempo de espera"}},
           {"sentimiento", odd ? "POSITIVO" : "NEGATIVO"},
           {"puntuacion", odd ? 8 : -6}});
    }
    // The JSON is wrapped in a Markdown code fence, so each run with the default answer also
    // checks that the program finds the JSON inside one.
    return "```json\n" + nlohmann::json{{"analisis", list}}.dump(2) + "\n```";
  }

 private:
  // Set once by the constructor and only called afterwards; the mutex protects the prompts, not
  // this.
  Answer answer_;
  std::mutex mutex_;
  std::vector<std::string> prompts_;
  // Last, so the server stops before the state its handler uses goes away.
  testing::LoopbackServer loopback_;
};

// The header "Comments " ends in a space on purpose: the runs name no column, so they succeed only
// if headers are matched without surrounding spaces. Identifiers are written as "#1" and come out
// as 1 in the reports.
Sheet survey(int comments) {
  Sheet s{"Hoja1", {{"Response ID", "Comments "}}};
  for (int i = 1; i <= comments; ++i)
    s.rows.push_back({"#" + std::to_string(i), "Comentario número " + std::to_string(i)});
  return s;
}

// The line of 60 signs printed above and below the summary's title.
std::string rule() { return std::string(60, '='); }

// The numbers follow from the stub's answers. Without --batch-size, 31 comments go out as 15 + 15
// + 1. From 1 to 31 there are 16 odd identifiers scoring 8 and 15 even ones scoring -6, so the
// average is (128 - 90) / 31 = 1.2258, shown as 1.23.
TEST(CommandLineRun, ThirtyOneCommentsEndToEnd) {
  TempDir dir;
  fs::create_directory(dir.path() / "datos");
  // The second sheet has none of the needed columns; the run works because the first sheet is read
  // when --sheet is absent.
  write_workbook(dir.file("datos/encuesta.xlsx"), {survey(31), {"Hoja2", {{"x"}}}});
  StubServer server;
  // The path is typed with "./" and a doubled slash, while the expected output shows it tidied as
  // datos/encuesta.xlsx, also in the names of the results.
  RunResult run =
      run_mirelund({"--input", "./datos//encuesta.xlsx", "--ollama-url", server.url()}, dir.path());
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.status, 0);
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
  // One request for each batch, with no repeats.
  EXPECT_EQ(server.prompts().size(), 3u);

  std::string csv = read_file(dir.file("datos/encuesta_topic_analysis.csv"));
  // These three bytes are the UTF-8 byte order mark, expected once at the very start of the file.
  EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
  // The line feeds at both ends pin a whole row, so nothing may stand before the identifier or
  // after the score.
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
  // Row 30 is comment 31, counting from zero. The identifier was the text "#31" in the input and
  // must be a whole number here, as must the score.
  EXPECT_EQ(detail.rows[30][0], CellValue::whole(31));
  EXPECT_EQ(detail.rows[30][1], CellValue::text("Comentario número 31"));
  EXPECT_EQ(detail.rows[30][4], CellValue::whole(8));
}

// Errors in the input must end the run with status 1 and one exact message, leaving the folder as
// it was. The sheet called it's also shows how names are listed: in single quotes, or in double
// quotes when the name contains an apostrophe.
TEST(CommandLineRun, StopsBeforeAnythingIsWritten) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"),
                 {{"Hoja1", {{"Response ID", "Comments"}, {"#1", "hola"}}},
                  {"Hoja2", {{"Response ID", "Comments"}}},
                  {"it's", {{" Response ID ", "Comentario", "\u00a0Otra\n"}, {"#1", "x"}}}});
  // Indexes count from zero, so with three sheets " +0003 " is read as 3 and is out of range, and
  // -1 does not count from the end. "hoja2" finds Hoja2 whatever its case, and the message uses
  // the stored name. Headers are listed trimmed, even of a no-break space, but " Comments" given
  // to --text-col is taken as typed and matches nothing.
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
  };
  for (const auto& c : cases) {
    RunResult run = run_mirelund(c.args, dir.path());
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
    // The one entry allowed is e.xlsx itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << c.err;
  }
}

// Two ways of not being a workbook: a file with other contents, and a folder with a workbook's
// name.
TEST(CommandLineRun, UnreadableWorkbookIsAnErrorWithStatusOne) {
  TempDir dir;
  testing::write_file(dir.file("roto.xlsx"), "esto no es un libro");
  fs::create_directory(dir.path() / "carpeta.xlsx");
  for (const char* input : {"roto.xlsx", "carpeta.xlsx"}) {
    RunResult run = run_mirelund({"--input", input}, dir.path());
    EXPECT_EQ(run.status, 1) << input;
    // `rfind` at position 0 tests only the start of the message, since the rest depends on what
    // went wrong. The checks below ask that it is a single line and names the input.
    EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(input), std::string::npos) << run.err;
  }
}

// A server that cannot be reached does not fail the run: each batch reports its error, the reports
// are still written and the status is 0. With a batch size of 10, the 16 comments make two
// batches, of 10 and 6.
TEST(CommandLineRun, ServerDownMarksEveryRowNoResponse) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(16)});
  testing::ClosedPort closed;
  RunResult run = run_mirelund(
      {"--input", "e.xlsx", "--ollama-url", closed.url(), "--batch-size", "10"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // The error wording is left open, as it comes from below the program's own messages. The preview
  // is empty because no answer arrived.
  std::regex failed_batch(
      "Analyzing batch ([12])/2\\.\\.\\. Error calling Ollama API: [^\n]+\n"
      "⚠ JSON parsing still failed after fix: [^\n]+\n"
      "Response preview: \n"
      "✓ \\(0 analyzed\\)\n");
  auto begin = std::sregex_iterator(run.out.begin(), run.out.end(), failed_batch);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << run.out;
  // With nothing analysed there is no average to compute, so N/A stands in its place.
  EXPECT_NE(run.out.find("Total de comentarios analizados: 0\nPuntuación promedio: N/A / 10\n"),
            std::string::npos);
  EXPECT_EQ(read_file(dir.file("failed_batch.json")), "");
  std::string csv = read_file(dir.file("e_topic_analysis.csv"));
  // The comment is kept, the topics field between the two commas is empty, and the score is 0.
  EXPECT_NE(csv.find("\n16,Comentario número 16,,NO_RESPONSE,0\n"), std::string::npos);
}

// The word "none", a blank cell and a missing cell all count as no comment, so no batch is sent.
// The three rows still reach the CSV, where the missing cell reads "nan".
TEST(CommandLineRun, NoCommentsSendsNothingAndStillWritesTheReport) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"),
                 {{"Hoja1", {{"Response ID", "Comments"}, {"#1", "none"}, {"#2", " "}, {"#3"}}}});
  StubServer server;
  RunResult run = run_mirelund({"--input", "e.xlsx", "--ollama-url", server.url()}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Found 0 comments to analyze\n"), std::string::npos);
  EXPECT_EQ(run.out.find("Analyzing batch"), std::string::npos);
  EXPECT_TRUE(server.prompts().empty());
  EXPECT_EQ(read_file(dir.file("e_topic_analysis.csv")),
            "\xEF\xBB\xBFresponse_id,comment,topics,sentiment,sentiment_score\n"
            "1,none,,NO_RESPONSE,0\n2, ,,NO_RESPONSE,0\n3,nan,,NO_RESPONSE,0\n");
}

// The workbook is written first and the CSV second, so making the CSV fail shows what an
// interrupted sequence leaves behind.
TEST(CommandLineRun, AFailedWriteLeavesNoPartialFile) {
  TempDir dir;
  write_workbook(dir.file("e.xlsx"), {survey(2)});
  // A folder where the CSV should go cannot be replaced by a file.
  fs::create_directory(dir.path() / "e_topic_analysis.csv");
  StubServer server;
  RunResult run = run_mirelund({"--input", "e.xlsx", "--ollama-url", server.url()}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("Error: Could not write e_topic_analysis.csv", 0), 0u) << run.err;
  EXPECT_EQ(run.out.find("Creating visualizations"), std::string::npos);
  // The workbook written before the failure is complete, the answers are kept
  // in the journal for the next run, and no temporary file remains.
  auto sheets = read_workbook(dir.file("e_topic_analysis.xlsx"));
  // Only the detailed results are there; a run that gets to the end has three sheets.
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].table.rows.size(), 2u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  // A folder is listed in no particular order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"e.xlsx", "e_topic_analysis.csv",
                                             "e_topic_analysis.journal", "e_topic_analysis.xlsx"}));
}

// The wizard starts both with no arguments and with --gui, even when --input is given too.
// `run_mirelund` has removed the display variables, so each run must end with one line that also
// points to the command-line form.
TEST(CommandLineRun, TheWizardWithoutADisplaySaysSoInOneLine) {
  TempDir dir;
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

}  // namespace
}  // namespace mirelund
