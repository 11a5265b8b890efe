/*
 * Checks the report from its smallest parts to the finished files: percentage and average texts,
 * the sorting of topics into classes, then the workbook and the CSV. The tests on files write into
 * a temporary folder, capture what was printed, and read the workbook back through its XML parts,
 * or through the program's own reader where decoded text matters. Helpers turn cell anchors into
 * drawn sizes and chart parts into the ranges they refer to. The later tests cover texts too long
 * for a cell, numbers that are not finite, runs without answers and writes that fail.
 */
#include "report/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include "analysis/model/answer.h"
#include "analysis/workbook/workbook.h"
#include "report/comparison.h"
#include "system.h"
#include "test_support.h"
#include "xlsx_package.h"

namespace mirelund {
namespace {

using testing::ChartInfo;
using ::testing::ElementsAre;
using testing::Font;
using testing::Sheet;
using testing::TempDir;
using testing::XlsxPackage;
using testing::XmlElement;

// Identifier and comment are the same for each record, so tests tell records apart by their row. A
// whole score is stored as a whole number, 6 as whole(6), and -2.5 as a real one.
ResultRecord record(std::string topics, std::string sentiment, double score) {
  ResultRecord r;
  r.response_id = CellValue::whole(1);
  r.comment = "comentario";
  r.topics = std::move(topics);
  r.sentiment = std::move(sentiment);
  r.sentiment_score = std::floor(score) == score
                          ? CellValue::whole(static_cast<std::int64_t>(score))
                          : CellValue::real(score);
  return r;
}

const Font kDefault{false, 11};
const Font kBold{true, 11};

// An absent cell reads as "<empty>", so a test can demand that nothing was written there.
std::string text_at(const Sheet& sheet, const std::string& ref) {
  auto it = sheet.cells.find(ref);
  return it == sheet.cells.end() ? "<empty>" : it->second.text;
}

// A cell that is missing or holds text fails the test here and gives NaN. NaN equals nothing, so
// the caller's comparison fails as well, but the test goes on to its other checks.
double number_at(const Sheet& sheet, const std::string& ref) {
  auto it = sheet.cells.find(ref);
  if (it == sheet.cells.end() || !it->second.is_number) {
    ADD_FAILURE() << ref << " is not a number cell";
    return NAN;
  }
  return std::stod(it->second.text);
}

// Pixel width of a column as a spreadsheet draws it with the default font
// (7 pixels a character); a column without a width is 64 pixels wide.
int column_pixels(const Sheet& sheet, int col0) {
  // The argument counts columns from 0, as drawing anchors do, while the widths are keyed from 1.
  auto it = sheet.widths.find(col0 + 1);
  return it == sheet.widths.end() ? 64 : static_cast<int>(std::lround(it->second * 7));
}

// The width a spreadsheet stores for a column width typed as `w` characters.
double stored_width(double w) {
  // A typed 25 gives 175 pixels plus 5 of padding, 180. Then 180 / 7 * 256 is cut to 6582, and
  // 6582 / 256 = 25.7109375 is stored. Times 7 that is 179.98, which column_pixels rounds back to
  // 180.
  const double pixels = std::trunc(w * 7 + 0.5) + 5;
  return std::trunc(pixels / 7 * 256) / 256;
}

struct Extent {
  long long cx, cy;
};

// The drawn size of a two-cell anchor in EMU (9,525 per pixel; rows 20 px).
Extent extent_of(const Sheet& sheet, const XlsxPackage& package, const std::string& drawing_part,
                 std::size_t index) {
  // The index counts the anchors in the drawing part, and callers use the chart's position in the
  // sheet for it, so both must be in the same order.
  auto drawing = package.xml(drawing_part);
  const XmlElement& anchor = *drawing->children.at(index);
  auto pos = [&](const char* corner, const char* what) {
    return std::stoll(anchor.find(corner)->text_of(what));
  };
  // The width is the sum of the columns from the first up to but not including the last, corrected
  // by the offsets inside those two. The column widths come from the sheet, so a changed width
  // changes the result unless the anchor follows it.
  long long cx = pos("xdr:to", "xdr:colOff") - pos("xdr:from", "xdr:colOff");
  for (long long c = pos("xdr:from", "xdr:col"); c < pos("xdr:to", "xdr:col"); ++c)
    cx += column_pixels(sheet, static_cast<int>(c)) * 9525LL;
  // The height assumes that each row crossed has the default 20 pixels. A row with a height of its
  // own under a chart would make this wrong.
  long long cy = pos("xdr:to", "xdr:rowOff") - pos("xdr:from", "xdr:rowOff") +
                 (pos("xdr:to", "xdr:row") - pos("xdr:from", "xdr:row")) * 20 * 9525LL;
  return {cx, cy};
}

// Follows the package's links: the sheet's name gives a relationship id in the workbook, that
// gives the sheet part, and the sheet's drawing element gives the drawing part. An unknown name
// returns an empty string. The sheet must have a drawing, since the element is used without a
// check.
std::string drawing_part_of(const XlsxPackage& package, const std::string& sheet_name) {
  auto workbook_rels = testing::relationships(package, "xl/workbook.xml");
  auto workbook = package.xml("xl/workbook.xml");
  for (const XmlElement* sheet : workbook->all("sheet")) {
    if (sheet->attr("name") != sheet_name) continue;
    const std::string part = workbook_rels[sheet->attr("r:id")];
    auto rels = testing::relationships(package, part);
    return rels[package.xml(part)->find("drawing")->attr("r:id")];
  }
  return "";
}

// What a chart part says about its single series.
struct SeriesRefs {
  std::string name, values, categories;
};

// Reads the first series found, so it describes the whole chart only where there is a single one.
// The results are cell ranges as formulas, not the values in them.
SeriesRefs series_refs(const ChartInfo& chart) {
  const XmlElement* ser = chart.xml->find("c:ser");
  return {ser->find("c:tx")->text_of("c:f"), ser->find("c:val")->text_of("c:f"),
          ser->find("c:cat")->text_of("c:f")};
}

// The element passed in decides which title is read: c:chart for the chart's own, c:valAx or
// c:catAx for an axis. No title gives an empty string, which is how tests check that an axis has
// none.
std::string title_of(const XmlElement* element) {
  const XmlElement* title = element->find("c:title");
  return title ? title->text_of("a:t") : "";
}

// A missing element and one with a value other than "1" both count as off.
bool flag(const XmlElement* element, const std::string& name) {
  const XmlElement* found = element->find(name);
  return found && found->attr("val") == "1";
}

TEST(PercentageText, DividesThenScalesAndRoundsHalfToEven) {
  // The order of the steps shows in 23 of 80: multiplying first would give 2300 / 80, exactly
  // 28.75, a tie that rounds to 28.8. Sixteenths are exact in binary, so 6.25 and 18.75 are true
  // ties and go to the even digit, 6.2 and 18.8.
  struct Case {
    std::size_t count, total;
    std::string text;
  } cases[] = {
      {23, 80, "28.7%"},                                      // just below 28.75 in binary
      {49, 80, "61.3%"}, {1, 16, "6.2%"},  {3, 16, "18.8%"},  // exact ties
      {0, 5, "0.0%"},    {5, 5, "100.0%"}, {0, 0, "0.0%"},    // no counted record
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentage_text(c.count, c.total), c.text) << c.count << " of " << c.total;
  }
}

TEST(AverageText, TwoDecimalsOrNotAvailable) {
  // 0.125 is exact in binary and so a real tie, which goes to 0.12. With no responses the average
  // is not a number and must show as N/A instead of "nan".
  struct Case {
    std::size_t total;
    double average;
    std::string text;
  } cases[] = {
      {8, 0.125, "0.12 / 10"},
      {2, -2.5, "-2.50 / 10"},
      {1, 3, "3.00 / 10"},
      {0, NAN, "N/A / 10"},
  };
  for (const Case& c : cases) {
    RunStatistics stats;
    stats.total_responses = c.total;
    stats.avg_score = c.average;
    EXPECT_EQ(average_text(stats), c.text) << c.average;
  }
}

TEST(ClassifyTopics, RoundsTheMeanHalfToEvenButClassesOnTheUnroundedMean) {
  // Halves of 0.25 and 0.75 are exact ties at the second decimal: 0.125 shows as 0.12 and 0.375 as
  // 0.38. Means of exactly 3 and -3 already belong to the outer classes, while -2.99 is still
  // neutral.
  struct Case {
    std::vector<double> scores;
    const char* list;  // "positive", "neutral", "negative"
    double shown;
  } cases[] = {
      {{0.25, 0}, "neutral", 0.12}, {{0.75, 0}, "neutral", 0.38}, {{-0.25, 0}, "neutral", -0.12},
      {{3}, "positive", 3},         {{-3}, "negative", -3},       {{4, 2}, "positive", 3},
      {{-2.99}, "neutral", -2.99},
  };
  for (const Case& c : cases) {
    std::vector<ResultRecord> records;
    // The sentiment is NEUTRAL whatever the score, so a topic can reach the positive or negative
    // list through its scores alone.
    for (double s : c.scores) records.push_back(record("Comida", "NEUTRAL", s));
    const TopicClasses classes = classify_topics(records);
    const std::string list = c.list;
    const auto& chosen = list == "positive"  ? classes.positive
                         : list == "neutral" ? classes.neutral
                                             : classes.negative;
    ASSERT_EQ(chosen.size(), 1u) << list << " for mean of " << c.scores.size() << " scores";
    EXPECT_EQ(chosen[0].puntuacion_promedio, c.shown) << c.scores[0];
    // With one entry over all three lists, the topic cannot also have landed in a second class.
    EXPECT_EQ(classes.positive.size() + classes.neutral.size() + classes.negative.size(), 1u);
  }

  // 199 scores of 3 and one of 2: the mean 2.995 shows as 3.00 yet is neutral.
  std::vector<ResultRecord> records(199, record("Comida", "POSITIVO", 3));
  // The sum is 199 * 3 + 2 = 599 over 200 mentions. Classing on the rounded mean would put the
  // topic among the positive ones, because 3.00 reaches the limit.
  records.push_back(record("Comida", "POSITIVO", 2));
  const TopicClasses classes = classify_topics(records);
  ASSERT_EQ(classes.neutral.size(), 1u);
  EXPECT_TRUE(classes.positive.empty());
  EXPECT_EQ(classes.neutral[0].puntuacion_promedio, 3.0);
  EXPECT_EQ(classes.neutral[0].menciones, 200u);
}

TEST(ClassifyTopics, SplitsOnlyAtSemicolonSpaceAndCountsEveryPiece) {
  const TopicClasses classes = classify_topics({
      record("Personal;Comida", "NEGATIVO", 5),    // one piece, holds "personal"
      record("Trato; Amabilidad", "NEGATIVO", 4),  // two pieces, one label, twice
      record("; Comida; ", "NEUTRAL", 0),          // empty pieces count too
      record("", "NO_RESPONSE", 9),                // no topics, no effect
  });
  // Both records are marked NEGATIVO, yet their scores of 5 and 4 make the topics positive.
  // Trato/Amabilidad comes first with two mentions against one, although its mean is lower.
  ASSERT_EQ(classes.positive.size(), 2u);
  EXPECT_EQ(classes.positive[0].tema, "Trato/Amabilidad");
  EXPECT_EQ(classes.positive[0].menciones, 2u);
  EXPECT_EQ(classes.positive[0].puntuacion_promedio, 4);
  EXPECT_EQ(classes.positive[1].tema, "Personal/Enfermería");
  EXPECT_EQ(classes.positive[1].menciones, 1u);
  ASSERT_EQ(classes.neutral.size(), 2u);
  // The empty label gets its two mentions from the ends of "; Comida; ". Had the record without
  // topics counted too, there would be three and the mean would be 3, not 0.
  EXPECT_EQ(classes.neutral[0].tema, "");
  EXPECT_EQ(classes.neutral[0].menciones, 2u);
  EXPECT_EQ(classes.neutral[1].tema, "Comida");
  EXPECT_TRUE(classes.negative.empty());
}

TEST(ClassifyTopics, KeepsTheTenMostMentionedAndFirstSeenOnTies) {
  // Twelve neutral labels: "T0" twice, the rest once, "T11" three times.
  std::vector<ResultRecord> records;
  // T0 ends with 2 mentions and T11 with 1 + 2 = 3, since a label repeated within one record
  // counts twice. The other ten tie at one, so eight of them fill the list in the order seen and
  // T9 and T10 drop out.
  for (int i = 0; i < 12; ++i) records.push_back(record("T" + std::to_string(i), "NEUTRAL", 0));
  records.push_back(record("T0", "NEUTRAL", 0));
  records.push_back(record("T11; T11", "NEUTRAL", 0));
  const TopicClasses classes = classify_topics(records);
  std::vector<std::string> labels;
  for (const TopicStat& t : classes.neutral) labels.push_back(t.tema);
  EXPECT_THAT(labels, ElementsAre("T11", "T0", "T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8"));
}

TEST(WriteSentimentSection, TitleHeaderAndRowsFromItsFirstColumn) {
  // The last argument is the section's first column counted from 1, while the cells returned count
  // from 0, so 5 becomes column 4. The plural passed in is put in capitals for the title.
  const std::vector<ReportCell> cells =
      write_sentiment_section({{"Comida", 2, -1}}, "neutrales", 5);
  const std::vector<ReportCell> expected{
      {0, 4, "TEMAS NEUTRALES", CellFont::kBold12},
      {1, 4, "Tema", CellFont::kBold},
      {1, 5, "Menciones", CellFont::kBold},
      {1, 6, "Puntuación", CellFont::kBold},
      {2, 4, "Comida"},
      {2, 5, 2.0},
      {2, 6, -1.0},
  };
  EXPECT_EQ(cells, expected);
}

// The four records of the worked example: one topic per class.
std::vector<ResultRecord> example_records() {
  return {record("Personal; Comida", "POSITIVO", 6), record("personal", "NEUTRAL", 2),
          record("", "NO_RESPONSE", 0), record("Comida; Limpieza", "NEGATIVO", -8)};
}

// The report of the example records, written afresh for each test.
class ExampleReport : public ::testing::Test {
 protected:
  void SetUp() override {
    out = testing::stdout_of([&] { write_report(example_records(), xlsx, csv, std::cout); });
  }

  TempDir dir;
  const std::string xlsx = dir.file("encuesta_topic_analysis.xlsx");
  const std::string csv = dir.file("encuesta_topic_analysis.csv");
  std::string out;
};

TEST_F(ExampleReport, PrintsEachStageAndLeavesOnlyTheTwoFiles) {
  EXPECT_EQ(out,
            "Creating visualizations...\n"
            "✓ Summary sheet created\n"
            "✓ Topic analysis sheet created:\n"
            "  - 1 positive topics\n"
            "  - 1 neutral topics\n"
            "  - 1 negative topics\n");
  EXPECT_TRUE(std::filesystem::exists(csv));
  // Two entries in the folder are the workbook and the CSV; a third would be a temporary file that
  // was not cleaned up.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  EXPECT_THAT(testing::sheet_names(XlsxPackage(xlsx)),
              ElementsAre("Summary", "Resultados Detallados", "Análisis de Temas"));
}

TEST_F(ExampleReport, SummaryCellsFontsAndWidths) {
  XlsxPackage package(xlsx);
  const Sheet summary = testing::read_sheet_part(package, "Summary");
  struct Expected {
    std::string ref, text;
    Font font;
  };
  // A few cells of each font; the values are checked with the counting.
  const Expected summary_texts[] = {
      {"A1", "Análisis de Temas y Sentimientos", {true, 14}},
      {"A3", "Estadísticas Generales:", kBold},
      {"C11", "Porcentaje", kBold},
      {"A4", "Total de comentarios analizados:", kDefault},
      {"B5", "0.00 / 10", kDefault},
      {"C12", "33.3%", kDefault},
  };
  for (const Expected& e : summary_texts) {
    // This has to stop the test, since the lookup on the next line throws when the cell is
    // missing.
    ASSERT_TRUE(summary.cells.count(e.ref)) << e.ref;
    const testing::Cell& cell = summary.cells.at(e.ref);
    EXPECT_FALSE(cell.is_number) << e.ref;
    EXPECT_EQ(cell.text, e.text) << e.ref;
    EXPECT_EQ(cell.font, e.font) << e.ref;
  }
  // Three of the four records count, because NO_RESPONSE is left out. Their scores 6, 2 and -8 add
  // up to 0, hence the average of 0.00, and one positive answer of three is the 33.3%.
  EXPECT_EQ(number_at(summary, "B4"), 3);
  // The exact number of cells catches a stray cell that no other check names. The widths below are
  // compared as a whole map for the same reason: a width set on a fourth column would fail.
  EXPECT_EQ(summary.cells.size(), 19u);
  EXPECT_EQ(summary.cells.at("B4").font, kDefault);
  EXPECT_EQ(
      summary.widths,
      (std::map<int, double>{{1, stored_width(25)}, {2, stored_width(18)}, {3, stored_width(15)}}));
}

TEST_F(ExampleReport, SummaryChartsCountEachSentimentAsColumnsAndAsAPie) {
  XlsxPackage package(xlsx);
  const Sheet summary = testing::read_sheet_part(package, "Summary");
  ASSERT_EQ(summary.charts.size(), 2u);
  const std::string summary_drawing = drawing_part_of(package, "Summary");
  for (std::size_t i = 0; i < 2; ++i) {
    const ChartInfo& chart = summary.charts[i];
    // E26, not E25: the column chart, 12 cm high from E3, ends within row 25.
    EXPECT_EQ(chart.anchor_cell, i == 0 ? "E3" : "E26");
    // An anchor between two cells marked oneCell lets the chart move with its first cell but keep
    // its size when rows or columns are resized.
    EXPECT_EQ(chart.anchor_kind, "twoCellAnchor");
    EXPECT_EQ(chart.edit_as, "oneCell");
    // A centimetre is 360,000 EMU, so 12 cm is 4,320,000, or about 453.5 pixels. At 20 pixels a
    // row that is some 22.7 rows, so a chart starting in row 3 ends in row 25.
    const Extent size = extent_of(summary, package, summary_drawing, i);
    EXPECT_EQ(size.cx, 7200000) << "20 cm wide";
    EXPECT_EQ(size.cy, 4320000) << "12 cm high";
    const SeriesRefs refs = series_refs(chart);
    // The series takes its name from the header in row 11, its counts from column B and its labels
    // from column A. Moving the table means moving these ranges, or the charts draw other cells.
    EXPECT_EQ(refs.name, "Summary!$B$11");
    EXPECT_EQ(refs.values, "Summary!$B$12:$B$14");
    EXPECT_EQ(refs.categories, "Summary!$A$12:$A$14");
    EXPECT_EQ(chart.xml->all("c:ser").size(), 1u);
  }
  const XmlElement* columns = summary.charts[0].xml->find("c:barChart");
  // A chart of another type has no such element, and the lines below would then use a null
  // pointer, so the test stops here. The pie is guarded the same way.
  ASSERT_NE(columns, nullptr);
  EXPECT_EQ(columns->find("c:barDir")->attr("val"), "col");
  EXPECT_EQ(title_of(summary.charts[0].xml->find("c:chart")), "Distribución de Sentimientos");
  EXPECT_EQ(title_of(summary.charts[0].xml->find("c:valAx")), "Número de comentarios");
  EXPECT_EQ(title_of(summary.charts[0].xml->find("c:catAx")), "");
  EXPECT_TRUE(flag(columns->find("c:dLbls"), "c:showVal"));
  EXPECT_EQ(summary.charts[0].xml->find("c:legend"), nullptr);

  const XmlElement* pie = summary.charts[1].xml->find("c:pieChart");
  ASSERT_NE(pie, nullptr);
  EXPECT_EQ(title_of(summary.charts[1].xml->find("c:chart")), "Distribución Porcentual");
  EXPECT_TRUE(flag(pie->find("c:dLbls"), "c:showCatName"));
  EXPECT_TRUE(flag(pie->find("c:dLbls"), "c:showPercent"));
  // The slices carry label and share but not the count, which the column chart already shows.
  EXPECT_FALSE(flag(pie->find("c:dLbls"), "c:showVal"));
  EXPECT_NE(summary.charts[1].xml->find("c:legend"), nullptr);

  // Positivo green, Neutral grey, Negativo red, point by point in both
  // charts; the counts from zero.
  for (const ChartInfo& chart : summary.charts) {
    std::vector<std::string> colours;
    // Colours are set on single points, not on the series, so each is read together with its
    // index. A colour on the wrong sentiment fails even when the three colours are the right ones.
    for (const XmlElement* point : chart.xml->all("c:dPt"))
      colours.push_back(point->find("c:idx")->attr("val") + "=" +
                        point->find("a:srgbClr")->attr("val"));
    EXPECT_THAT(colours, ElementsAre("0=1B7837", "1=BDBDBD", "2=D6604D"));
  }
  EXPECT_EQ(summary.charts[0].xml->find("c:valAx")->find("c:min")->attr("val"), "0");
  // Printed on one landscape page.
  const XmlElement* setup = summary.xml->find("pageSetup");
  EXPECT_EQ(setup->attr("orientation"), "landscape");
  EXPECT_EQ(setup->attr("fitToWidth"), "");  // 1, the default
  EXPECT_EQ(setup->attr("fitToHeight"), "");
  // The page counts above take effect only when this flag is on; without it a spreadsheet prints
  // at the normal scale.
  EXPECT_EQ(summary.xml->find("pageSetUpPr")->attr("fitToPage"), "1");
}

// The three sections side by side: positive, neutral, negative.
const char* const kFirsts[] = {"A", "E", "I"};
const char* const kSeconds[] = {"B", "F", "J"};
const char* const kThirds[] = {"C", "G", "K"};

TEST_F(ExampleReport, TopicSheetHasThreeSectionsSideBySide) {
  XlsxPackage package(xlsx);
  const Sheet topics = testing::read_sheet_part(package, "Análisis de Temas");
  const char* titles[] = {"TEMAS POSITIVOS", "TEMAS NEUTRALES", "TEMAS NEGATIVOS"};
  // Worked from the records: Personal has 6 and 2, mean 4; Comida has 6 and -8, mean -1; Limpieza
  // is filed under Instalaciones with its single -8. So each section has exactly one row, the
  // third.
  const char* temas[] = {"Personal/Enfermería", "Comida", "Instalaciones"};
  const double menciones[] = {2, 2, 1};
  const double puntuaciones[] = {4, -1, -8};
  for (int s = 0; s < 3; ++s) {
    const std::string a = kFirsts[s], b = kSeconds[s], c = kThirds[s];
    EXPECT_EQ(text_at(topics, a + "1"), titles[s]);
    EXPECT_EQ(topics.cells.at(a + "1").font, (Font{true, 12}));
    EXPECT_EQ(text_at(topics, a + "2"), "Tema");
    EXPECT_EQ(text_at(topics, b + "2"), "Menciones");
    EXPECT_EQ(text_at(topics, c + "2"), "Puntuación");
    for (const std::string& ref : {a + "2", b + "2", c + "2"})
      EXPECT_EQ(topics.cells.at(ref).font, kBold);
    EXPECT_EQ(text_at(topics, a + "3"), temas[s]);
    EXPECT_EQ(topics.cells.at(a + "3").font, kDefault);
    EXPECT_EQ(number_at(topics, b + "3"), menciones[s]);
    EXPECT_EQ(number_at(topics, c + "3"), puntuaciones[s]);
  }
  // Each section has a title, three headers and one row of three values: 7 cells, 21 in all.
  EXPECT_EQ(topics.cells.size(), 3u * 7u);
  std::map<int, double> widths;
  // The fours repeat: three columns for a section, then a narrow one of width 5, D and H, as a gap
  // before the next section.
  const double typed[] = {30, 12, 20, 5, 30, 12, 20, 5, 30, 12, 20};
  for (int i = 0; i < 11; ++i) widths[i + 1] = stored_width(typed[i]);
  EXPECT_EQ(topics.widths, widths);
}

TEST_F(ExampleReport, TopicSheetHasOneBarChartPerSection) {
  XlsxPackage package(xlsx);
  const Sheet topics = testing::read_sheet_part(package, "Análisis de Temas");
  ASSERT_EQ(topics.charts.size(), 3u);
  const std::string topic_drawing = drawing_part_of(package, "Análisis de Temas");
  // The first chart starts five rows past the length of the longest section, here 1 + 5 = row 6,
  // and the others follow at steps of 20 rows. A chart 10 cm high covers about 19 rows, so they do
  // not overlap.
  const char* anchors[] = {"A6", "A26", "A46"};
  const char* chart_titles[] = {"Temas Positivos (Top 10)", "Temas Neutrales (Top 10)",
                                "Temas Negativos (Top 10)"};
  for (std::size_t s = 0; s < 3; ++s) {
    const ChartInfo& chart = topics.charts[s];
    EXPECT_EQ(chart.anchor_cell, anchors[s]);
    EXPECT_EQ(chart.edit_as, "oneCell");
    const Extent size = extent_of(topics, package, topic_drawing, s);
    EXPECT_EQ(size.cx, 7920000) << "22 cm wide";
    EXPECT_EQ(size.cy, 3600000) << "10 cm high";
    const XmlElement* bars = chart.xml->find("c:barChart");
    ASSERT_NE(bars, nullptr);
    EXPECT_EQ(bars->find("c:barDir")->attr("val"), "bar");
    EXPECT_EQ(bars->find("c:gapWidth")->attr("val"), "50");
    EXPECT_TRUE(flag(bars->find("c:dLbls"), "c:showVal"));
    EXPECT_EQ(title_of(chart.xml->find("c:chart")), chart_titles[s]);
    EXPECT_EQ(title_of(chart.xml->find("c:valAx")), "Número de Menciones");
    EXPECT_EQ(title_of(chart.xml->find("c:catAx")), "");
    // A bar chart draws its first category at the bottom by default. Reversing the axis puts the
    // most mentioned topic on top, as in the table.
    EXPECT_EQ(chart.xml->find("c:catAx")->find("c:orientation")->attr("val"), "maxMin");
    EXPECT_EQ(chart.xml->find("c:legend"), nullptr);
    const SeriesRefs refs = series_refs(chart);
    const std::string sheet = "'Análisis de Temas'!";
    EXPECT_EQ(refs.name, sheet + "$" + kSeconds[s] + "$2");
    // With a single topic the range is one cell, written "$B$3" without a colon; longer sections
    // get a range such as "$F$3:$F$5".
    EXPECT_EQ(refs.values, sheet + "$" + kSeconds[s] + "$3");
    EXPECT_EQ(refs.categories, sheet + "$" + kFirsts[s] + "$3");
    // Each class in its sentiment's colour, the counts from zero.
    const char* colours[] = {"1B7837", "BDBDBD", "D6604D"};
    EXPECT_EQ(chart.xml->find("c:ser")->find("c:spPr")->find("a:srgbClr")->attr("val"), colours[s]);
    EXPECT_EQ(chart.xml->find("c:valAx")->find("c:min")->attr("val"), "0");
  }
  // The tables and the first chart print on one page, the other charts on
  // the next: s + 20 (row 26) begins it.
  const XmlElement* page_break = topics.xml->find("brk");
  ASSERT_NE(page_break, nullptr);
  // The break is stored by the row it follows, so 25 makes row 26 the first of the new page. That
  // is where the second chart is anchored, and the break has to move with it.
  EXPECT_EQ(page_break->attr("id"), "25");
}

TEST_F(ExampleReport, TheProgramsOwnReaderTakesItBackWithTheDetailSheet) {
  // The program's own reader takes the report back, inline strings included.
  const std::vector<NamedSheet> read_back = read_workbook(xlsx);
  ASSERT_EQ(read_back.size(), 3u);
  EXPECT_EQ(read_back[2].table.headers.at(0), "TEMAS POSITIVOS");

  // The detail sheet is still there with its header and the four rows.
  XlsxPackage package(xlsx);
  const Sheet detail = testing::read_sheet_part(package, "Resultados Detallados");
  EXPECT_EQ(text_at(detail, "A1"), "response_id");
  EXPECT_EQ(text_at(detail, "C2"), "Personal; Comida");
  EXPECT_EQ(text_at(detail, "D5"), "NEGATIVO");
}

TEST(CreateTopicAnalysis, KeepsEachChartRowWhenAnEarlierSectionIsEmpty) {
  TempDir dir;
  const std::string xlsx = dir.file("r.xlsx");
  // No positive topic; three neutral labels, one negative.
  std::vector<ResultRecord> records{record("Comida; Ruido; Parking", "NEUTRAL", 0),
                                    record("Limpieza", "NEGATIVO", -5)};
  const std::string out =
      testing::stdout_of([&] { create_topic_analysis(xlsx, records, std::cout); });
  EXPECT_THAT(out, ::testing::HasSubstr("  - 0 positive topics\n  - 3 neutral topics\n"));

  XlsxPackage package(xlsx);
  const Sheet topics = testing::read_sheet_part(package, "Análisis de Temas");
  // An empty section draws no chart. Its place at A8 stays free, though: the other two keep their
  // own offsets instead of moving up.
  ASSERT_EQ(topics.charts.size(), 2u);
  // s = 3 + 5 = 8: neutral at 8 + 20, negative at 8 + 40.
  EXPECT_EQ(topics.charts[0].anchor_cell, "A28");
  EXPECT_EQ(topics.charts[1].anchor_cell, "A48");
  // The ranges must still point at the columns of the chart's own section, F and E for neutral and
  // J for negative, and not shift because the positive chart is absent.
  EXPECT_EQ(series_refs(topics.charts[0]).values, "'Análisis de Temas'!$F$3:$F$5");
  EXPECT_EQ(series_refs(topics.charts[0]).categories, "'Análisis de Temas'!$E$3:$E$5");
  EXPECT_EQ(series_refs(topics.charts[1]).values, "'Análisis de Temas'!$J$3");
  EXPECT_EQ(text_at(topics, "A1"), "TEMAS POSITIVOS");
  EXPECT_EQ(text_at(topics, "A3"), "<empty>");
}

TEST(CreateTopicAnalysis, WritesTopicTextsAsTextNeverAsFormulas) {
  TempDir dir;
  const std::string xlsx = dir.file("r.xlsx");
  testing::stdout_of([&] {
    // The topic starts with "=", which a spreadsheet would run if it were stored as a formula. It
    // matches no keyword, so it comes back in title case, but as plain text.
    create_topic_analysis(xlsx, {record("=HYPERLINK(\"http://x\")", "NEUTRAL", 0)}, std::cout);
  });
  XlsxPackage package(xlsx);
  const Sheet topics = testing::read_sheet_part(package, "Análisis de Temas");
  EXPECT_EQ(text_at(topics, "E3"), "=Hyperlink(\"Http://X\")");
  EXPECT_FALSE(topics.cells.at("E3").is_number);
  // Looks for a formula element in the raw XML of each sheet, so the detail sheet, which holds the
  // same topic, is covered as well.
  for (const std::string& part : package.parts("xl/worksheets/sheet"))
    EXPECT_EQ(package.read(part).find("<f>"), std::string::npos) << part;
}

TEST(CreateTopicAnalysis, CutsATopicLongerThanACellHolds) {
  TempDir dir;
  const std::string xlsx = dir.file("r.xlsx");
  testing::stdout_of([&] {
    create_topic_analysis(xlsx, {record(std::string(40000, 'x'), "NEUTRAL", 0)}, std::cout);
  });
  XlsxPackage package(xlsx);
  const Sheet topics = testing::read_sheet_part(package, "Análisis de Temas");
  // A cell holds 32,767 characters. The topic is one long word without a keyword, so title case
  // changes just its first letter: one "X" and 32,766 more.
  EXPECT_EQ(text_at(topics, "E3"), "X" + std::string(32766, 'x'));
}

// Every stage rewrites the detail sheet, but the user hears about a cut
// text once, before the stage lines.
TEST(WriteReport, WarnsOnceAboutACutTextAcrossAllThreeStages) {
  TempDir dir;
  ResultRecord long_comment = record("Comida", "NEGATIVO", -4);
  long_comment.comment = std::string(40000, 'x');
  const std::string out = testing::stdout_of([&] {
    write_report({record("Personal", "POSITIVO", 6), long_comment}, dir.file("r.xlsx"),
                 dir.file("r.csv"), std::cout);
  });
  // The long comment belongs to the second record, and the header takes row 1, so the warning
  // names row 3.
  const std::string warning =
      "⚠ Row 3 of \"Resultados Detallados\": a text longer than 32,767 characters was cut to "
      "fit the cell (the CSV keeps it whole)\n";
  EXPECT_THAT(out, ::testing::StartsWith(warning + "Creating visualizations...\n"));
  // The search starts behind the warning because the warning itself contains the words "was cut".
  // A hit after it would mean that a later stage warned again.
  EXPECT_EQ(out.find("was cut", warning.size()), std::string::npos) << out;
}

TEST(CreateTopicAnalysis, KeepsControlCharactersOfATopicReadable) {
  TempDir dir;
  const std::string xlsx = dir.file("r.xlsx");
  testing::stdout_of([&] {
    // The literal is split because a hex escape takes all hex digits that follow: in one piece,
    // the "f" of "fría" would become part of the escape.
    create_topic_analysis(xlsx,
                          {record("comida\x01"
                                  "fría",
                                  "NEUTRAL", 0)},
                          std::cout);
  });
  // The project's own reader decodes the _xHHHH_ escape back.
  auto sheets = read_workbook(xlsx);
  ASSERT_EQ(sheets.size(), 3u);
  // The reader uses sheet row 1 as headers, so rows[1] is sheet row 3, and index 4 is column E,
  // the neutral section. The control character ends a word, hence the capital F.
  EXPECT_EQ(sheets[2].table.rows[1][4], CellValue::text("Comida\x01"
                                                        "Fría"));  // E3
}

// 5,000 control characters fit a cell as characters, but not as the seven
// characters of each _x0001_ escape the file stores: cut, never fatal.
TEST(WriteReport, ControlCharactersEscapingPastTheCellLimitAreCutNotFatal) {
  const std::string controls(5000, '\x01');
  ResultRecord in_comment = record("Comida", "NEUTRAL", 0);
  in_comment.comment = controls;
  // The same text is tried once as comment and once as topic, because both columns are limited by
  // the escaped length. 5,000 characters at seven each would need 35,000.
  const std::pair<std::string, ResultRecord> cases[] = {{"comment", in_comment},
                                                        {"topic", record(controls, "NEUTRAL", 0)}};
  for (const auto& [name, r] : cases) {
    TempDir dir;
    std::string out;
    ASSERT_NO_THROW(out = testing::stdout_of([&] {
                      write_report({r}, dir.file("r.xlsx"), dir.file("r.csv"), std::cout);
                    }))
        << name;
    EXPECT_THAT(out, ::testing::StartsWith("⚠ Row 2 of \"Resultados Detallados\"")) << name;
    const auto sheets = read_workbook(dir.file("r.xlsx"));
    ASSERT_EQ(sheets.size(), 3u) << name;
    // Row 0 is the only record, with the comment at index 1 and the topics at index 2. 32767 / 7 =
    // 4681, so the cut falls between two escapes and none is left broken.
    const CellValue cut = sheets[1].table.rows[0][name == "comment" ? 1 : 2];
    EXPECT_EQ(cut, CellValue::text(std::string(32767 / 7, '\x01'))) << name;
  }
}

// Every number cell of every sheet, as written in the file.
std::vector<std::string> number_cells(const std::string& xlsx) {
  // Each entry reads sheet!cell=value, so a failing value shows where it stands. Text cells are
  // skipped, such as the average, which is written with "/ 10".
  XlsxPackage package(xlsx);
  std::vector<std::string> numbers;
  for (const std::string& name : testing::sheet_names(package))
    for (const auto& [ref, cell] : testing::read_sheet_part(package, name).cells)
      if (cell.is_number) numbers.push_back(name + "!" + ref + "=" + cell.text);
  return numbers;
}

TEST(WriteReport, ScoresThatAreNotFiniteOrOverflowLeaveEveryNumberCellFinite) {
  SheetTable table;
  table.headers = {"Response ID", "Comments"};
  for (int i = 1; i <= 4; ++i)
    table.rows.push_back({CellValue::whole(i), CellValue::text("c" + std::to_string(i))});
  std::ostringstream lines;
  // The parser accepts NaN and Infinity, which strict JSON does not have, and must do so without
  // writing a line. The answers then take the normal way into records: matched to the comments by
  // id, then merged with the table.
  std::vector<AnalysisEntry> entries = parse_answer(
      R"({"analisis": [{"id": 1, "temas": ["A"], "sentimiento": "NEUTRAL", "puntuacion": NaN},)"
      R"({"id": 2, "temas": ["A"], "sentimiento": "NEUTRAL", "puntuacion": Infinity},)"
      R"({"id": 3, "temas": ["B"], "sentimiento": "POSITIVO", "puntuacion": 1e308},)"
      R"({"id": 4, "temas": ["B"], "sentimiento": "POSITIVO", "puntuacion": 1e308}]})",
      lines);
  match_answers(gather_comments(table, "Response ID", "Comments"), entries);
  std::vector<ResultRecord> records = merge_results(table, "Response ID", "Comments", entries);
  EXPECT_EQ(lines.str(), "");
  // NaN and Infinity count as no score; 1e308 lies beyond the scale, so it
  // is kept in the record but never averaged.
  EXPECT_EQ(records[0].sentiment_score, CellValue::whole(0));
  EXPECT_EQ(records[1].sentiment_score, CellValue::whole(0));
  EXPECT_EQ(records[2].sentiment_score, CellValue::real(1e308));
  // The two zeros are all that is averaged. Topic B has nothing but scores beyond the scale, so it
  // has no mean that could place it among the positive topics.
  EXPECT_EQ(compute_statistics(records).avg_score, 0.0);
  EXPECT_TRUE(classify_topics(records).positive.empty());
  // A number that is not finite, or whose 16 written digits would read back
  // as infinite, is left out of the detail sheet (an empty cell) and of the
  // averages.
  records[0].sentiment_score = CellValue::real(-INFINITY);
  // This is the largest double. Rounded to 16 digits it becomes 1.797693134862316e308, which is
  // above the range of a double and would be read back as infinity.
  records[3].sentiment_score = CellValue::real(1.7976931348623157e308);

  TempDir dir;
  testing::stdout_of(
      [&] { write_report(records, dir.file("r.xlsx"), dir.file("r.csv"), std::cout); });
  const std::vector<std::string> numbers = number_cells(dir.file("r.xlsx"));
  EXPECT_FALSE(numbers.empty());
  for (const std::string& cell : numbers) {
    const std::string value = cell.substr(cell.find('=') + 1);
    char* end = nullptr;
    // The end pointer must reach the end of the text. Otherwise a value such as "1x" would pass on
    // the strength of its leading digits.
    const double number = std::strtod(value.c_str(), &end);
    EXPECT_TRUE(!value.empty() && *end == 0 && std::isfinite(number)) << cell;
  }
  XlsxPackage package(dir.file("r.xlsx"));
  const Sheet detail = testing::read_sheet_part(package, "Resultados Detallados");
  EXPECT_EQ(text_at(detail, "E2"), "<empty>");
  // 1e308 is beyond the scale but finite, also when written out, so it stays in the detail sheet.
  // Only the two scores that would not read back as finite numbers leave an empty cell.
  EXPECT_EQ(text_at(detail, "E4"), "1E+308");
  EXPECT_EQ(text_at(detail, "E5"), "<empty>");
  const Sheet summary = testing::read_sheet_part(package, "Summary");
  EXPECT_EQ(text_at(summary, "B5"), "0.00 / 10");
}

TEST(WriteReport, WithoutAnyAnsweredRecordStillWritesEverySheetAndChart) {
  TempDir dir;
  const std::string xlsx = dir.file("r.xlsx");
  const std::string out = testing::stdout_of([&] {
    write_report({record("", "NO_RESPONSE", 0), record("", "NO_RESPONSE", 0)}, xlsx,
                 dir.file("r.csv"), std::cout);
  });
  EXPECT_THAT(out, ::testing::HasSubstr("  - 0 positive topics\n  - 0 neutral topics\n"
                                        "  - 0 negative topics\n"));
  XlsxPackage package(xlsx);
  const Sheet summary = testing::read_sheet_part(package, "Summary");
  // Zero answers must give 0 and 0.0% instead of a division by zero. The summary charts are still
  // drawn because their three rows exist with zero counts, while the topic charts have no rows to
  // refer to.
  EXPECT_EQ(number_at(summary, "B4"), 0);
  EXPECT_EQ(text_at(summary, "B5"), "N/A / 10");
  for (const char* ref : {"C12", "C13", "C14"}) EXPECT_EQ(text_at(summary, ref), "0.0%") << ref;
  for (const char* ref : {"B12", "B13", "B14"}) EXPECT_EQ(number_at(summary, ref), 0) << ref;
  ASSERT_EQ(summary.charts.size(), 2u);
  EXPECT_EQ(series_refs(summary.charts[1]).categories, "Summary!$A$12:$A$14");

  const Sheet topics = testing::read_sheet_part(package, "Análisis de Temas");
  EXPECT_TRUE(topics.charts.empty());
  EXPECT_EQ(topics.cells.size(), 12u);  // titles and headers only
  EXPECT_EQ(text_at(topics, "I1"), "TEMAS NEGATIVOS");
}

TEST(WriteReport, CountsOnlyAnsweredRecordsAndLabelsInAnyCase) {
  TempDir dir;
  const std::string xlsx = dir.file("r.xlsx");
  const std::string out = testing::stdout_of([&] {
    // Runs the first stage alone, so just the summary line is printed and the workbook has no
    // topic sheet.
    create_visualizations(xlsx,
                          {record("", "POSITIVO", 4), record("", "positivo", -2.5),
                           record("", "NO_RESPONSE", 100), record("", "NEGATIVO", -2)},
                          std::cout);
  });
  EXPECT_EQ(out, "✓ Summary sheet created\n");
  XlsxPackage package(xlsx);
  EXPECT_THAT(testing::sheet_names(package), ElementsAre("Summary", "Resultados Detallados"));
  const Sheet summary = testing::read_sheet_part(package, "Summary");
  EXPECT_EQ(number_at(summary, "B4"), 3);
  // (4 - 2.5 - 2) / 3 = -0.1667, shown as -0.17. Counting the NO_RESPONSE record with its 100
  // would pull the average far off the scale.
  EXPECT_EQ(text_at(summary, "B5"), "-0.17 / 10");
  EXPECT_EQ(number_at(summary, "B12"), 2);  // "positivo" counts as POSITIVO
  EXPECT_EQ(number_at(summary, "B13"), 0);
  EXPECT_EQ(number_at(summary, "B14"), 1);
  EXPECT_EQ(text_at(summary, "C12"), "66.7%");
  EXPECT_EQ(text_at(summary, "C13"), "0.0%");
}

TEST(WriteReport, AFailingStageLeavesThePreviousCompleteFile) {
  TempDir dir;
  const std::string xlsx = dir.file("r.xlsx");
  const auto records = example_records();
  std::string out = testing::stdout_of([&] { create_visualizations(xlsx, records, std::cout); });
  // The bytes of the finished first stage are kept, to show afterwards that the failed second
  // stage did not touch the file.
  const std::string before = testing::read_file(xlsx);

  // Writes beyond 1 KiB fail for this process (privileges do not lift the
  // limit, unlike a read-only folder), so the topic stage cannot save.
  std::optional<std::string> error;
  {
    testing::FileSizeLimit limit(1024);
    if (!limit.active()) GTEST_SKIP() << "no file size limit on this system";
    out += testing::stdout_of([&] {
      // The exception is caught inside the captured call, so the output printed up to the failure
      // is still returned and can be checked.
      try {
        create_topic_analysis(xlsx, records, std::cout);
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    });
  }
  // A missing error is recorded without ending the test, so the checks on the old file and on
  // leftovers still run.
  if (error)
    EXPECT_THAT(*error, ::testing::HasSubstr(xlsx));
  else
    ADD_FAILURE() << "the topic stage reported success";

  EXPECT_EQ(testing::read_file(xlsx), before);
  // The stages called here write no CSV, so the workbook is the single file expected. The output
  // still ends with the first stage: the second printed nothing.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "temporary files left behind";
  EXPECT_EQ(out, "✓ Summary sheet created\n");
}

TEST(WriteReport, AMissingFolderFailsNamingTheFile) {
  TempDir dir;
  const std::string xlsx = dir.file("missing/r.xlsx");
  std::optional<std::string> error;
  const std::string out = testing::stdout_of([&] {
    try {
      // Both paths lie in a folder that does not exist. The error has to name the workbook, and no
      // stage may be announced before it, so the captured output is empty.
      write_report(example_records(), xlsx, dir.file("missing/r.csv"), std::cout);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  if (error)
    EXPECT_THAT(*error, ::testing::HasSubstr(xlsx));
  else
    ADD_FAILURE() << "no error";
  EXPECT_EQ(out, "");
}

// A spreadsheet application opens the report and draws its charts: the chart
// titles and the topic labels on the category axes reach the printed pages,
// the comparison sheet's too.
TEST(WriteReport, OpensAndRendersInLibreOffice) {
  // Both programs are needed, one to convert to PDF and one to get the text out. On a machine
  // without them the test is skipped, not failed.
  if (std::system("command -v soffice >/dev/null 2>&1 && command -v pdftotext >/dev/null 2>&1") !=
      0)
    GTEST_SKIP() << "soffice or pdftotext not installed";
  TempDir dir;
  const std::string xlsx = dir.file("r.xlsx");
  // One value per record, in order. The empty third value forms a group of its own, which is
  // printed as "(sin valor)", and the two "Urgencias" fall into one group.
  const Grouping grouping{"Servicio", {"Urgencias", "Cirugía", "", "Urgencias"}};
  testing::stdout_of([&] {
    write_report(example_records(), xlsx, dir.file("r.csv"), std::cout, FileAccess::kUsual,
                 &grouping);
  });
  // The profile is placed in the temporary folder, so the conversion does not use or change the
  // profile of the person running the tests. The commands are joined with &&, so a zero status
  // means that each of them succeeded.
  const std::string command = "cd '" + dir.path().string() +
                              "' && soffice -env:UserInstallation=file://" + dir.path().string() +
                              "/profile --headless --convert-to pdf r.xlsx >/dev/null 2>&1 && "
                              "pdftotext -layout r.pdf r.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string text = testing::read_file(dir.file("r.txt"));
  for (const char* expected :
       {"Distribución Porcentual", "Número de comentarios", "Temas Negativos (Top 10)",
        "Número de Menciones", "Comparación por Servicio", "Sentimiento por grupo", "(sin valor)",
        "Puntuación promedio por tema"}) {
    EXPECT_THAT(text, ::testing::HasSubstr(expected));
  }
}

}  // namespace
}  // namespace mirelund
