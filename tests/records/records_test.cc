/*
 * Builds small two-column tables in memory and follows them through the gathering of comments, the
 * parsing of model answers, the matching of answers to comments and the merge into one record per
 * row, then checks the figures, the console summary and the CSV text made from such records.
 * make_table fixes the two headers by which the other calls look up their columns. run_entries
 * plays the part of a run: it cuts the gathered comments into batches, parses one answer for each
 * and matches it before pooling the entries. That order matters, because merge_results receives a
 * single list without batch boundaries. The tests share helpers but no state.
 */
#include "analysis/records/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "analysis/model/answer.h"
#include "analysis/platform/platform.h"
#include "test_support.h"

namespace mirelund {
namespace {

using testing::TempDir;

// Each inner vector has to hold its cells in the order of the headers, identifier first and
// comment second; the rows are moved in without a check.
SheetTable make_table(std::vector<std::vector<CellValue>> rows) {
  SheetTable t;
  t.headers = {"Response ID", "Comments"};
  t.rows = std::move(rows);
  return t;
}

// The kind of a cell matters in the expectations below: a whole 2 has the text form "2" and a real
// 2.0 has "2.0", while a text "123" is not the same identifier as the number 123.
CellValue W(std::int64_t v) { return CellValue::whole(v); }
CellValue R(double v) { return CellValue::real(v); }
CellValue T(std::string v) { return CellValue::text(std::move(v)); }

// Ten rows go in and six comments come out. The missing cell, the blank text and, once trimmed,
// the texts None and NaN yield nothing. "nonesuch" stays, so a placeholder has to be the whole
// text and not just its beginning. Number and date cells are comments too, in their text form.
TEST(GatherComments, SkipsEmptyAndPlaceholderTextsAndTrims) {
  SheetTable t = make_table({
      {W(1), T("  Muy buena atención  ")},
      {W(2), CellValue::missing()},
      {W(3), T("   ")},
      {W(4), T("None")},
      {W(5), T(" NaN ")},
      {W(6), W(5)},
      {W(7), R(2.5)},
      {W(8), CellValue::date_time(make_date_time(2024, 3, 5))},
      {CellValue::missing(), T("sin id")},
      {W(9), T("nonesuch")},
  });
  auto items = gather_comments(t, "Response ID", "Comments");
  std::vector<std::string> texts;
  for (const auto& i : items) texts.push_back(i.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Muy buena atención", "5", "2.5",
                                             "2024-03-05 00:00:00", "sin id", "nonesuch"}));
  // The identifier comes through as the typed cell, not as its text, so that matching can tell a
  // number from a text.
  EXPECT_EQ(items[0].id, W(1));
  // The ninth row is the fifth item, because rows 2 to 5 yielded none. A missing identifier does
  // not drop a comment.
  EXPECT_TRUE(items[4].id.is_missing());
}

// Where gather_comments leaves rows out, group_values has to return one value per row, so that the
// values line up with the records by index. A missing or blank cell therefore gives an empty
// string, and "nan" is kept as an ordinary value.
TEST(GroupValues, TrimmedTextFormsOnePerRowAndEmptyForNoValue) {
  SheetTable t = make_table({
      {W(1), T(" Urgencias\n")},
      {W(2), CellValue::missing()},
      {W(3), T("   ")},
      {W(4), R(2.0)},
      {W(5), T("nan")},
  });
  EXPECT_EQ(group_values(t, "Comments"),
            (std::vector<std::string>{"Urgencias", "", "", "2.0", "nan"}));
  EXPECT_EQ(group_values(t, "Response ID"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // A column that the table lacks is an error, not a list of empty values.
  EXPECT_THROW(group_values(t, "Servicio"), std::runtime_error);
}

// The entries the model's answer `analisis` (the text of a JSON array) yields.
std::vector<AnalysisEntry> entries_of(const std::string& analisis) {
  std::ostringstream out;
  // The array is spliced in unescaped, so a literal such as NaN or 123.0 reaches the parser just
  // as written. The parser reports to `out`, and the check that it stays empty catches a malformed
  // literal here rather than as a puzzling merge result.
  auto entries = parse_answer(R"({"analisis": )" + analisis + "}", out);
  EXPECT_EQ(out.str(), "") << analisis;
  return entries;
}

// The entries of a run whose batches of `batch_size` got the answers
// `analisis`, one per batch, each matched to its batch's comments as the
// run matches them; `answered` gets each batch's count of comments answered.
std::vector<AnalysisEntry> run_entries(const SheetTable& t, std::size_t batch_size,
                                       const std::vector<std::string>& analisis,
                                       std::vector<std::size_t>* answered = nullptr) {
  // Batches are cut from the gathered comments and not from the table rows, so a row without a
  // comment takes up no place in a batch.
  const auto items = gather_comments(t, "Response ID", "Comments");
  std::vector<AnalysisEntry> all;
  for (std::size_t b = 0; b < analisis.size(); ++b) {
    // Both ends are held to the number of items. With 3 items and a batch size of 2, the second
    // batch runs from 2 to 3; an answer beyond the last comment gets an empty batch instead of
    // iterators past the end.
    const std::size_t first = std::min(b * batch_size, items.size());
    const std::vector<CommentItem> batch(
        items.begin() + static_cast<std::ptrdiff_t>(first),
        items.begin() + static_cast<std::ptrdiff_t>(std::min(first + batch_size, items.size())));
    auto entries = entries_of(analisis[b]);
    // Two batches may both hold a comment with identifier 7. Only here, with one batch and its own
    // answer at hand, can the entries for them be told apart.
    const std::size_t n = match_answers(batch, entries);
    if (answered) answered->push_back(n);
    all.insert(all.end(), entries.begin(), entries.end());
  }
  return all;
}

// This is the strict comparison, in which the JSON type counts: a quoted "123" does not match the
// number 123, and true does not match 1. The looser match by the text the prompt showed comes from
// match_answers and is covered further down.
TEST(IdMatches, EqualityBetweenCellsAndAnswerIds) {
  // Whole numbers have to be compared exactly. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold; converted to one it becomes 9007199254740992 and would equal the answer's real number.
  struct Case {
    CellValue cell;
    std::string id;  // as the answer writes it
    bool match;
  } cases[] = {
      {W(123), "123", true},
      {W(123), "123.0", true},
      {R(123.0), "123", true},
      {R(2.5), "2.5", true},
      {W(123), R"("123")", false},
      {T("123"), "123", false},
      {T("A-7"), R"("A-7")", true},
      {T("A-7"), R"("a-7")", false},
      {T("A-7"), R"(" A-7")", false},
      {CellValue::missing(), "null", false},
      {CellValue::missing(), R"("nan")", false},
      {CellValue::boolean(true), "true", true},
      {CellValue::boolean(true), "1", false},
      {W(1), "true", false},
      {CellValue::date_time(make_date_time(2024, 3, 5, 14, 30)), R"("2024-03-05 14:30:00")", true},
      {CellValue::big_whole("123456789012345678901234567890"), "123456789012345678901234567890",
       false},
      {CellValue::big_whole("18446744073709551615"), "18446744073709551615", true},
      {W(std::numeric_limits<std::int64_t>::max()), "9223372036854775807", true},
      {W(9007199254740993), "9007199254740992.0", false},
      {R(std::nan("")), "NaN", false},
      {W(7), "[7]", false},
  };
  for (const auto& c : cases) {
    const auto entries = entries_of(R"([{"id": )" + c.id + "}]");
    // An entry the parser did not keep counts as no match, and the test for an empty list has to
    // come before entries[0] is read.
    EXPECT_EQ(!entries.empty() && id_matches(c.cell, entries[0].id), c.match)
        << text_form(c.cell) << " vs " << c.id;
  }
}

// Identifier 7 is answered twice, as 7 and as 7.0, but only one comment was sent for it, so the
// later entry replaces the earlier. The entry for 99 fits no row and leaves no record.
TEST(MergeResults, OneRecordPerRowWithLastEntryWinning) {
  SheetTable t = make_table({
      {W(7), T("  bien  ")},
      {W(7), CellValue::missing()},  // never sent, still gets the answer for 7
      {W(8), T("mal")},
      {W(123), T("x")},
      {CellValue::missing(), T("y")},
      {R(9.0), T("z")},
  });
  const std::string analisis = R"([
      {"id": 7, "temas": ["A"], "sentimiento": "NEGATIVO", "puntuacion": -5},
      {"id": "123", "temas": ["B"], "sentimiento": "POSITIVO", "puntuacion": 5},
      {"id": 8},
      {"id": 7.0, "temas": ["Personal", "Comida", "Limpieza"],
       "sentimiento": "positivo", "puntuacion": 15},
      {"id": 9, "temas": [], "sentimiento": "NEUTRAL", "puntuacion": 0.5},
      {"id": 99, "sentimiento": "POSITIVO"}])";
  auto records = merge_results(t, "Response ID", "Comments", run_entries(t, 10, {analisis}));
  ASSERT_EQ(records.size(), 6u);
  // The record keeps the cell's text with its spaces, although the comment that was sent had been
  // trimmed.
  EXPECT_EQ(records[0].comment, "  bien  ");
  EXPECT_EQ(records[0].topics, "Personal; Comida; Limpieza");
  EXPECT_EQ(records[0].sentiment, "positivo");
  // A score outside -10 to +10 is kept as the model gave it; compute_statistics is what leaves it
  // out of the average.
  EXPECT_EQ(records[0].sentiment_score, W(15));
  // A missing comment cell is no comment, not the text "nan".
  EXPECT_EQ(records[1].comment, "");
  EXPECT_EQ(records[1].sentiment, "positivo");
  // The entry for 8 holds nothing but its identifier. An answered row then gets no topics, NEUTRAL
  // and 0, which differs from the NO_RESPONSE of a row without an entry.
  EXPECT_EQ(records[2].topics, "");
  EXPECT_EQ(records[2].sentiment, "NEUTRAL");
  EXPECT_EQ(records[2].sentiment_score, W(0));
  // "123" is text and the cell a number, but the prompt showed "[ID: 123]".
  EXPECT_EQ(records[3].sentiment, "POSITIVO");
  EXPECT_EQ(records[4].sentiment, "NO_RESPONSE");
  EXPECT_TRUE(records[4].response_id.is_missing());
  EXPECT_EQ(records[5].sentiment_score, R(0.5));
  // The answer wrote 9, but the record keeps the identifier of the cell, a real 9.0.
  EXPECT_EQ(records[5].response_id, R(9.0));
}

// Each answer lands on the row of the comment it was sent for, whether the
// model writes the identifier as the cell held it or as the prompt showed it.
TEST(MergeResults, AnswersMatchTheCommentsSentWithThem) {
  const CellValue none = CellValue::missing();
  // The cases fix an order of preference. An entry of equal type and value is taken first, then
  // one whose text equals what the prompt showed; equal identifiers are served in the order sent.
  // An entry left over replaces the last one given out: for rows 7, 7, 8 and three entries for 7,
  // the second row ends with the third entry, and the count of comments answered stays 2.
  struct Case {
    const char* what;
    std::vector<std::vector<CellValue>> rows;
    std::size_t batch_size;
    std::vector<std::string> answers;  // one "analisis" array per batch
    // One label per table row, where NO_RESPONSE stands for a row that no entry reached.
    std::vector<std::string> sentiments;
    std::vector<std::size_t> answered;  // per batch
  } cases[] = {
      {"string ids for number cells",
       {{W(1), T("a")}, {W(2), T("b")}, {R(3.5), T("c")}},
       10,
       {R"([{"id": "1", "sentimiento": "POSITIVO"}, {"id": "2", "sentimiento": "NEGATIVO"},
            {"id": "3.5", "sentimiento": "NEUTRAL"}])"},
       {"POSITIVO", "NEGATIVO", "NEUTRAL"},
       {3}},
      {"number ids for text cells",
       {{T("1"), T("a")}, {T("7.0"), T("b")}, {T("0012"), T("c")}},
       10,
       {R"([{"id": 1, "sentimiento": "POSITIVO"}, {"id": 7.0, "sentimiento": "NEGATIVO"},
            {"id": 12, "sentimiento": "NEUTRAL"}])"},
       {"POSITIVO", "NO_RESPONSE", "NO_RESPONSE"},
       {1}},
      {"unique typed ids exactly as before",
       {{W(1), T("a")}, {T("R-2"), T("b")}, {R(3.0), T("c")}},
       10,
       {R"([{"id": "R-2", "sentimiento": "NEGATIVO"}, {"id": 3, "sentimiento": "NEUTRAL"},
            {"id": 1, "sentimiento": "POSITIVO"}])"},
       {"POSITIVO", "NEGATIVO", "NEUTRAL"},
       {3}},
      {"a typed match comes before one by text",
       {{W(1), T("a")}, {T("1"), T("b")}},
       10,
       {R"([{"id": "1", "sentimiento": "POSITIVO"}, {"id": 1, "sentimiento": "NEGATIVO"}])"},
       {"NEGATIVO", "POSITIVO"},
       {2}},
      {"duplicate ids in one batch, in the order sent",
       {{W(7), T("Excelente atención")}, {W(7), T("Horrible, la espera")}},
       10,
       {R"([{"id": 7, "sentimiento": "POSITIVO"}, {"id": "7", "sentimiento": "NEGATIVO"}])"},
       {"POSITIVO", "NEGATIVO"},
       {2}},
      {"an extra entry replaces the last",
       {{W(7), T("a")}, {W(7), T("b")}, {W(8), T("c")}},
       10,
       {R"([{"id": 7, "sentimiento": "POSITIVO"}, {"id": 7, "sentimiento": "NEGATIVO"},
            {"id": 7, "sentimiento": "NEUTRAL"}])"},
       {"POSITIVO", "NEUTRAL", "NO_RESPONSE"},
       {2}},
      {"duplicate ids across batches",
       {{W(7), T("Excelente")}, {W(7), T("Horrible")}},
       1,
       {R"([{"id": 7, "sentimiento": "POSITIVO"}])", R"([{"id": 7, "sentimiento": "NEGATIVO"}])"},
       {"POSITIVO", "NEGATIVO"},
       {1, 1}},
      {"a failed batch takes nothing from another batch's answer for its id",
       {{W(7), T("Excelente")}, {W(7), T("Horrible")}},
       1,
       {R"([{"id": 7, "sentimiento": "POSITIVO"}])", "[]"},
       {"POSITIVO", "NO_RESPONSE"},
       {1, 0}},
      {"missing ids, by the text the prompt showed",
       {{none, T("a")}, {none, T("b")}, {W(3), T("c")}},
       10,
       {R"([{"id": "nan", "sentimiento": "POSITIVO"}, {"id": "nan", "sentimiento": "NEGATIVO"},
            {"id": 3, "sentimiento": "NEUTRAL"}])"},
       {"POSITIVO", "NEGATIVO", "NEUTRAL"},
       {3}},
      {"ids of no comment of the batch",
       {{W(1), T("a")}, {W(2), T("b")}},
       1,
       {R"([{"id": 2, "sentimiento": "POSITIVO"}])", R"([{"id": 9, "sentimiento": "POSITIVO"}])"},
       {"NO_RESPONSE", "NO_RESPONSE"},
       {0, 0}},
      {"a row never sent keeps the last entry with an equal id",
       {{W(7), T("a")}, {W(7), none}, {W(5), none}},
       10,
       {R"([{"id": 7, "sentimiento": "POSITIVO"}, {"id": "5", "sentimiento": "NEGATIVO"}])"},
       {"POSITIVO", "POSITIVO", "NO_RESPONSE"},
       {1}},
  };
  for (const auto& c : cases) {
    const SheetTable t = make_table(c.rows);
    std::vector<std::size_t> answered;
    const auto records = merge_results(t, "Response ID", "Comments",
                                       run_entries(t, c.batch_size, c.answers, &answered));
    // The labels serve as markers that show which entry reached which row, so no other member is
    // compared.
    std::vector<std::string> sentiments;
    for (const auto& r : records) sentiments.push_back(r.sentiment);
    EXPECT_EQ(sentiments, c.sentiments) << c.what;
    EXPECT_EQ(answered, c.answered) << c.what;
  }
}

// Members of an unexpected kind are read leniently. A lone text counts as one topic; in an array,
// texts and numbers are kept and the rest is skipped. A score written as text is used if it is a
// finite number, so "7" gives a whole 7, and anything else gives 0. A sentiment that is no text
// gives NEUTRAL.
TEST(MergeResults, MembersOfOtherKinds) {
  struct Case {
    // JSON text that is spliced in after the id, so it is written without the braces of its
    // object.
    const char* members;
    const char* topics;
    const char* sentiment;
    CellValue score;
  } cases[] = {
      {R"("temas": "Comida")", "Comida", "NEUTRAL", W(0)},
      {R"("temas": ["A", 3, 2.5, null, {"x": 1}, ["y"], true, "B"])", "A; 3; 2.5; B", "NEUTRAL",
       W(0)},
      {R"("temas": {"a": "b"}, "sentimiento": null)", "", "NEUTRAL", W(0)},
      {R"("temas": null, "sentimiento": 5)", "", "NEUTRAL", W(0)},
      {R"("puntuacion": "7")", "", "NEUTRAL", W(7)},
      {R"("puntuacion": " -2.5 ")", "", "NEUTRAL", R(-2.5)},
      {R"("puntuacion": "alto")", "", "NEUTRAL", W(0)},
      {R"("puntuacion": null)", "", "NEUTRAL", W(0)},
      {R"("puntuacion": {"v": 1})", "", "NEUTRAL", W(0)},
      {R"("puntuacion": 5.0)", "", "NEUTRAL", R(5.0)},
      {R"("puntuacion": 5)", "", "NEUTRAL", W(5)},
      {R"("puntuacion": "inf")", "", "NEUTRAL", W(0)},
      // NaN and infinite scores written as literals count as absent too.
      {R"("puntuacion": NaN)", "", "NEUTRAL", W(0)},
      {R"("puntuacion": Infinity)", "", "NEUTRAL", W(0)},
      {R"("puntuacion": -Infinity)", "", "NEUTRAL", W(0)},
  };
  SheetTable t = make_table({{W(1), T("c")}});
  for (const auto& c : cases) {
    auto entries = run_entries(t, 1, {std::string(R"([{"id": 1, )") + c.members + "}]"});
    auto records = merge_results(t, "Response ID", "Comments", entries);
    EXPECT_EQ(records[0].topics, c.topics) << c.members;
    EXPECT_EQ(records[0].sentiment, c.sentiment) << c.members;
    EXPECT_EQ(records[0].sentiment_score, c.score) << c.members;
  }
}

std::string capture_summary(const std::vector<ResultRecord>& records) {
  return testing::stdout_of([&] { print_run_summary(records, std::cout); });
}

// The identifier is the same everywhere, and comment and topics stay empty, since the tests of the
// figures vary only label and score.
ResultRecord rec(const char* sentiment, CellValue score) {
  ResultRecord r;
  r.response_id = W(1);
  r.sentiment = sentiment;
  r.sentiment_score = score;
  return r;
}

// The answered scores add up to 8 - 3.5 + 0 + 5 = 9.5 over four records. Counting the NO_RESPONSE
// record as well would give 9.5 / 5.
TEST(Statistics, CountsOnlyAnsweredRecords) {
  std::vector<ResultRecord> records = {rec("POSITIVO", W(8)), rec("NEGATIVO", R(-3.5)),
                                       rec("NEUTRAL", W(0)), rec("positivo", W(5)),
                                       rec("NO_RESPONSE", W(0))};
  RunStatistics s = compute_statistics(records);
  EXPECT_EQ(s.total_responses, 4u);
  EXPECT_DOUBLE_EQ(s.avg_score, 9.5 / 4);
  EXPECT_EQ(s.positive, 2u);  // "positivo" counts as POSITIVO
  EXPECT_EQ(s.neutral, 1u);
  EXPECT_EQ(s.negative, 1u);
  // Without an answered record the average is NaN and not 0, which would look like a real, neutral
  // score.
  EXPECT_TRUE(std::isnan(compute_statistics({rec("NO_RESPONSE", W(0))}).avg_score));
}

// "MUY BIEN" counts towards the total but in none of the three classes, so these add up to 5 of 6.
// The scores 1.7e308 and -15 are left out, and the average is (8 - 4 + 0 + 2) / 4 = 1.5.
TEST(Statistics, LabelsInAnyCaseAndScoresOutsideTheScale) {
  const std::vector<ResultRecord> records = {rec("Positivo ", W(8)),      rec(" negativo", W(-4)),
                                             rec("neutral", W(0)),        rec("MUY BIEN", W(2)),
                                             rec("POSITIVO", R(1.7e308)), rec("NEGATIVO", W(-15))};
  const RunStatistics s = compute_statistics(records);
  EXPECT_EQ(s.total_responses, 6u);
  EXPECT_EQ(s.positive, 2u);
  EXPECT_EQ(s.neutral, 1u);
  EXPECT_EQ(s.negative, 2u);
  EXPECT_EQ(s.scores_out_of_range, 2u);
  EXPECT_DOUBLE_EQ(s.avg_score, 6.0 / 4);
  const std::string summary = capture_summary(records);
  EXPECT_NE(summary.find("Puntuación promedio: 1.50 / 10\n"), std::string::npos) << summary;
  // The warning about scores outside the scale comes last, after the counts.
  EXPECT_TRUE(summary.ends_with(
      "  Negativos: 2\n⚠ 2 scores lie outside -10 to +10 and are left out of the average\n"))
      << summary;
  // Only scores outside the scale: no average.
  EXPECT_EQ(average_score_text(compute_statistics({rec("POSITIVO", W(11))})), "N/A");
}

// -2.125 and 0.375 are exact in binary and thus true ties, which go to the even digit: -2.12 and
// 0.38. 23.0 / 80 * 100 comes out just below 28.75 and gives 28.7, while the literal 28.75 is a
// tie and gives 28.8.
TEST(FixedDecimals, RoundsTheExactBinaryValueHalfToEven) {
  struct Case {
    double v;
    int decimals;
    const char* out;
  } cases[] = {
      {7.5, 2, "7.50"}, {-2.125, 2, "-2.12"}, {0.125, 2, "0.12"}, {0.375, 2, "0.38"},
      {3.0, 2, "3.00"}, {-2.5, 2, "-2.50"},   {28.75, 1, "28.8"}, {23.0 / 80 * 100, 1, "28.7"},
      {6.25, 1, "6.2"}, {18.75, 1, "18.8"},   {0.0, 1, "0.0"}};
  for (const auto& c : cases) EXPECT_EQ(fixed_decimals(c.v, c.decimals), c.out) << c.v;
}

// The average is (2 - 6.25) / 2 = -2.125, shown as -2.12. The blank lines count among the eleven,
// and no warning follows because both scores lie within the scale.
TEST(PrintRunSummary, ElevenLines) {
  std::string rule(60, '=');
  EXPECT_EQ(
      capture_summary({rec("POSITIVO", W(2)), rec("NEGATIVO", R(-6.25)), rec("NO_RESPONSE", W(0))}),
      "\n" + rule + "\nRESUMEN DEL ANÁLISIS\n" + rule +
          "\nTotal de comentarios analizados: 2\nPuntuación promedio: -2.12 / 10\n\n"
          "Distribución de sentimientos:\n  Positivos: 1\n  Neutrales: 0\n  Negativos: 1\n");
  // N/A takes the place of the number alone; the " / 10" after it stays.
  EXPECT_NE(capture_summary({rec("NO_RESPONSE", W(0))}).find("Puntuación promedio: N/A / 10\n"),
            std::string::npos);
}

TEST(Csv, BomHeaderMinimalQuotingAndTextForms) {
  std::vector<ResultRecord> records(4);
  records[0] = {W(1), "Hola, \"mundo\"\ny más", "Personal; Comida", "POSITIVO", W(5)};
  records[1] = {CellValue::missing(), "=1+1", "", "NO_RESPONSE", W(0)};
  records[2] = {CellValue::date_time(make_date_time(2024, 3, 5, 14, 30, 15, 250000)), "a\rb", "",
                "NEUTRAL", R(5.0)};
  records[3] = {R(2.0), "", "", "NEGATIVO", R(-5.5)};
  // Each line ends with the system's line end (CR LF on Windows); a line
  // break inside a field stays as it is.
  const std::string end(line_end());
  // The text starts with the UTF-8 byte order mark. A field is quoted only if it holds a comma, a
  // quote or a line break, for which a lone CR is enough, and quotes inside it are doubled. The
  // semicolon between topics needs no quoting. A missing identifier is an empty field, and real
  // numbers keep their ".0".
  EXPECT_EQ(csv_text(records),
            "\xEF\xBB\xBFresponse_id,comment,topics,sentiment,sentiment_score" + end +
                "1,\"Hola, \"\"mundo\"\"\ny más\",Personal; Comida,POSITIVO,5" + end +
                ",=1+1,,NO_RESPONSE,0" + end + "2024-03-05 14:30:15.250000,\"a\rb\",,NEUTRAL,5.0" +
                end + "2.0,,,NEGATIVO,-5.5" + end);
}

}  // namespace
}  // namespace mirelund
