// score_quality REPORT.xlsx LABELLED.xlsx [OUT.xlsx]: how a report's answers agree with
// the hand labels of the workbook it was made from. Prints one line of
// tab-separated figures: comments without an answer, sentiment agreement,
// Cohen's kappa, topic micro-F1; then the evaluation's console block. With
// a third argument, also writes the sheet "Evaluación" into that workbook,
// as a report with the hand columns shows it.

#include <iostream>
#include <stdexcept>

#include "analysis/evaluation/evaluation.h"
#include "analysis/text/cell_value.h"
#include "analysis/workbook/workbook.h"
#include "report/evaluation_sheet.h"
#include "report/report.h"

namespace {

using namespace mirelund;

const SheetTable& sheet_named(const std::vector<NamedSheet>& sheets, const std::string& name) {
  for (const NamedSheet& s : sheets)
    if (s.name == name) return s.table;
  throw std::runtime_error("no sheet " + name);
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: score_quality REPORT.xlsx LABELLED.xlsx [OUT.xlsx]\n";
    return 2;
  }
  const std::vector<NamedSheet> report = read_workbook(argv[1]);
  const SheetTable& detail = sheet_named(report, "Resultados Detallados");
  const std::vector<NamedSheet> labelled = read_workbook(argv[2]);
  const SheetTable& survey = labelled.at(0).table;
  const HandLabels hand = read_hand_labels(survey, "Sentimiento (manual)", "Temas (manual)");

  const std::size_t topics = column_index(detail, "topics");
  const std::size_t sentiment = column_index(detail, "sentiment");
  std::vector<ResultRecord> records;
  std::size_t no_response = 0;
  for (const auto& row : detail.rows) {
    ResultRecord r;
    r.topics = row[topics].is_missing() ? "" : text_form(row[topics]);
    r.sentiment = text_form(row[sentiment]);
    no_response += r.sentiment == kNoResponse;
    records.push_back(std::move(r));
  }
  if (records.size() != hand.sentiments.size())
    throw std::runtime_error("the report and the labelled workbook differ in rows");

  const Evaluation e = evaluate(records, hand, normalize_topic);
  std::cout << no_response << '\t' << share_text(e.sentiment->raw_agreement) << '\t'
            << share_text(e.sentiment->kappa) << '\t' << share_text(e.topics->micro.f1()) << '\n';
  print_evaluation(e, std::cout);
  if (argc == 4) {
    lxw_workbook* workbook = workbook_new(argv[3]);
    if (workbook == nullptr) throw std::runtime_error(std::string("cannot write ") + argv[3]);
    add_evaluation_sheet(workbook, make_formats(workbook), e);
    if (workbook_close(workbook) != LXW_NO_ERROR)
      throw std::runtime_error(std::string("cannot write ") + argv[3]);
  }
} catch (const std::exception& e) {
  std::cerr << "score_quality: " << e.what() << "\n";
  return 1;
}
