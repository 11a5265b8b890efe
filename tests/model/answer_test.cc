/*
 * Exercises the path from a model's raw text to AnalysisEntry values. A table drives clean_answer
 * and compares its result byte for byte. The parse_answer tests run in a temporary folder because
 * a refused answer is saved there as failed_batch.json, and stdout_of captures what is printed
 * meanwhile. Together they tell apart usable answers, answers that merely hold no entries, and
 * failures, which print a warning, return an empty list and save the raw text.
 */
#include "analysis/model/answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/platform/platform.h"
#include "model_fixtures.h"

namespace mirelund {
namespace {

using ::testing::ElementsAre;
using testing::InTempFolder;
using testing::stdout_of;

struct CleanCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  const char* name;
  std::string raw;
  std::string cleaned;
};

class CleanAnswer : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanAnswer, Cleans) { EXPECT_EQ(clean_answer(GetParam().raw), GetParam().cleaned); }

// The opening fence goes only with a lower-case json or no word, and only if nothing but space
// follows up to a line feed; the space run is eaten up to its last line feed, so "```json  \n \n
// {}" keeps the two spaces before the braces. The closing fence needs a line feed of its own: in
// "```json\n```" the opening fence has already used it, and "```" is left. Commas are put in by a
// plain text match of "}", space with a line feed, and "{", which is why a string holding that
// sequence changes too.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanAnswer,
    ::testing::Values(
        CleanCase{"fence_with_json_word", "```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
        CleanCase{"fence_without_word", "```\n{}\n```", "{}"},
        CleanCase{"trimmed_first", " \n\t```json\n{}\n```\n\n ", "{}"},
        CleanCase{"space_after_last_line_feed_stays", "```json  \n \n  {}\n```", "  {}"},
        CleanCase{"unicode_space_in_fence_run", "```json\u00a0\u3000\n\u00a0{}\u2028\n```\u00a0",
                  "\u00a0{}\u2028"},
        CleanCase{"file_separator_is_space", "```\x1c\n\x1f{}\n```", "\x1f{}"},
        CleanCase{"crlf_fences", "```json\r\n{}\r\n```", "{}\r"},
        CleanCase{"capital_json_stays", "```JSON\n{}\n```", "```JSON\n{}"},
        CleanCase{"json_on_fence_line_stays", "```json {\"a\": 1}\n```", "```json {\"a\": 1}"},
        CleanCase{"word_glued_to_fence_stays", "```jsonx\n{}", "```jsonx\n{}"},
        CleanCase{"prose_before_fence_stays", "Aquí está:\n```json\n{}\n```",
                  "Aquí está:\n```json\n{}\n```"},
        CleanCase{"closing_fence_not_on_own_line_stays", "```json\n{}```", "{}```"},
        CleanCase{"only_fences", "```json\n```", "```"}, CleanCase{"bare_backquotes", "```", "```"},
        CleanCase{"no_fence_no_change", "{\"analisis\": []}", "{\"analisis\": []}"},
        CleanCase{"joined_objects", "[{\"id\": 1}\n  {\"id\": 2}\n{\"id\": 3}]",
                  "[{\"id\": 1},{\"id\": 2},{\"id\": 3}]"},
        CleanCase{"adjacent_matches_do_not_overlap", "[{}\n{}\n{}]", "[{},{},{}]"},
        CleanCase{"commas_present_unchanged", "[{\"id\": 1},\n  {\"id\": 2}]",
                  "[{\"id\": 1},\n  {\"id\": 2}]"},
        CleanCase{"same_line_objects_unchanged", "[{} {}]", "[{} {}]"},
        CleanCase{"unicode_run_needs_a_line_feed", "[{}\u00a0\u2028{}, {}\u00a0\n\u3000{}]",
                  "[{}\u00a0\u2028{}, {},{}]"},
        CleanCase{"inside_strings_too", "{\"a\": \"}\n{\"}", "{\"a\": \"},{\"}"},
        CleanCase{"two_top_level_objects", "{\"a\": 1}\n{\"b\": 2}", "{\"a\": 1},{\"b\": 2}"},
        CleanCase{"fenced_and_joined",
                  "```json\n{\"analisis\": [\n{\"id\": 1}\n{\"id\": 2}\n]}\n```",
                  "{\"analisis\": [\n{\"id\": 1},{\"id\": 2}\n]}"}),
    [](const auto& info) { return std::string(info.param.name); });

class ParseAnswer : public InTempFolder {};

// The input has both repairable faults at once, a fence and a missing comma between the objects.
// The ids keep their JSON type, whole number or text, and an empty "temas" list becomes empty
// text.
TEST_F(ParseAnswer, FencedAnswerWithoutCommasGivesEntries) {
  std::vector<AnalysisEntry> entries;
  const std::string out = stdout_of([&] {
    entries = parse_answer(
        "```json\n{\"analisis\": [\n"
        "  {\"id\": 1, \"temas\": [\"Trato\"], \"sentimiento\": \"POSITIVO\", \"puntuacion\": 8}\n"
        "  {\"id\": \"R-2\", \"temas\": [], \"sentimiento\": \"NEGATIVO\", \"puntuacion\": -3, "
        "\"extra\": NaN}\n]}\n```\n",
        std::cout);
  });
  EXPECT_EQ(out, "");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0],
            (AnalysisEntry{CellValue::whole(1), "Trato", "POSITIVO", CellValue::whole(8)}));
  // A further member, even NaN, is no obstacle.
  EXPECT_EQ(entries[1],
            (AnalysisEntry{CellValue::text("R-2"), "", "NEGATIVO", CellValue::whole(-3)}));
  EXPECT_FALSE(dump_exists());
}

// An object without "analisis" says so in a line; neither it nor an empty
// list is kept in failed_batch.json.
TEST_F(ParseAnswer, ObjectsWithoutEntriesYieldNothing) {
  // The old contents act as a marker: if one of these answers were saved, the last check would no
  // longer read "earlier".
  testing::write_file("failed_batch.json", "earlier");
  const std::string no_list =
      "⚠ The answer has no \"analisis\": no comment of this batch was analysed\n";
  for (auto [raw, line] : {std::pair<const char*, std::string>{"{}", no_list},
                           {"{\"analisis\": []}", ""},
                           {"{\"otra\": [1]}", no_list}}) {
    // Starts with one element, so an empty list afterwards proves that parse_answer's result was
    // assigned.
    std::vector<AnalysisEntry> entries{AnalysisEntry{}};
    EXPECT_EQ(stdout_of([&] { entries = parse_answer(raw, std::cout); }), line) << raw;
    EXPECT_TRUE(entries.empty()) << raw;
  }
  EXPECT_EQ(dump(), "earlier");
}

// The capital JSON keeps the opening fence in place, so parsing stops at its first backquote. That
// is char 0 although the raw text begins with a space: the position counts in the cleaned text,
// while preview and dump show the raw one.
TEST_F(ParseAnswer, SyntaxErrorIsReportedAndSavedUntrimmed) {
  const std::string raw = " ```JSON\n{\"analisis\": []}\n```\n";
  std::vector<AnalysisEntry> entries{AnalysisEntry{}};
  const std::string out = stdout_of([&] { entries = parse_answer(raw, std::cout); });
  EXPECT_EQ(out,
            "⚠ JSON parsing still failed after fix: expected a value: line 1 column 1 (char 0)\n"
            "Response preview:  ```JSON\n{\"analisis\": []}\n```\n\n");
  EXPECT_TRUE(entries.empty());
  // Each line feed as the system's line end (CR LF on Windows).
  EXPECT_EQ(dump(), with_line_ends(raw));
  // The dump is the sole name in the folder, so writing it left no temporary file behind.
  EXPECT_THAT(folder_names(), ElementsAre("failed_batch.json"));
}

TEST_F(ParseAnswer, AnswerCutOffFailsAndPreviewHolds300Characters) {
  // This opening is 35 characters long and ends in the quote that is never closed, hence column 35
  // and char 34 in the message.
  std::string raw = "{\"analisis\": [{\"id\": 1, \"temas\": [\"";
  for (int i = 0; i < 400; ++i) raw += "é";
  const std::string out = stdout_of([&] { EXPECT_TRUE(parse_answer(raw, std::cout).empty()); });
  std::string preview = "{\"analisis\": [{\"id\": 1, \"temas\": [\"";
  // The opening is plain ASCII, so its byte count equals its character count, and 300 - 35 = 265
  // letters are added. Each "é" takes two bytes in UTF-8: a preview cut at 300 bytes would be
  // shorter and fail here.
  for (std::size_t i = preview.size(); i < 300; ++i) preview += "é";
  EXPECT_EQ(out,
            "⚠ JSON parsing still failed after fix: unterminated string starting at: line 1 "
            "column 35 (char 34)\n"
            "Response preview: " +
                preview + "\n");
  EXPECT_EQ(dump(), raw);
}

// An empty answer is a failure like other bad JSON, and its dump replaces the earlier one instead
// of leaving a stale text to mislead the reader.
TEST_F(ParseAnswer, EmptyAnswerLeavesAnEmptyDump) {
  testing::write_file("failed_batch.json", "earlier");
  EXPECT_EQ(stdout_of([] { parse_answer("", std::cout); }),
            "⚠ JSON parsing still failed after fix: expected a value: line 1 column 1 (char 0)\n"
            "Response preview: \n");
  EXPECT_TRUE(dump_exists());
  EXPECT_EQ(dump(), "");
}

// These texts are valid JSON, so they get the shape message without a preview, but they are saved
// like syntax errors. The dump is compared after each case because the next one overwrites it.
TEST_F(ParseAnswer, OtherShapesAreReportedAndSaved) {
  struct Case {
    std::string raw, line;
  } cases[] = {
      {"[{\"id\": 1}]", "⚠ Unexpected answer shape: the answer is an array, not an object\n"},
      {"\"hola\"", "⚠ Unexpected answer shape: the answer is a string, not an object\n"},
      {"{\"analisis\": {\"id\": 1}}",
       "⚠ Unexpected answer shape: \"analisis\" is an object, not an array\n"},
      {"{\"analisis\": null}", "⚠ Unexpected answer shape: \"analisis\" is null, not an array\n"},
  };
  for (const Case& c : cases) {
    std::vector<AnalysisEntry> entries{AnalysisEntry{}};
    EXPECT_EQ(stdout_of([&] { entries = parse_answer(c.raw, std::cout); }), c.line);
    EXPECT_TRUE(entries.empty()) << c.raw;
    EXPECT_EQ(dump(), c.raw);
  }
}

// Five of the eleven elements stay: ids may be whole numbers, real numbers, text or booleans.
// Non-objects and ids that are absent, null, an array or an object are dropped silently. The id 1
// appears twice in the result, as duplicates are not merged.
TEST_F(ParseAnswer, SkipsElementsWithoutAUsableId) {
  std::vector<AnalysisEntry> entries;
  EXPECT_EQ(stdout_of([&] {
              entries = parse_answer(
                  R"({"analisis": [1, "x", {"id": 1}, {"x": 2}, {"id": null}, {"id": [1]},)"
                  R"( {"id": {}}, {"id": "a"}, {"id": true}, {"id": 2.5}, {"id": 1}]})",
                  std::cout);
            }),
            "");
  std::vector<CellValue> kept;
  for (const auto& e : entries) kept.push_back(e.id);
  EXPECT_THAT(kept, ElementsAre(CellValue::whole(1), CellValue::text("a"), CellValue::boolean(true),
                                CellValue::real(2.5), CellValue::whole(1)));
  EXPECT_FALSE(dump_exists());
}

TEST_F(ParseAnswer, UnwritableDumpIsReportedAndTheBatchGoesOn) {
  // A folder in the way makes the rename fail even for root, unlike a
  // read-only folder.
  std::filesystem::create_directory("failed_batch.json");
  // Keeps the folder non-empty, so a plain remove could not clear it out of the way either.
  testing::write_file("failed_batch.json/keep", "x");
  std::vector<AnalysisEntry> entries{AnalysisEntry{}};
  const std::string out = stdout_of([&] { entries = parse_answer("no es JSON", std::cout); });
  EXPECT_EQ(out,
            "⚠ JSON parsing still failed after fix: expected a value: line 1 column 1 (char 0)\n"
            "Response preview: no es JSON\n"
            "⚠ Could not write failed_batch.json: Is a directory\n");
  EXPECT_TRUE(entries.empty());
  // After the failed rename, too, no temporary file may stay beside the folder.
  EXPECT_THAT(folder_names(), ElementsAre("failed_batch.json"));
}

}  // namespace
}  // namespace mirelund
