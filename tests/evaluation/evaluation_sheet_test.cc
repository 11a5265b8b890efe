/*
 * Checks how a finished evaluation is laid out as spreadsheet cells and written to a workbook. One
 * small sample, four records scored against hand labels, feeds all the tests. Two of them look at
 * the cell list in memory, finding a figure by the label in column A; the last goes through a real
 * file, written, closed and read back.
 */
#include "report/evaluation_sheet.h"

#include <gtest/gtest.h>

#include "analysis/workbook/workbook.h"
#include "test_support.h"

namespace mirelund {
namespace {

using Kind = EvaluationCell::Kind;

// Rows 1 and 3 agree, row 2 is NEUTRAL by hand and NEGATIVO by the model, and row 4 is unanswered,
// so agreement is 2/3. The topics pass through unchanged.
Evaluation sample_evaluation() {
  std::vector<ResultRecord> records(4);
  const char* model[] = {"POSITIVO", "NEGATIVO", "NEGATIVO", "NO_RESPONSE"};
  const char* topics[] = {"Comida", "Trato", "", ""};
  for (int i = 0; i < 4; ++i) {
    records[i].sentiment = model[i];
    records[i].topics = topics[i];
  }
  HandLabels hand;
  hand.sentiment_column = "Sentimiento (manual)";
  hand.topics_column = "Temas (manual)";
  hand.sentiments = {"POSITIVO", "NEUTRAL", "NEGATIVO", "POSITIVO"};
  hand.topics = {"Comida", "Comida", "", ""};
  return evaluate(records, hand, [](const std::string& t) { return t; });
}

// The cell at a row whose column A holds `label`, in column `col`.
const EvaluationCell* beside(const std::vector<EvaluationCell>& cells, const std::string& label,
                             int col, int after_row = 0) {
  // A label may stand in several blocks; the first match with a cell in the wanted column wins.
  // The pointer refers into `cells` and lasts as long as that vector.
  for (const EvaluationCell& c : cells)
    if (c.col == 0 && c.row >= after_row && c.value == std::variant<std::string, double>(label))
      for (const EvaluationCell& d : cells)
        if (d.row == c.row && d.col == col) return &d;
  return nullptr;
}

TEST(EvaluationCells, HoldTheFiguresBesideTheirNames) {
  const std::vector<EvaluationCell> cells = evaluation_cells(sample_evaluation());
  ASSERT_FALSE(cells.empty());
  EXPECT_EQ(cells[0].value,
            (std::variant<std::string, double>("Evaluación frente a etiquetas manuales")));
  EXPECT_EQ(cells[0].kind, Kind::kTitle);
  struct Row {
    const char* label;
    int col;
    std::variant<std::string, double> value;
  };
  const Row rows[] = {
      {"Comentarios comparados", 1, 3.0},
      {"Sin respuesta del modelo", 1, 1.0},
      {"Acuerdo", 1, 2.0 / 3},
      // Hand NEUTRAL once, answered NEGATIVO: row NEUTRAL, column NEGATIVO.
      {"NEUTRAL", 3, 1.0},
      {"F1 (micro)", 1, 0.5},  // hand Comida twice; model Comida once, Trato once: 2·1 / 4
      {"Trato", 1, 0.0},       // precision 0/1
      {"Trato", 2, std::string("N/A")},  // recall 0/0
  };
  for (const Row& r : rows) {
    const EvaluationCell* cell = beside(cells, r.label, r.col);
    ASSERT_NE(cell, nullptr) << r.label;
    // The variants must match in type as well as value, so a number never passes for the text N/A.
    EXPECT_EQ(cell->value, r.value) << r.label << " column " << r.col;
  }
}

TEST(EvaluationCells, OnlyTheBlocksOfTheColumnsNamed) {
  Evaluation e = sample_evaluation();
  e.topics.reset();
  e.topics_column.clear();
  const std::vector<EvaluationCell> cells = evaluation_cells(e);
  EXPECT_NE(beside(cells, "Kappa de Cohen", 1), nullptr);
  EXPECT_EQ(beside(cells, "F1 (micro)", 1), nullptr);
}

TEST(AddEvaluationSheet, WritesASheetThatReadsBack) {
  testing::TempDir dir;
  const std::string path = dir.file("report.xlsx");
  lxw_workbook* workbook = workbook_new(path.c_str());
  ASSERT_NE(workbook, nullptr);
  add_evaluation_sheet(workbook, make_formats(workbook), sample_evaluation());
  // Closing is what writes the file, so it has to come before the read.
  ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);

  const std::vector<NamedSheet> sheets = read_workbook(path);
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].name, "Evaluación");
  // Row 1 is the title (the header row of the table read), row 2 the note.
  const SheetTable& t = sheets[0].table;
  // Without the flag, a sheet lacking the kappa row would pass, as the loop would check nothing.
  bool found = false;
  for (const auto& row : t.rows)
    if (text_form(row[0]) == "Kappa de Cohen") {
      found = true;
      // Kappa is defined for the sample: po = 2/3, pe = (1·1 + 1·0 + 1·2) / 9 = 1/3, giving 0.5.
      EXPECT_FALSE(row[1].is_missing());
    }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace mirelund
