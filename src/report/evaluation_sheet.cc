/*
 * Lays out the evaluation as a plain list of cells first and writes that list to a workbook
 * second, so the layout can be built and compared without libxlsxwriter. evaluation_cells moves
 * one row cursor down through the title, the note and the blocks, and each block continues where
 * the one before left it. add_evaluation_sheet then turns each cell's kind into a format and its
 * value into a text or a number.
 */
#include "report/evaluation_sheet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace mirelund {
namespace {

using Kind = EvaluationCell::Kind;

// Collects cells at a row cursor. add, text, count and share leave `row` where it is, so several
// columns can be filled; the labelled_ helpers write a whole line and step to the next.
struct Cells {
  std::vector<EvaluationCell> cells;
  int row = 0;
  void add(int col, std::variant<std::string, double> value, Kind kind) {
    EvaluationCell cell;
    cell.row = row;
    cell.col = col;
    cell.value = std::move(value);
    cell.kind = kind;
    cells.push_back(std::move(cell));
  }
  void text(int col, const std::string& value, Kind kind = Kind::kText) { add(col, value, kind); }
  // The cell's variant has one numeric type, so counts are held as doubles too.
  void count(int col, std::size_t value) { add(col, static_cast<double>(value), Kind::kCount); }
  // An undefined share (a division by zero) is shown as "N/A".
  void share(int col, double value) {
    // The cell keeps Kind::kShare although it holds a text; add_evaluation_sheet tells the two
    // apart by the value's type and aligns "N/A" like a number.
    if (std::isnan(value))
      add(col, std::string("N/A"), Kind::kShare);
    else
      add(col, value, Kind::kShare);
  }
  void labelled_count(const char* label, std::size_t value) {
    text(0, label);
    count(1, value);
    ++row;
  }
  void labelled_share(const char* label, double value) {
    text(0, label);
    share(1, value);
    ++row;
  }
};

// Starts at the cursor and leaves it on the row after the last label, as topic_block does after
// its last topic.
void sentiment_block(Cells& c, const SentimentAgreement& s) {
  c.text(0, "Sentimiento", Kind::kHeading);
  ++c.row;
  c.labelled_count("Comentarios comparados", s.compared);
  c.labelled_count("Sin respuesta del modelo", s.no_response);
  c.labelled_count("Con otra etiqueta del modelo", s.other_label);
  c.labelled_share("Acuerdo", s.raw_agreement);
  c.labelled_share("Kappa de Cohen", s.kappa);
  ++c.row;
  c.text(0, "Manual \\ Modelo", Kind::kHeader);
  // Column 0 holds the hand labels, so model label m stands in column m + 1.
  for (int m = 0; m < 3; ++m) c.text(m + 1, kSentimentLabels[m], Kind::kHeader);
  ++c.row;
  // Rows are hand labels and columns are model labels: confusion[0][2] lands in the first row,
  // column 3. The loop header advances the cursor, so the step after the loop leaves a blank row.
  for (int h = 0; h < 3; ++h, ++c.row) {
    c.text(0, kSentimentLabels[h]);
    for (int m = 0; m < 3; ++m) c.count(m + 1, s.confusion[h][m]);
  }
  ++c.row;
  // The names must keep the order of the columns filled in the loop below.
  const char* headers[] = {"Etiqueta", "Precisión", "Exhaustividad", "Manual", "Modelo"};
  for (int col = 0; col < 5; ++col) c.text(col, headers[col], Kind::kHeader);
  ++c.row;
  for (const LabelScores& l : s.per_label) {
    c.text(0, l.label);
    c.share(1, l.precision());
    c.share(2, l.recall());
    c.count(3, l.hand);
    c.count(4, l.model);
    ++c.row;
  }
}

void topic_block(Cells& c, const TopicAgreement& t) {
  c.text(0, "Temas", Kind::kHeading);
  ++c.row;
  c.labelled_count("Comentarios comparados", t.compared);
  c.labelled_count("Sin respuesta del modelo", t.no_response);
  c.labelled_share("F1 (micro)", t.micro.f1());
  c.labelled_share("Precisión (micro)", t.micro.precision());
  c.labelled_share("Exhaustividad (micro)", t.micro.recall());
  ++c.row;
  const char* headers[] = {"Tema",   "Precisión", "Exhaustividad", "F1",
                           "Manual", "Modelo",    "Coinciden"};
  for (int col = 0; col < 7; ++col) c.text(col, headers[col], Kind::kHeader);
  ++c.row;
  for (const LabelScores& l : t.per_topic) {
    c.text(0, l.label);
    c.share(1, l.precision());
    c.share(2, l.recall());
    c.share(3, l.f1());
    c.count(4, l.hand);
    c.count(5, l.model);
    c.count(6, l.agreed);
    ++c.row;
  }
}

}  // namespace

// The title takes row 0 and the note row 1, so the first block starts at row 3 after a blank one.
// If both agreements are absent, only the title and the note come back.
std::vector<EvaluationCell> evaluation_cells(const Evaluation& evaluation) {
  Cells c;
  c.text(0, "Evaluación frente a etiquetas manuales", Kind::kTitle);
  ++c.row;
  std::string note = "Columnas manuales:";
  if (!evaluation.sentiment_column.empty())
    note += fmt::format(" sentimiento \"{}\"", evaluation.sentiment_column);
  // The comma is needed only after a sentiment column. With both named the note reads: sentimiento
  // "a", temas "b"; with topics alone it starts at temas.
  if (!evaluation.topics_column.empty())
    note += fmt::format("{} temas \"{}\"", evaluation.sentiment_column.empty() ? "" : ",",
                        evaluation.topics_column);
  note +=
      ". Se comparan los comentarios con etiqueta manual que el modelo respondió; las filas sin "
      "etiqueta manual quedan fuera.";
  c.text(0, note);
  c.row += 2;
  if (evaluation.sentiment) {
    sentiment_block(c, *evaluation.sentiment);
    // The block ends on the row after its last line, so one more step leaves a blank row before
    // the topics.
    ++c.row;
  }
  if (evaluation.topics) topic_block(c, *evaluation.topics);
  return c.cells;
}

void add_evaluation_sheet(lxw_workbook* workbook, const Formats& formats,
                          const Evaluation& evaluation) {
  lxw_worksheet* sheet = check_created(workbook_add_worksheet(workbook, kEvaluationSheet),
                                       "Adding the evaluation sheet");
  lxw_format* share = check_created(workbook_add_format(workbook), "Adding a cell format");
  format_set_num_format(share, "0.00");
  lxw_format* not_applicable = check_created(workbook_add_format(workbook), "Adding a cell format");
  format_set_align(not_applicable, LXW_ALIGN_RIGHT);
  // Headers above numbers stand right, over them.
  lxw_format* header[2];
  // header[0] keeps the default alignment for column 0, and header[1] stands right for the others;
  // the kHeader case below picks one by cell.col > 0.
  for (int right = 0; right < 2; ++right) {
    header[right] = check_created(workbook_add_format(workbook), "Adding a cell format");
    format_set_bold(header[right]);
    format_set_bottom(header[right], LXW_BORDER_THIN);
    if (right) format_set_align(header[right], LXW_ALIGN_RIGHT);
  }

  const std::vector<EvaluationCell> cells = evaluation_cells(evaluation);
  // Column 0 is at least 28 wide and at most 50, at 1.1 per byte of the longest label: 40 bytes
  // give 44, and 60 would give 66 and are held at 50. Rows 0 and 1 are passed over because the
  // long note would otherwise set the width.
  double name_width = 28;
  for (const EvaluationCell& cell : cells)
    if (cell.col == 0 && cell.kind == Kind::kText && cell.row > 1)
      name_width =
          std::max(name_width, std::min(50.0, 1.1 * std::get<std::string>(cell.value).size()));
  check(worksheet_set_column(sheet, 0, 0, name_width, nullptr), "Setting a column width");
  // Columns 1 to 6 cover the widest table, that of the topics, with seven columns.
  check(worksheet_set_column(sheet, 1, 6, 14, nullptr), "Setting a column width");

  for (const EvaluationCell& cell : cells) {
    const auto row = static_cast<lxw_row_t>(cell.row);
    const auto col = static_cast<lxw_col_t>(cell.col);
    lxw_format* format = nullptr;
    switch (cell.kind) {
      case Kind::kTitle:
        format = formats.bold14;
        break;
      case Kind::kHeading:
        format = formats.bold12;
        break;
      case Kind::kHeader:
        format = header[cell.col > 0];
        break;
      case Kind::kShare:
        format = std::holds_alternative<std::string>(cell.value) ? not_applicable : share;
        break;
      // Labels and counts keep the null format, which is the workbook's default.
      case Kind::kText:
      case Kind::kCount:
        break;
    }
    if (const auto* text = std::get_if<std::string>(&cell.value))
      write_text_cell(sheet, row, col, *text, format, "Writing an evaluation cell");
    else
      write_number_cell(sheet, row, col, std::get<double>(cell.value), format,
                        "Writing an evaluation cell");
  }
}

}  // namespace mirelund
