/*
 * Exercises command-line parsing, the path forms shown to the user and the choice of a workbook
 * sheet by calling the functions directly, without starting the program. A parse yields either
 * filled options or the text, stream and exit status to end with, and the tests check one outcome
 * or the other. The path tests chain two steps: the typed path is normalized first, and the report
 * names are derived from that result. The sheet tests write a workbook into a temporary folder and
 * load it back, so the choice is checked against real sheet contents.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "analysis/platform/platform.h"
#include "test_support.h"
#include "workbook_writer.h"

namespace mirelund {
namespace {

// Takes its arguments by value because argv needs writable strings that stay alive during the
// call. The program name goes in before any pointer is collected, since a later insert could move
// the strings. parse({}) therefore passes an argc of 1.
ParseResult parse(std::vector<std::string> args) {
  args.insert(args.begin(), "mirelund");
  std::vector<char*> argv;
  // By reference: a copy would die at the end of each step and leave its pointer dangling.
  for (auto& a : args) argv.push_back(a.data());
  // argv ends with a null pointer, as main's does, and argc, taken from args, does not count it.
  argv.push_back(nullptr);
  return parse_args(static_cast<int>(args.size()), argv.data());
}

TEST(ParseArgs, DefaultsAndValues) {
  ParseResult r = parse({});
  ASSERT_TRUE(r.options);
  EXPECT_FALSE(r.options->input);
  EXPECT_FALSE(r.options->gui);
  EXPECT_EQ(r.options->run.id_col, "Response ID");
  EXPECT_EQ(r.options->run.text_col, "Comments");
  EXPECT_EQ(r.options->run.server.url, "http://localhost:11434");
  EXPECT_EQ(r.options->run.server.model, "gemma2:2b");
  EXPECT_EQ(r.options->run.batches.batch_size, 15u);
  EXPECT_FALSE(r.options->run.group_col);
  EXPECT_EQ(r.options->run.batches.parallel, 1);

  // --batch is accepted as a prefix of --batch-size, and the later of two --model values wins.
  // Text values keep their spaces: " 2" stays text here and is only read as an index when the
  // sheet is loaded.
  r = parse({"--input", "a.xlsx", "--batch", "5", "--model=gemma2:9b", "--model", "llama3",
             "--sheet", " 2", "--text-col=  Texto ", "--gui", "--ollama-url", "http://h:1/",
             "--group", " Servicio"});
  ASSERT_TRUE(r.options);
  EXPECT_EQ(*r.options->input, "a.xlsx");
  EXPECT_EQ(r.options->run.batches.batch_size, 5u);
  EXPECT_EQ(r.options->run.server.model, "llama3");
  EXPECT_EQ(*r.options->sheet, " 2");
  EXPECT_EQ(r.options->run.text_col, "  Texto ");
  EXPECT_TRUE(r.options->gui);
  EXPECT_EQ(r.options->run.server.url, "http://h:1/");
  EXPECT_EQ(*r.options->run.group_col, " Servicio");

  // After an equals sign a value may look like an option; as a separate word, --gui would leave
  // --input without its argument. Numbers may carry a sign and surrounding spaces.
  r = parse({"--input=--gui", "--batch-size", " +7 "});
  ASSERT_TRUE(r.options);
  EXPECT_EQ(*r.options->input, "--gui");
  EXPECT_EQ(r.options->run.batches.batch_size, 7u);
  EXPECT_EQ(parse({"--par", "64"}).options->run.batches.parallel, 64);
  EXPECT_EQ(parse({"--parallel=+01", "--parallel", " 4"}).options->run.batches.parallel, 4);
  // A batch size too large for size_t becomes the largest size_t instead of an error. --parallel
  // has an upper bound, so a huge value there is refused.
  EXPECT_EQ(parse({"--batch-size", "99999999999999999999999"}).options->run.batches.batch_size,
            std::numeric_limits<std::size_t>::max());
}

TEST(ParseArgs, ErrorsEndWithUsageAndStatusTwo) {
  // "--i" fits both --input and --id-col, so it is refused where "--par" is not. A negative number
  // such as -3 is taken as the option's value and fails its range check, while -x counts as an
  // option and leaves --sheet without a value.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--i", "x"}, "ambiguous option: --i could match --input, --id-col"},
      {{"--input"}, "argument --input: expected one argument"},
      {{"--input", "--gui"}, "argument --input: expected one argument"},
      {{"--sheet", "-x"}, "argument --sheet: expected one argument"},
      {{"--batch-size", "-3"}, "argument --batch-size: must be at least 1"},
      {{"--batch-size", "0"}, "argument --batch-size: must be at least 1"},
      {{"--batch-size", "1.5"}, "argument --batch-size: invalid int value: '1.5'"},
      {{"--batch-size", "abc"}, "argument --batch-size: invalid int value: 'abc'"},
      {{"--parallel", "0"}, "argument --parallel: must be from 1 to 64"},
      {{"--parallel", "65"}, "argument --parallel: must be from 1 to 64"},
      {{"--parallel", "-2"}, "argument --parallel: must be from 1 to 64"},
      {{"--parallel", "99999999999999999999"}, "argument --parallel: must be from 1 to 64"},
      {{"--parallel", "abc"}, "argument --parallel: invalid int value: 'abc'"},
      {{"--parallel"}, "argument --parallel: expected one argument"},
      {{"--input", "a", "extra", "more"}, "unrecognized arguments: extra more"},
      {{"--nope"}, "unrecognized arguments: --nope"},
      {{"-x"}, "unrecognized arguments: -x"},
      {{"--gui=yes"}, "argument --gui: ignored explicit argument 'yes'"},
      {{"--version=2"}, "argument --version: ignored explicit argument '2'"},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.args);
    EXPECT_FALSE(r.options) << c.error;
    EXPECT_EQ(r.exit_status, 2) << c.error;
    EXPECT_TRUE(r.to_stderr);
    // rfind from position 0 can match only at the start, so the usage must come first.
    EXPECT_EQ(r.output.rfind("usage: mirelund [-h]", 0), 0u) << r.output;
    // The newlines on both sides make the message a whole line, so extra text around it fails the
    // test.
    EXPECT_NE(r.output.find(std::string("\nmirelund: error: ") + c.error + "\n"), std::string::npos)
        << r.output;
  }
}

TEST(ParseArgs, HelpGoesToStdoutWithStatusZero) {
  for (const char* flag : {"-h", "--help", "--he"}) {
    // Help wins over the unknown option after it, which would otherwise end with status 2.
    ParseResult r = parse({flag, "--nope"});
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_FALSE(r.to_stderr);
    // The runs of spaces are part of the check: they pin the column where the help texts start,
    // and the line break after an option too long to share its line.
    for (const char* text :
         {"Analyze Spanish comments for topics and sentiment",
          "--input INPUT         Excel file path", "Sheet name",
          "--gui                 Launch GUI mode", "--batch-size BATCH_SIZE",
          "[--group-col GROUP_COL]", "--group-col GROUP_COL\n                        Compare",
          "--parallel PARALLEL   requests to the model server at once, 1 to 64",
          "[--gui] [--version]\n", "--version             show program's version number and exit"})
      EXPECT_NE(r.output.find(text), std::string::npos) << text;
  }
}

TEST(ParseArgs, VersionIsOneLineOnStdoutWithStatusZero) {
  // The first element spells out its type so that the list's type can be deduced. The cases cover
  // a prefix, an unknown option after --version, and an invalid batch size after it.
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"},
                                        {"--v", "--nope"},
                                        {"--input", "a.xlsx", "--version", "--batch-size", "0"}}) {
    ParseResult r = parse(args);
    EXPECT_FALSE(r.options) << args[0];
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_FALSE(r.to_stderr);
    EXPECT_EQ(r.output, "mirelund " MIRELUND_VERSION "\n");
  }
}

TEST(Paths, ConsoleFormAndReportPaths) {
  // Steps of "." and doubled slashes go, but ".." stays. Only the last extension is dropped:
  // encuesta.2024.xlsx gives encuesta.2024_topic_analysis.xlsx. A leading dot or a final one
  // starts no extension, so "informe." keeps its dot.
  struct Case {
    const char* typed;
    const char* shown;
    const char* xlsx;
    const char* csv;
  } cases[] = {
      {"encuesta.xlsx", "encuesta.xlsx", "encuesta_topic_analysis.xlsx",
       "encuesta_topic_analysis.csv"},
      {"./datos//encuesta.2024.xlsx", "datos/encuesta.2024.xlsx",
       "datos/encuesta.2024_topic_analysis.xlsx", "datos/encuesta.2024_topic_analysis.csv"},
      {"/srv/./a/../b.xlsx", "/srv/a/../b.xlsx", "/srv/a/../b_topic_analysis.xlsx",
       "/srv/a/../b_topic_analysis.csv"},
      {".hidden", ".hidden", ".hidden_topic_analysis.xlsx", ".hidden_topic_analysis.csv"},
      {"datos/informe.", "datos/informe.", "datos/informe._topic_analysis.xlsx",
       "datos/informe._topic_analysis.csv"},
      {"datos/sin_extension/", "datos/sin_extension", "datos/sin_extension_topic_analysis.xlsx",
       "datos/sin_extension_topic_analysis.csv"},
  };
  // With backslashes for separators on Windows.
  for (const auto& c : cases) {
    std::string shown = normalize_path(c.typed);
    EXPECT_EQ(shown, shown_path(c.shown));
    EXPECT_EQ(report_paths(shown).xlsx, shown_path(c.xlsx));
    EXPECT_EQ(report_paths(shown).csv, shown_path(c.csv));
  }
}

// Typed with backslashes: separators on Windows (a drive, a network share),
// part of a name elsewhere.
TEST(Paths, BackslashesSeparateStepsOnWindowsOnly) {
  const bool windows = path_separators().find('\\') != std::string_view::npos;
  // Elsewhere than on Windows the typed text itself is the expected result. On Windows a doubled
  // backslash inside a path is merged, but the pair that opens a network share is kept.
  const struct {
    const char* typed;
    const char* on_windows;
  } cases[] = {
      {"datos\\.\\encuesta.xlsx", "datos\\encuesta.xlsx"},
      {"C:\\Encuestas 2024\\\\encuesta_niños_ñ.xlsx", "C:\\Encuestas 2024\\encuesta_niños_ñ.xlsx"},
      {"\\\\servidor\\calidad\\e.xlsx", "\\\\servidor\\calidad\\e.xlsx"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_path(c.typed), windows ? c.on_windows : c.typed) << c.typed;
  if (windows) {
    EXPECT_EQ(report_paths(normalize_path("datos\\encuesta.xlsx")).csv,
              "datos\\encuesta_topic_analysis.csv");
  }
}

// A sheet whose first cell is its own name, so a test sees which one was read.
testing::Sheet named_sheet(const std::string& name) { return {name, {{name}, {"x"}}}; }

// A whole number is a zero-based index, even when a sheet bears that name: "1" gives ÑU and " +03
// " gives 1.5. Other text is matched exactly first, then without regard to case.
TEST(LoadSingleSheet, ResolvesTheSheetValue) {
  testing::TempDir dir;
  const std::string path = dir.file("e.xlsx");
  // The writer, like Excel, refuses names that differ only in ASCII case;
  // accented capitals get through, which is enough to show the order.
  const std::vector<std::string> names{"2024", "ÑU", "ñu", "1.5"};
  std::vector<testing::Sheet> sheets;
  for (const std::string& name : names) sheets.push_back(named_sheet(name));
  testing::write_workbook(path, sheets);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    const char* chosen;
  } cases[] = {
      {"AbsentTakesTheFirst", std::nullopt, "2024"},
      {"ExactNameBeforeAnEarlierCaseInsensitiveOne", "ñu", "ñu"},
      {"CaseInsensitiveTakesTheFirstInWorkbookOrder", "Ñu", "ÑU"},
      {"DecimalIsAName", "1.5", "1.5"},
      {"WholeNumberIsAnIndex", "1", "ÑU"},
      {"IndexWithSignZerosAndSpaces", " +03 ", "1.5"},
  };
  for (const auto& c : cases) {
    const LoadedSheet loaded = load_single_sheet_excel(path, c.value);
    EXPECT_EQ(loaded.name, c.chosen) << c.name;
    // The first header repeats the sheet's name, which shows that the table read belongs to the
    // sheet reported.
    EXPECT_EQ(loaded.table.headers.at(0), c.chosen) << c.name;
    EXPECT_EQ(loaded.all_sheets, names) << c.name;
  }
  // A sheet named like a number cannot be reached by its name.
  try {
    // The first sheet is called 2024, but the value is read as index 2024 in a workbook of four
    // sheets.
    load_single_sheet_excel(path, "2024");
    // Reached only if the load throws nothing.
    ADD_FAILURE() << "the value 2024 was taken as a name";
  } catch (const StopError& e) {
    EXPECT_STREQ(e.what(),
                 "Sheet index 2024 out of range. Available sheets: ['2024', 'ÑU', 'ñu', '1.5']");
  }
}

TEST(LoadSingleSheet, AYearIsAnIndexWhenTheWorkbookHasThatManySheets) {
  testing::TempDir dir;
  const std::string path = dir.file("e.xlsx");
  std::vector<testing::Sheet> sheets{named_sheet("2024")};
  // Sheet "2024" holds index 0, so each S<i> sits at index i; the 2025 sheets make 2024 the last
  // valid index.
  for (int i = 1; i <= 2024; ++i) sheets.push_back(named_sheet("S" + std::to_string(i)));
  testing::write_workbook(path, sheets);
  EXPECT_EQ(load_single_sheet_excel(path, "2024").name, "S2024");
}

}  // namespace
}  // namespace mirelund
