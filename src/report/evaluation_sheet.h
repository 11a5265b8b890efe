// The report's sheet "Evaluación": how the model's answers agree with the
// labels given by hand (src/analysis/evaluation), written after the other
// sheets when a hand column was named.
#pragma once

#include <xlsxwriter.h>

#include <string>
#include <variant>
#include <vector>

#include "analysis/evaluation/evaluation.h"
#include "report/xlsx_writing.h"

namespace mirelund {

inline constexpr const char* kEvaluationSheet = "Evaluación";

// One cell of the sheet, row and column counted from 0. A share is a number
// shown with two decimals; an undefined share (a division by zero) is the
// text "N/A".
struct EvaluationCell {
  enum class Kind { kTitle, kHeading, kHeader, kText, kCount, kShare };
  int row = 0;
  int col = 0;
  std::variant<std::string, double> value;
  Kind kind = Kind::kText;
  bool operator==(const EvaluationCell&) const = default;
};

// The sheet's cells, in row order: a title and a note naming the hand
// columns, then a sentiment block (counts, agreement, kappa, the confusion
// table with hand labels as rows, per-label precision and recall) and a
// topic block (counts, micro scores, one row per topic), each only when
// its hand column was named.
std::vector<EvaluationCell> evaluation_cells(const Evaluation& evaluation);

// Adds the sheet to a workbook being written. Throws std::runtime_error
// when libxlsxwriter fails.
void add_evaluation_sheet(lxw_workbook* workbook, const Formats& formats,
                          const Evaluation& evaluation);

}  // namespace mirelund
