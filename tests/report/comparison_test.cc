// The comparison sheet "Comparación", checked through the written workbook
// read back.
#include "report/comparison.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <optional>
#include <sstream>

#include "analysis/workbook/workbook.h"
#include "report/report.h"
#include "test_support.h"
#include "xlsx_package.h"

// A namespace of its own: the test program is compiled as one unit with the
// other report tests, whose helpers live in an unnamed namespace.
namespace mirelund::comparison_tests {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Sheet;
using testing::TempDir;
using testing::XlsxPackage;
using testing::XmlElement;

// One data row: its group value, and the record the run made of it.
struct Row {
  // Topics come last with a default, so that cases about groups alone can leave them out. Several
  // labels go into one text with "; " between them, the form in which a record holds them.
  Row(std::string group, std::string sentiment, double score, std::string topics = "")
      : group(std::move(group)),
        sentiment(std::move(sentiment)),
        score(score),
        topics(std::move(topics)) {}
  std::string group;
  std::string sentiment;
  double score;
  std::string topics;
};

// The result has one record per row, in the order of the rows. grouping_of keeps the same order,
// and that shared index is the only link between a record and its group.
std::vector<ResultRecord> records_of(const std::vector<Row>& rows) {
  std::vector<ResultRecord> records;
  for (const Row& row : rows) {
    ResultRecord r;
    // The size is read before the record is appended, so identifiers run from 1.
    r.response_id = CellValue::whole(static_cast<std::int64_t>(records.size() + 1));
    r.comment = "comentario";
    r.topics = row.topics;
    r.sentiment = row.sentiment;
    // A score without a fraction becomes a whole cell and any other a real one, the two kinds an
    // answer's score can have: 4.0 gives a whole 4, while 2.5 stays real.
    r.sentiment_score = std::floor(row.score) == row.score
                            ? CellValue::whole(static_cast<std::int64_t>(row.score))
                            : CellValue::real(row.score);
    records.push_back(std::move(r));
  }
  return records;
}

// The values go in as written, with their case, accents and spaces, because folding the spellings
// into one group is the report's work and under test here.
Grouping grouping_of(const std::vector<Row>& rows, std::string column = "Servicio") {
  Grouping grouping{std::move(column), {}};
  for (const Row& row : rows) grouping.values.push_back(row.group);
  return grouping;
}

// The report of `rows` compared by their groups, written into a folder of its own.
struct Written {
  // Has to stay the first member: members are initialised in the order of their declaration, and
  // `xlsx` asks `dir` for its path.
  TempDir dir;
  std::string xlsx = dir.file("r.xlsx");
  std::string console;
  // Kept beside the sheets read from it, so that the opened workbook lives as long as they do.
  // Members are destroyed in reverse order, hence the sheets go first.
  std::unique_ptr<XlsxPackage> package;
  Sheet sheet;
  Sheet summary;
};

std::unique_ptr<Written> write_compared(const std::vector<Row>& rows,
                                        const std::string& column = "Servicio") {
  auto w = std::make_unique<Written>();
  std::ostringstream out;
  const Grouping grouping = grouping_of(rows, column);
  // The report has to be written before the package is opened from the same path below. The
  // grouping is a local passed by address and lives until the end of this function.
  write_report(records_of(rows), w->xlsx, w->dir.file("r.csv"), out, FileAccess::kUsual, &grouping);
  w->console = out.str();
  w->package = std::make_unique<XlsxPackage>(w->xlsx);
  w->sheet = testing::read_sheet_part(*w->package, "Comparación");
  w->summary = testing::read_sheet_part(*w->package, "Summary");
  return w;
}

// The pointer leads into the sheet's own map and is valid only as long as the sheet. Tests that
// dereference it directly count on the cell being there; for cells that may be absent, use shown
// or number.
const testing::Cell* cell_at(const Sheet& sheet, const std::string& ref) {
  auto it = sheet.cells.find(ref);
  return it == sheet.cells.end() ? nullptr : &it->second;
}
// The marker tells an absent cell from one that is there with an empty text, for which this
// returns "".
std::string shown(const Sheet& sheet, const std::string& ref) {
  const testing::Cell* cell = cell_at(sheet, ref);
  return cell ? cell->text : "<empty>";
}
// A number cell's value, or nothing for an empty cell; fails for a text cell.
std::optional<double> number(const Sheet& sheet, const std::string& ref) {
  const testing::Cell* cell = cell_at(sheet, ref);
  if (!cell || cell->text.empty()) return std::nullopt;
  if (!cell->is_number) {
    // Without this failure, a number written as text could pass where the test expects an empty
    // cell, since both give nullopt. The failure does not end the test, so the remaining cells are
    // still checked.
    ADD_FAILURE() << ref << " holds the text " << cell->text;
    return std::nullopt;
  }
  return std::stod(cell->text);
}

// The workbook holds colours with the alpha byte first: FF for opaque, then 808080.
const std::string kGrey = "FF808080";

// A row of the table by group as the sheet should show it; a share or an
// average without a value is an empty cell.
struct GroupRow {
  std::string name;
  // Counts are doubles so that they compare directly with what number returns.
  double comments, positive, neutral, negative;
  // The share is empty for a group without an answered comment, the average for one without a
  // score inside the scale. A group can have a share but no average: B in the fourth case has one
  // comment, scored -11.
  std::optional<double> negative_share, average;
  bool grey;
};

TEST(ComparisonSheet, TableByGroupAgreesWithTheSummary) {
  struct Case {
    const char* name;
    // Four spellings of Urgencias fold into one group of four comments, named Urgencias because
    // that form occurs twice. Cirugía and CIRUGIA occur once each, and the one that came first
    // gives the name.
    std::vector<Row> rows;
    // In the order of the sheet: groups of five comments or more come before smaller ones, then
    // the larger negative share, then the larger number of comments. In the first case Urgencias
    // leads with 2 of 2 negative; the other two have none, so Maternidad with 3 comments precedes
    // Cirugía with 2.
    std::vector<GroupRow> table;
  } cases[] = {
      {"largest share of negative comments first, then the most comments; unanswered rows "
       "count nowhere",
       {{"Urgencias", "NEGATIVO", -5},
        {"Cirugía", "POSITIVO", 6},
        {"Maternidad", "NEUTRAL", 0},
        {"Urgencias", "NEGATIVO", -4},
        {"Maternidad", "NEUTRAL", 1},
        {"Cirugía", "POSITIVO", 7},
        {"Maternidad", "NEUTRAL", 2},
        {"Urgencias", "NO_RESPONSE", 0},
        {"Urgencias", "NO_RESPONSE", 0}},
       {{"Urgencias", 2, 0, 0, 2, 1.0, -4.5, true},
        {"Maternidad", 3, 0, 3, 0, 0.0, 1.0, true},
        {"Cirugía", 2, 2, 0, 0, 0.0, 6.5, true}}},
      {"spellings that differ in case, accents or spaces are one group, named by the most "
       "frequent",
       {{"URGENCIAS", "NEGATIVO", -5},
        {"Urgencias", "POSITIVO", 5},
        {" urgéncias ", "NEUTRAL", 0},
        {"Urgencias", "POSITIVO", 5},
        {"Cirugía", "NEUTRAL", 0},
        {"CIRUGIA", "NEUTRAL", 0}},
       {{"Urgencias", 4, 2, 1, 1, 0.25, 1.25, true}, {"Cirugía", 2, 0, 2, 0, 0.0, 0.0, true}}},
      {"an empty value is its own group; a group of unanswered rows has no share",
       {{"", "POSITIVO", 5}, {"", "NEGATIVO", -5}, {"Urgencias", "NO_RESPONSE", 0}},
       {{"(sin valor)", 2, 1, 0, 1, 0.5, 0.0, true},
        {"Urgencias", 0, 0, 0, 0, std::nullopt, std::nullopt, true}}},
      {"labels in any case; scores outside -10..+10 counted but not averaged",
       {{"A", " positivo ", 4}, {"A", "Negativo", 15}, {"A", "otro", 2}, {"B", "NEUTRAL", -11}},
       {{"A", 3, 1, 0, 1, 1.0 / 3, 3.0, true}, {"B", 1, 0, 1, 0, 0.0, std::nullopt, true}}},
      {"grey below five comments, black from five",
       {{"Chica", "POSITIVO", 1},
        {"Grande", "POSITIVO", 1},
        {"Chica", "POSITIVO", 1},
        {"Grande", "POSITIVO", 1},
        {"Chica", "POSITIVO", 1},
        {"Grande", "POSITIVO", 1},
        {"Chica", "POSITIVO", 1},
        {"Grande", "POSITIVO", 1},
        {"Grande", "NEGATIVO", -9}},
       {{"Grande", 5, 4, 0, 1, 0.2, -1.0, false}, {"Chica", 4, 4, 0, 0, 0.0, 1.0, true}}},
      {"a group under five comments after the others, whatever its share",
       {{"Chica", "NEGATIVO", -9},
        {"Grande", "POSITIVO", 1},
        {"Grande", "POSITIVO", 1},
        {"Grande", "POSITIVO", 1},
        {"Grande", "POSITIVO", 1},
        {"Grande", "NEGATIVO", -9}},
       {{"Grande", 5, 4, 0, 1, 0.2, -1.0, false}, {"Chica", 1, 0, 0, 1, 1.0, -9.0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = write_compared(c.rows);
    const Sheet& s = w->sheet;
    EXPECT_EQ(shown(s, "A4"), "Servicio");
    for (std::size_t i = 0; i < c.table.size(); ++i) {
      const GroupRow& want = c.table[i];
      // Title, note, a blank row and the header take rows 1 to 4, so the group at index i is in
      // row 5 + i.
      const std::string row = std::to_string(5 + i);
      SCOPED_TRACE("row " + row);
      EXPECT_EQ(shown(s, "A" + row), want.name);
      EXPECT_EQ(number(s, "B" + row), want.comments);
      EXPECT_EQ(number(s, "C" + row), want.positive);
      EXPECT_EQ(number(s, "D" + row), want.neutral);
      EXPECT_EQ(number(s, "E" + row), want.negative);
      if (want.negative_share) {
        // A fatal check, because the next line dereferences the value.
        ASSERT_TRUE(number(s, "F" + row));
        EXPECT_DOUBLE_EQ(*number(s, "F" + row), *want.negative_share);
      } else {
        // Tested through shown and not through number, so that a cell holding an empty text fails
        // as well.
        EXPECT_EQ(shown(s, "F" + row), "<empty>");
      }
      // Plain equality is enough: the averages in the cases, such as 1.25 or -4.5, are exact in
      // binary, and an expected nullopt equals an empty cell. Shares like 1/3 are not exact, which
      // is why they are compared with a tolerance. In the fourth case group A averages (4 + 2) / 2
      // = 3, as its score of 15 is left out.
      EXPECT_EQ(number(s, "G" + row), want.average);
      // Columns F and G are left out because their cells may be absent, and cell_at would then
      // return null.
      for (const char* col : {"A", "B", "C", "D", "E"})
        EXPECT_EQ(cell_at(s, col + row)->font_rgb, want.grey ? kGrey : "") << col;
    }
    // The Total row follows the groups and shows what the Summary shows.
    const std::string total = std::to_string(5 + c.table.size());
    EXPECT_EQ(shown(s, "A" + total), "Total");
    EXPECT_TRUE(cell_at(s, "A" + total)->font.bold);
    // In the Summary, B4 holds the number of comments, B12 to B14 the counts by sentiment and B5
    // the average as text. Comparing with these cells instead of literals keeps the two sheets
    // from drifting apart.
    EXPECT_EQ(number(s, "B" + total), number(w->summary, "B4"));
    EXPECT_EQ(number(s, "C" + total), number(w->summary, "B12"));
    EXPECT_EQ(number(s, "D" + total), number(w->summary, "B13"));
    EXPECT_EQ(number(s, "E" + total), number(w->summary, "B14"));
    const std::optional<double> average = number(s, "G" + total);
    // The Summary holds its average as text, so the number from this sheet is brought into that
    // form first, with an empty cell standing for N/A.
    EXPECT_EQ(average ? fixed_decimals(*average, 2) + " / 10" : "N/A / 10",
              shown(w->summary, "B5"));
    // Nothing follows the Total directly; a group listed twice or left over would show up here.
    EXPECT_EQ(shown(s, "A" + std::to_string(6 + c.table.size())), "<empty>");
    // Numbers with number formats, not texts.
    EXPECT_EQ(cell_at(s, "B5")->number_format, "#,##0");
    // The Total has a share and an average in these cases, since each has an answered comment with
    // a score inside the scale. A new case without one could leave these cells absent and the
    // pointers null.
    EXPECT_EQ(cell_at(s, "F" + total)->number_format, "0.0%");
    EXPECT_EQ(cell_at(s, "G" + total)->number_format, "0.00");
  }
}

TEST(ComparisonSheet, FourthSheetWithTitleFrozenHeaderAndPrintSetup) {
  const auto w = write_compared(
      {{"Consultas externas de traumatología", "POSITIVO", 5}, {"Urgencias", "NEGATIVO", -5}});
  EXPECT_THAT(testing::sheet_names(*w->package),
              ElementsAre("Summary", "Resultados Detallados", "Análisis de Temas", "Comparación"));
  // Matching the end of the output fixes the order as well: the message about this sheet follows
  // those about the topic sheet and comes last.
  EXPECT_THAT(w->console, ::testing::EndsWith("  - 0 negative topics\n"
                                              "✓ Comparison sheet created: 2 groups by "
                                              "'Servicio'\n"));
  const Sheet& s = w->sheet;
  EXPECT_EQ(shown(s, "A1"), "Comparación por Servicio");
  EXPECT_EQ(cell_at(s, "A1")->font, (testing::Font{true, 14}));
  EXPECT_THAT(shown(s, "A2"), HasSubstr("menos de 5 comentarios, en gris, al final"));
  EXPECT_EQ(shown(s, "A3"), "<empty>");
  for (const char* ref : {"A4", "B4", "G4"}) EXPECT_TRUE(cell_at(s, ref)->font.bold) << ref;
  EXPECT_EQ(shown(s, "G4"), "Puntuación promedio");
  // Column A fits the longest name (35 characters).
  EXPECT_GE(s.widths.at(1), 35);

  const XmlElement* pane = s.xml->find("pane");
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->attr("state"), "frozen");
  // Four frozen rows keep the title, the note, the blank row and the header in view. Without an
  // xSplit, no column is frozen.
  EXPECT_EQ(pane->attr("ySplit"), "4");
  EXPECT_EQ(pane->attr("xSplit"), "");
  const XmlElement* setup = s.xml->find("pageSetup");
  ASSERT_NE(setup, nullptr);
  // Paper size 9 is A4. A fitToHeight of 0 leaves the number of pages down open, so a long table
  // is fitted to the page width without being squeezed onto one page.
  EXPECT_EQ(setup->attr("paperSize"), "9");
  EXPECT_EQ(setup->attr("orientation"), "landscape");
  EXPECT_EQ(setup->attr("fitToHeight"), "0");
  // The fit settings above take effect only with this flag, which sits in a different element of
  // the sheet.
  EXPECT_EQ(s.xml->find("pageSetUpPr")->attr("fitToPage"), "1");
}

TEST(ComparisonSheet, TopicsOfTheChartedGroupsWithEmptyCellsForNoMention) {
  // "Personal" and "personal" are one label; "Ruido" only in Urgencias; the
  // eleventh label is cut. Cirugía has 3 comments, Urgencias 2.
  std::vector<Row> rows{
      {"Urgencias", "NEGATIVO", -6, "Tiempo de espera; Ruido"},
      {"Urgencias", "POSITIVO", 20, "personal"},  // outside the scale: counted, not averaged
      {"Cirugía", "POSITIVO", 8, "Personal; Comida"},
      {"Cirugía", "POSITIVO", 4, "Personal"},
      {"Cirugía", "NEUTRAL", 0, "T1; T2; T3; T4; T5; T6; T7"},
  };
  const auto w = write_compared(rows);
  const Sheet& s = w->sheet;
  // Groups in rows 5 and 6, Total in 7; the topic blocks start below the
  // chart, the means below the mentions.
  const auto row_of = [&](const std::string& title) {
    // Row 7 is the Total, so the search starts below it. rfind from position 0 tests only the
    // beginning, which lets a title go on after the words searched for. The 0 returned for no
    // match is no valid row, and the assertion below relies on that.
    for (int r = 8; r < 80; ++r)
      if (shown(s, "A" + std::to_string(r)).rfind(title, 0) == 0) return r;
    return 0;
  };
  const int title_row = row_of("Menciones por tema");
  const int means_row = row_of("Puntuación promedio por tema");
  ASSERT_NE(title_row, 0);
  // 13 rows apart: the title, the header, ten labels and one blank row.
  ASSERT_EQ(means_row, title_row + 13);
  const auto at = [&](const char* col, int row) { return std::string(col) + std::to_string(row); };
  // The groups with the most negative comments first: Urgencias, then Cirugía.
  for (int block : {title_row, means_row}) {
    EXPECT_EQ(shown(s, at("A", block + 1)), "Tema");
    EXPECT_EQ(shown(s, at("B", block + 1)), "Urgencias");
    EXPECT_EQ(shown(s, at("C", block + 1)), "Cirugía");
  }
  // Labels come by their mentions over all groups, and equal counts in the order first seen:
  // Personal/Enfermería has 3, the others 1 each. In Urgencias its only mention carries the score
  // 20, so it is counted but has no mean; in Cirugía the mean is (8 + 4) / 2 = 6.
  struct Expected {
    std::string label;
    std::optional<double> urgencias, cirugia, urgencias_mean, cirugia_mean;
  } expected[] = {
      {"Personal/Enfermería", 1, 2, std::nullopt, 6},
      {"Tiempo de espera", 1, std::nullopt, -6, std::nullopt},
      {"Ruido", 1, std::nullopt, -6, std::nullopt},
      {"Comida", std::nullopt, 1, std::nullopt, 8},
      {"T1", std::nullopt, 1, std::nullopt, 0},
  };
  for (int i = 0; i < 5; ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.label);
    EXPECT_EQ(shown(s, at("A", title_row + 2 + i)), e.label);
    // Both sides are optionals, so no mention has to be an empty cell and a written 0 fails. The
    // mean of T1 in Cirugía is a real 0 and has to be present.
    EXPECT_EQ(number(s, at("B", title_row + 2 + i)), e.urgencias);
    EXPECT_EQ(number(s, at("C", title_row + 2 + i)), e.cirugia);
    EXPECT_EQ(shown(s, at("A", means_row + 2 + i)), e.label);
    EXPECT_EQ(number(s, at("B", means_row + 2 + i)), e.urgencias_mean);
    EXPECT_EQ(number(s, at("C", means_row + 2 + i)), e.cirugia_mean);
  }
  // Ten labels of the eleven; T7, the last one seen, is cut.
  EXPECT_EQ(shown(s, at("A", title_row + 11)), "T6");
  EXPECT_EQ(shown(s, at("A", title_row + 12)), "<empty>");

  // Red at -10, yellow at 0, green at +10, over the means alone.
  const XmlElement* scale = s.xml->find("conditionalFormatting");
  ASSERT_NE(scale, nullptr);
  // The range covers one column for each of the two groups and ten label rows, from means_row + 2
  // to means_row + 11.
  EXPECT_EQ(scale->attr("sqref"), at("B", means_row + 2) + ":" + at("C", means_row + 11));
  std::vector<std::string> points, colours;
  for (const XmlElement* cfvo : scale->all("cfvo")) points.push_back(cfvo->attr("val"));
  for (const XmlElement* colour : scale->all("color")) colours.push_back(colour->attr("rgb"));
  // A colour belongs to the threshold at the same position in the XML, so the order within both
  // lists is part of the check.
  EXPECT_THAT(points, ElementsAre("-10", "0", "10"));
  EXPECT_THAT(colours, ElementsAre("FFF8696B", "FFFFEB84", "FF63BE7B"));
  // The topic blocks print on a page of their own.
  const XmlElement* page_break = s.xml->find("brk");
  ASSERT_NE(page_break, nullptr);
  // A row break lies below the row it names, so naming the row before the title makes the title
  // the first line of the new page.
  EXPECT_EQ(page_break->attr("id"), std::to_string(title_row - 1));
}

TEST(ComparisonSheet, TheChartShowsTheSharesOfTheFifteenGroupsWithTheMostNegativeComments) {
  struct Case {
    // 3 stays under the chart's limit of 15 groups; 16 is the first count above it, where the
    // title has to say that some are left out.
    int groups;
    std::string title;
  } cases[] = {
      {3, "Sentimiento por grupo"},
      {16, "Sentimiento por grupo (los 15 con más comentarios negativos)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    // Group g has g + 1 comments, one of them negative; the table puts the
    // largest share of negatives first (G0, one comment, all negative), the
    // chart the most negatives (G{n-1}, with g + 1 of them when all are).
    std::vector<Row> rows;
    // Group g gets g + 1 rows. For odd g all are negative, for even g only the first. With three
    // groups that makes 1 of 1, 2 of 2 and 1 of 3 negative.
    for (int g = 0; g < c.groups; ++g)
      for (int i = 0; i <= g; ++i)
        rows.push_back({"G" + std::to_string(g), g % 2 || i == 0 ? "NEGATIVO" : "POSITIVO", -1});
    const auto w = write_compared(rows);
    const int k = std::min(c.groups, 15);
    // The chart's counts: a header two rows below the Total, one row per group.
    const int header = 5 + c.groups + 2;
    const std::string last = std::to_string(header + k);
    ASSERT_EQ(w->sheet.charts.size(), 1u);
    const testing::ChartInfo& chart = w->sheet.charts[0];
    // The chart's counts take columns A to D, so an anchor in F leaves them uncovered.
    EXPECT_EQ(chart.anchor_cell, "F" + std::to_string(header));
    EXPECT_EQ(chart.edit_as, "oneCell");
    const XmlElement* bars = chart.xml->find("c:barChart");
    ASSERT_NE(bars, nullptr);
    EXPECT_EQ(bars->find("c:barDir")->attr("val"), "bar");
    // The cells hold counts, and stacking to 100 percent is what turns them into shares in the
    // chart.
    EXPECT_EQ(bars->find("c:grouping")->attr("val"), "percentStacked");
    EXPECT_EQ(chart.xml->find("c:title")->text_of("a:t"), c.title);
    const std::vector<const XmlElement*> series = chart.xml->all("c:ser");
    ASSERT_EQ(series.size(), 3u);
    // Positive, neutral and negative, in the order of the colours below. Unlike the font colours,
    // these have no alpha byte.
    const char* cols[] = {"B", "C", "D"};
    const char* colours[] = {"1B7837", "BDBDBD", "D6604D"};
    for (int i = 0; i < 3; ++i) {
      const std::string col = cols[i];
      EXPECT_EQ(series[i]->find("c:tx")->text_of("c:f"),
                "'Comparación'!$" + col + "$" + std::to_string(header));
      EXPECT_EQ(
          series[i]->find("c:val")->text_of("c:f"),
          "'Comparación'!$" + col + "$" + std::to_string(header + 1) + ":$" + col + "$" + last);
      EXPECT_EQ(series[i]->find("c:cat")->text_of("c:f"),
                "'Comparación'!$A$" + std::to_string(header + 1) + ":$A$" + last);
      EXPECT_EQ(series[i]->find("c:spPr")->find("a:srgbClr")->attr("val"), colours[i]);
    }
    EXPECT_EQ(chart.xml->find("c:valAx")->find("c:min")->attr("val"), "0");
    const Sheet& s = w->sheet;
    EXPECT_EQ(shown(s, "A" + std::to_string(header)), "Servicio");
    EXPECT_EQ(shown(s, "D" + std::to_string(header)), "Negativo");
    // The odd groups are all negative: the largest odd one has the most.
    const int most = c.groups % 2 ? c.groups - 2 : c.groups - 1;
    EXPECT_EQ(shown(s, "A" + std::to_string(header + 1)), "G" + std::to_string(most));
    EXPECT_EQ(number(s, "D" + std::to_string(header + 1)), most + 1);
    // With 3 groups all have fewer than five comments; G0 and G1 are both fully negative, and G1
    // leads with 2 comments against 1. With 16 groups the small ones go to the end, and G15 leads
    // the rest with 16 of 16.
    EXPECT_EQ(shown(s, "A5"), "G" + std::to_string(most));  // all negative, and the largest
  }
}

// A column of free text chosen by mistake: every row its own group.
TEST(ComparisonSheet, ManyGroupsStillWriteAValidSheetWithAWarning) {
  // The warning has to be absent at 100 groups and present at 1000. Where between the two it
  // starts is not fixed here.
  struct Case {
    int groups;
    bool warned;
  } cases[] = {{100, false}, {1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    std::vector<Row> rows;
    for (int g = 0; g < c.groups; ++g)
      rows.push_back({"Comentario libre " + std::to_string(g), "NEUTRAL", 0, "Comida"});
    const auto w = write_compared(rows, "Comments");
    EXPECT_THAT(w->console, HasSubstr("✓ Comparison sheet created: " + std::to_string(c.groups) +
                                      " groups by 'Comments'\n"));
    // The search result is compared with the flag, so an unwanted warning fails just as a missing
    // one does.
    EXPECT_EQ(w->console.find("⚠ 'Comments' has " + std::to_string(c.groups) +
                              " distinct values: a column with fewer") != std::string::npos,
              c.warned);
    // The program's own reader takes every sheet back.
    const std::vector<NamedSheet> sheets = read_workbook(w->xlsx);
    ASSERT_EQ(sheets.size(), 4u);
    EXPECT_EQ(shown(w->sheet, "A" + std::to_string(5 + c.groups)), "Total");
    EXPECT_EQ(number(w->sheet, "B" + std::to_string(5 + c.groups)), c.groups);
    ASSERT_EQ(w->sheet.charts.size(), 1u);
    const int header = 5 + c.groups + 2;
    // The chart keeps to 15 groups however long the table is: with 100 groups the header is in row
    // 107 and the categories are in rows 108 to 122.
    EXPECT_EQ(
        w->sheet.charts[0].xml->find("c:cat")->text_of("c:f"),
        "'Comparación'!$A$" + std::to_string(header + 1) + ":$A$" + std::to_string(header + 15));
  }
}

// More groups than a reader can compare: refused before anything is
// written, naming the column and its count; spellings of one value count
// once.
TEST(ComparisonSheet, MoreThanAThousandGroupsAreRefused) {
  // The two sides of the limit: 1000 is the last count accepted and 1001 the first refused.
  struct Case {
    int groups;
    bool refused;
  } cases[] = {{1000, false}, {1001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    Grouping grouping{"Response ID", {}};
    for (int g = 0; g < c.groups; ++g) {
      // Each value goes in twice, the second time in capitals and with a space at the end. 1000
      // groups thus come from 2000 values, and a count of raw values would refuse them.
      grouping.values.push_back("Valor " + std::to_string(g));
      grouping.values.push_back("VALOR " + std::to_string(g) + " ");
    }
    EXPECT_EQ(group_count(grouping), static_cast<std::size_t>(c.groups));
    if (!c.refused) {
      EXPECT_NO_THROW(check_group_count(grouping));
      continue;
    }
    // Caught by hand and not with EXPECT_THROW, because the message is checked too. The failure
    // after the call reports a check that did not throw.
    try {
      check_group_count(grouping);
      ADD_FAILURE() << "not refused";
    } catch (const TooManyGroups& e) {
      EXPECT_STREQ(e.what(),
                   "Cannot compare by 'Response ID': it has 1001 distinct values, and a "
                   "comparison shows at most 1000 groups. Choose a column with fewer values (a "
                   "service, a ward, a centre).");
    }
    TempDir dir;
    // One default record per value, so that records and groups have the same length and the number
    // of groups is the only reason to refuse.
    std::vector<ResultRecord> records(grouping.values.size());
    std::ostringstream out;
    // write_report has to refuse by itself, whether or not its caller ran check_group_count first.
    EXPECT_THROW(write_report(records, dir.file("r.xlsx"), dir.file("r.csv"), out,
                              FileAccess::kUsual, &grouping),
                 TooManyGroups);
    // Neither file may exist, so the check has to come before either of them is created.
    EXPECT_FALSE(std::filesystem::exists(dir.file("r.xlsx")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("r.csv")));
  }
}

}  // namespace
}  // namespace mirelund::comparison_tests
