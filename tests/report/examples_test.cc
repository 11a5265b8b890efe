// The sheet "Temas y ejemplos", the detail sheet's layout and kept columns,
// the note on comments cut for the model, and the two report files
// replaced together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "analysis/model/prompt.h"
#include "analysis/platform/platform.h"
#include "report/report.h"
#include "report/xlsx_writing.h"
#include "system.h"
#include "test_support.h"
#include "xlsx_package.h"

namespace mirelund::examples_tests {
namespace {

using ::testing::ElementsAre;
using testing::Sheet;
using testing::TempDir;
using testing::XlsxPackage;

// Builds one survey answer with its own identifier, so a quote or a sheet row can be traced back
// to the record it came from. The topics go in as raw text, several of them joined by "; ".
ResultRecord said(std::int64_t id, std::string topics, std::string sentiment, double score,
                  std::string comment) {
  ResultRecord r;
  r.response_id = CellValue::whole(id);
  r.comment = std::move(comment);
  r.topics = std::move(topics);
  r.sentiment = std::move(sentiment);
  // A score without a fraction is stored as a whole number, so -8 becomes whole(-8) and 7.5 would
  // become real(7.5). The cast needs a score that fits 64 bits, which the small scores passed here
  // do.
  r.sentiment_score = std::floor(score) == score
                          ? CellValue::whole(static_cast<std::int64_t>(score))
                          : CellValue::real(score);
  return r;
}

const std::string kLong = std::string(350, 'a');

// A topic praised and blamed, one praised once and blamed once, one blamed
// twice; a score outside the scale counts as a mention but is neither
// averaged nor quoted, and a record without a comment is not quoted.
std::vector<ResultRecord> survey() {
  // Traced by label: Tiempo de espera gets records 1, 2, 3 ("Espera" maps to it) and 7;
  // Personal/Enfermería gets 1 and 4; Comida gets 5 and 6. Record 8 has no topic and adds to none
  // of them. Changing a score here moves the means and the order the tests below expect.
  return {said(1, "Tiempo de espera; Personal", "NEGATIVO", -8, "Esperé cinco horas"),
          said(2, "Tiempo de espera", "POSITIVO", 6, "Rápido esta vez"),
          said(3, "Espera", "NEUTRAL", -1, "  Normal  "),
          said(4, "Personal", "POSITIVO", 9, kLong),
          said(5, "Comida", "NEGATIVO", -3, ""),
          said(6, "Comida", "NEGATIVO", -4, "Fría"),
          said(7, "Tiempo de espera", "POSITIVO", 20, "Fuera de escala"),
          said(8, "", "NO_RESPONSE", 0, "sin respuesta")};
}

// Joins the quotes into one string, so a single comparison checks their kind, source, score, text,
// order and number. The text is cut at 20 bytes, not characters, so expected texts must stay that
// short or end on a character boundary.
std::string quotes_of(const TopicExamples& t) {
  std::string out;
  for (const TopicQuote& q : t.quotes)
    out += q.kind + " " + text_form(q.id) + " " + fixed_decimals(q.score, 0) + " [" +
           q.text.substr(0, 20) + "]; ";
  return out;
}

TEST(TopicExamples, CountsBySentimentAndQuotesTheMostNegativeMostPositiveAndClosestToTheMean) {
  // Comida leads with two negative mentions. The other two have one each, and four mentions put
  // Tiempo de espera ahead of Personal/Enfermería with two.
  const std::vector<TopicExamples> topics = topic_examples(survey());
  ASSERT_EQ(topics.size(), 3u);
  // The most negative mentions first, then the most mentions.
  EXPECT_EQ(topics[0].label, "Comida");
  EXPECT_EQ(topics[1].label, "Tiempo de espera");
  EXPECT_EQ(topics[2].label, "Personal/Enfermería");

  const TopicExamples& wait = topics[1];
  EXPECT_EQ(wait.mentions, 4u);
  EXPECT_EQ(wait.positive, 2u);
  EXPECT_EQ(wait.neutral, 1u);
  EXPECT_EQ(wait.negative, 1u);
  // (-8 + 6 - 1) / 3 = -1. The 20 of record 7 is off the scale, so it stays out of both the sum
  // and the divisor although it is one of the four mentions.
  EXPECT_DOUBLE_EQ(wait.mean, -1);
  // Record 3 scores exactly the mean and is quoted for that, with the blanks around "Normal"
  // trimmed. Record 7 would be the most positive with its 20, but record 2 is quoted instead.
  EXPECT_EQ(quotes_of(wait),
            "Más negativo 1 -8 [Esperé cinco horas]; Más positivo 2 6 [Rápido esta vez]; "
            "Más cercano a la media 3 -1 [Normal]; ");

  const TopicExamples& staff = topics[2];
  EXPECT_EQ(staff.mentions, 2u);
  // Two records fill the negative and the positive quote, and none is left for the one closest to
  // the mean. The second quote is record 4, whose 350 characters are cut to 300 plus an ellipsis.
  ASSERT_EQ(staff.quotes.size(), 2u);
  EXPECT_EQ(staff.quotes[1].text, std::string(300, 'a') + "…");

  const TopicExamples& food = topics[0];
  EXPECT_EQ(food.negative, 2u);
  EXPECT_DOUBLE_EQ(food.mean, -3.5);
  // Record 5 has no comment, so its -3 counts in the mean, (-3 - 4) / 2 = -3.5, but cannot be
  // quoted. Record 6 is the one quotable record, and it is not repeated under the other two kinds.
  EXPECT_EQ(quotes_of(food), "Más negativo 6 -4 [Fría]; ");
}

// The folder must stay the first member: members are initialised in the order they are declared,
// and both paths are built from it.
struct Written {
  TempDir dir;
  std::string xlsx = dir.file("r.xlsx");
  std::string csv = dir.file("r.csv");
  std::string console;
};

// Runs the whole report into a fresh folder and keeps what it printed. The result is held by
// pointer, so the folder and the paths made from it stay together in one object while the caller
// reads the files.
std::unique_ptr<Written> write(const std::vector<ResultRecord>& records,
                               const ReportExtras& extras) {
  auto w = std::make_unique<Written>();
  std::ostringstream out;
  write_report(records, w->xlsx, w->csv, out, FileAccess::kUsual, extras);
  w->console = out.str();
  return w;
}

// A cell that the sheet does not hold reads as "<empty>", which keeps it apart from a cell that
// holds an empty text.
std::string shown(const Sheet& sheet, const std::string& ref) {
  auto it = sheet.cells.find(ref);
  return it == sheet.cells.end() ? "<empty>" : it->second.text;
}

TEST(TopicExamplesSheet, LastSheetWithTheTableAChartInTheThreeColoursAndThePatientsWords) {
  ReportExtras extras;
  extras.examples = true;
  const auto w = write(survey(), extras);
  EXPECT_THAT(w->console, ::testing::EndsWith("  - 1 negative topics\n"
                                              "✓ Topic examples sheet created: 3 topics\n"));
  XlsxPackage package(w->xlsx);
  EXPECT_THAT(testing::sheet_names(package), ElementsAre("Summary", "Resultados Detallados",
                                                         "Análisis de Temas", "Temas y ejemplos"));
  const Sheet s = testing::read_sheet_part(package, "Temas y ejemplos");
  EXPECT_EQ(shown(s, "A1"), "Temas y ejemplos");
  EXPECT_EQ(shown(s, "A4"), "Tema");
  EXPECT_EQ(shown(s, "I4"), "Puntuación promedio");
  // Tiempo de espera: 4 mentions, 2 positive (50 %), 1 neutral, 1 negative.
  EXPECT_EQ(shown(s, "A6"), "Tiempo de espera");
  // The header is in row 4 and the first topic, Comida, in row 5, so row 6 is the second topic.
  // After the mentions, each sentiment has its count followed by its share as a fraction, and the
  // mean comes last.
  const char* row6[] = {"B6", "C6", "D6", "E6", "F6", "G6", "H6", "I6"};
  std::vector<std::string> values;
  for (const char* ref : row6) values.push_back(shown(s, ref));
  EXPECT_THAT(values, ElementsAre("4", "2", "0.5", "1", "0.25", "1", "0.25", "-1"));

  ASSERT_EQ(s.charts.size(), 1u);
  const auto& chart = *s.charts[0].xml;
  EXPECT_EQ(chart.find("c:grouping")->attr("val"), "stacked");
  std::vector<std::string> colours;
  for (const testing::XmlElement* series : chart.all("c:ser"))
    colours.push_back(series->find("c:spPr")->find("a:srgbClr")->attr("val"));
  EXPECT_THAT(colours, ElementsAre("1B7837", "BDBDBD", "D6604D"));
  EXPECT_EQ(chart.find("c:valAx")->find("c:min")->attr("val"), "0");
  // The chart draws the most mentioned topics first.
  const std::string categories = chart.find("c:cat")->text_of("c:f");
  // Cuts the first row number out of the category range, the digits between "$A$" and the colon.
  // The table begins with Comida, so a chart that simply followed the table's order would fail the
  // check below.
  const std::string first = categories.substr(categories.find("$A$") + 3);
  EXPECT_EQ(shown(s, "A" + first.substr(0, first.find(':'))), "Tiempo de espera");

  // The patients' words, with their identifiers.
  bool found = false;
  // The row of the quotes is not fixed by this test, so the cell is looked up by its text.
  // Dropping one character of the reference to get the row works because the quotes stand in a
  // column with a single letter.
  for (const auto& [ref, cell] : s.cells)
    if (cell.text == "Más cercano a la media: «Normal»") {
      found = true;
      const std::string row = ref.substr(1);
      EXPECT_EQ(shown(s, "B" + row), "-1");
      EXPECT_EQ(shown(s, "C" + row), "3");
    }
  EXPECT_TRUE(found);
}

// A model that names a new topic for every comment: the sheet lists the
// first thousand topics and quotes the first hundred, and stays within a
// sheet's rows.
TEST(TopicExamplesSheet, ATopicForEveryCommentStaysWithinTheSheet) {
  // Each record brings a label of its own with one negative mention, so all 1200 tie and keep the
  // order they were seen in. Topic 0 is in row 5, which puts topic 999 in row 1004 and the note
  // right below it.
  std::vector<ResultRecord> records;
  for (int i = 0; i < 1200; ++i)
    records.push_back(said(i, "Tema " + std::to_string(i), "NEGATIVO", -5, "c"));
  ReportExtras extras;
  extras.examples = true;
  const auto w = write(records, extras);
  XlsxPackage package(w->xlsx);
  const Sheet s = testing::read_sheet_part(package, "Temas y ejemplos");
  EXPECT_EQ(shown(s, "A1004"), "Tema 999");
  EXPECT_EQ(shown(s, "A1005"),
            "Se muestran 1000 de los 1200 temas: los de más menciones negativas.");
  // A topic with a single record can give just one quote, the most negative, so the number of
  // these cells equals the number of topics quoted.
  std::size_t quoted = 0;
  for (const auto& [ref, cell] : s.cells)
    if (cell.text.rfind("Más negativo: ", 0) == 0) ++quoted;
  EXPECT_EQ(quoted, 100u);
}

TEST(DetailSheet, KeptColumnsFollowTheFiveFieldsWithAFilterAFrozenHeaderAndAWrappedComment) {
  // The comma in the first comment makes the CSV quote that field. The second record has no
  // comment and no topics, to show how empty values are written.
  std::vector<ResultRecord> records{said(1, "Comida", "NEGATIVO", -4, "Fría, y tarde"),
                                    said(2, "", "NO_RESPONSE", 0, ""),
                                    said(3, "Personal", "POSITIVO", 7, "Muy bien")};
  ReportExtras extras;
  // A kept column holds one value per record, in record order. The three values cover a text, an
  // empty cell and a number, which must still be a number in the sheet.
  extras.kept = {{"Servicio", {CellValue::text("Urgencias"), CellValue(), CellValue::whole(3)}}};
  const auto w = write(records, extras);
  XlsxPackage package(w->xlsx);
  const Sheet s = testing::read_sheet_part(package, "Resultados Detallados");
  EXPECT_EQ(shown(s, "E1"), "sentiment_score");
  EXPECT_EQ(shown(s, "F1"), "Servicio");
  EXPECT_EQ(shown(s, "F2"), "Urgencias");
  EXPECT_EQ(shown(s, "F3"), "<empty>");
  EXPECT_EQ(shown(s, "F4"), "3");
  EXPECT_TRUE(s.cells.at("F4").is_number);
  EXPECT_EQ(shown(s, "B3"), "<empty>");  // no comment, no "nan"
  EXPECT_EQ(s.xml->find("autoFilter")->attr("ref"), "A1:F4");
  EXPECT_EQ(s.xml->find("pane")->attr("ySplit"), "1");
  // Widths are keyed by column number from 1, so 2 is column B, the comment.
  EXPECT_GE(s.widths.at(2), 60);
  EXPECT_EQ(s.xml->find("pageSetup")->attr("orientation"), "landscape");
  // The CSV begins with the UTF-8 byte order mark. An empty kept value still needs its comma, so
  // the second record ends in "0,", and the kept column comes last as it does in the sheet.
  EXPECT_EQ(testing::read_file(w->csv),
            with_line_ends("\xEF\xBB\xBFresponse_id,comment,topics,sentiment,"
                           "sentiment_score,Servicio\n"
                           "1,\"Fría, y tarde\",Comida,NEGATIVO,-4,Urgencias\n"
                           "2,,,NO_RESPONSE,0,\n"
                           "3,Muy bien,Personal,POSITIVO,7,3\n"));
}

TEST(SummarySheet, ANoteUnderTheTableWhenCommentsWereCutForTheModel) {
  // Zero must leave the cell under the table empty, while 1 and 12 take the singular and the
  // plural wording that the checks after the loop spell out.
  for (std::size_t cut : {0u, 1u, 12u}) {
    SCOPED_TRACE(cut);
    ReportExtras extras;
    extras.cut_comments = cut;
    const auto w = write(survey(), extras);
    XlsxPackage package(w->xlsx);
    const Sheet s = testing::read_sheet_part(package, "Summary");
    EXPECT_EQ(shown(s, "A16"), cut == 0 ? "<empty>" : cut_comments_line(cut));
  }
  EXPECT_EQ(cut_comments_line(1),
            "⚠ 1 comment was longer than 500 characters: the model read only its first 500");
  EXPECT_EQ(cut_comments_line(12),
            "⚠ 12 comments were longer than 500 characters: the model read only their first 500");
}

TEST(CommentsCutForModel, CountsWhatThePromptCutsByCharacters) {
  // The second comment is 500 characters but 1,000 bytes, since "é" takes two in UTF-8. A count by
  // bytes would report two cut comments instead of one; the first sits exactly on the limit and is
  // not cut either.
  const std::vector<CommentItem> items{
      {CellValue::whole(1), std::string(500 * 2, 'x').substr(0, 500), 0},
      {CellValue::whole(2),
       [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "é";
         return s;
       }(),
       1},
      {CellValue::whole(3), std::string(501, 'x'), 2}};
  EXPECT_EQ(comments_cut_for_model(items), 1u);
  // The prompt carries exactly kCommentCharsSent characters of a longer one.
  const std::string block = build_comment_block({items[2]});
  EXPECT_EQ(block, "[ID: 3]\n" + std::string(kCommentCharsSent, 'x'));
}

// A report that fails while its workbook is written leaves the earlier
// workbook and the earlier CSV: never a new CSV beside an old workbook.
TEST(WriteReport, AWorkbookThatCannotBeWrittenLeavesBothEarlierFiles) {
  TempDir dir;
  const std::string xlsx = dir.file("r.xlsx"), csv = dir.file("r.csv");
  testing::write_file(xlsx, "earlier workbook");
  testing::write_file(csv, "earlier csv");
  // A limit that a workbook of the detail sheet alone stays within, and the
  // whole report does not: a report that wrote its files stage by stage
  // would have replaced the CSV before it failed.
  const std::string detail_only = dir.file("detail-only.xlsx");
  // The size limit is measured rather than fixed: a workbook with just the detail sheet is written
  // and its size taken, so the limit follows any change in that sheet. The trial file is removed
  // again because the files in the folder are counted at the end.
  lxw_workbook* workbook = workbook_new(detail_only.c_str());
  add_detail_sheet(workbook, survey(), nullptr);
  ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);
  const auto detail_size = std::filesystem::file_size(detail_only);
  std::filesystem::remove(detail_only);
  std::optional<std::string> error;
  std::ostringstream out;
  {
    // The limit lasts as long as this block, so the checks below run without it. The extra 1,024
    // bytes leave room for the detail sheet, but not for the full report.
    testing::FileSizeLimit limit(detail_size + 1024);
    if (!limit.active()) GTEST_SKIP() << "no file size limit on this system";
    try {
      write_report(survey(), xlsx, csv, out);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  }
  // This must stop the test when nothing was thrown, because the next line reads the optional. The
  // empty output checked at the end means that no stage was announced before the failure.
  ASSERT_TRUE(error) << "the report reported success";
  EXPECT_THAT(*error, ::testing::HasSubstr(xlsx));
  EXPECT_EQ(testing::read_file(xlsx), "earlier workbook");
  EXPECT_EQ(testing::read_file(csv), "earlier csv");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2)
      << "temporary files left behind";
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace mirelund::examples_tests
