// A model's reply on its way to the report: the batch loop (replaying it
// from an answer journal, so that no server is needed), parsing, merging,
// the CSV and the three stages of the report workbook. Whatever the reply,
// the report is written and reads back, no number cell of it holds an
// infinite or NaN value, and only a reply that yields entries is journaled.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "analysis/model/answer.h"
#include "analysis/model/journal.h"
#include "analysis/model/ollama.h"
#include "analysis/model/prompt.h"
#include "analysis/records/records.h"
#include "fuzz_support.h"
#include "report/report.h"
#include "test_support.h"

namespace {

using mirelund::CellValue;
using mirelund::fuzz::check;
using mirelund::testing::read_file;

// Every number cell of a worksheet part holds a finite number: a cell with
// no type attribute, or t="n", carries its number in <v>.
void check_number_cells(std::string_view xml) {
  for (std::size_t at = xml.find("<c "); at != std::string_view::npos;
       at = xml.find("<c ", at + 1)) {
    const std::size_t tag_end = xml.find('>', at);
    check(tag_end != std::string_view::npos, "a cell tag without its end");
    const std::string_view tag = xml.substr(at, tag_end - at);
    if (tag.find(" t=\"") != std::string_view::npos &&
        tag.find(" t=\"n\"") == std::string_view::npos)
      continue;
    if (tag.ends_with("/")) continue;
    const std::size_t v = xml.find("<v>", tag_end);
    const std::size_t close = xml.find("</c>", tag_end);
    if (v == std::string_view::npos || v > close) continue;
    const std::size_t v_end = xml.find("</v>", v);
    const std::string number(xml.substr(v + 3, v_end - v - 3));
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    check(end == number.c_str() + number.size() && !number.empty() && std::isfinite(value),
          "a number cell that is not a finite number", number);
  }
}

void check_workbook_numbers(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  check(z != nullptr, "the report is no zip archive");
  const zip_int64_t entries = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (name.rfind("xl/worksheets/", 0) != 0) continue;
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string xml(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    check(f && zip_fread(f, xml.data(), st.size) == static_cast<zip_int64_t>(st.size),
          "a sheet of the report cannot be read", name);
    zip_fclose(f);
    check_number_cells(xml);
  }
  zip_close(z);
}

mirelund::SheetTable survey(const std::string& reply) {
  mirelund::SheetTable table;
  table.headers = {"Response ID", "Comments"};
  // The reply doubles as a comment, which reaches the detail sheet and the
  // CSV whatever its characters and length (the reader gives only UTF-8).
  const std::string comment =
      mirelund::fuzz::valid_utf8(reply) && !mirelund::trim(reply).empty() ? reply : "Sin texto";
  table.rows = mirelund::SheetRows({{CellValue::whole(1), CellValue::text("Muy buena atención")},
                                    {CellValue::text("2"), CellValue::text(comment)},
                                    {CellValue::real(3.5), CellValue::text("Mala comida")},
                                    {CellValue::missing(), CellValue::text("Sin identificador")}});
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path start = std::filesystem::current_path();
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const std::string folder = mirelund::fuzz::scratch_dir().string();
  const std::string journal_path = folder + "/pipeline.journal";
  const std::string xlsx = folder + "/pipeline_topic_analysis.xlsx";
  const std::string csv = folder + "/pipeline_topic_analysis.csv";
  std::filesystem::remove(journal_path);

  const mirelund::SheetTable table = survey(reply);
  const auto comments = mirelund::gather_comments(table, "Response ID", "Comments");
  check(comments.size() == 4, "the survey's comments were not all gathered");
  const std::string model = "gemma2:2b";
  const std::string body = mirelund::generate_request_body(
      mirelund::build_prompt(mirelund::build_comment_block(comments)), model);
  const std::string digest = mirelund::request_digest(body);
  const std::string journal_text = "mirelund answer journal 1\n" + digest + " " +
                                   std::to_string(reply.size()) + "\n" + reply + "\n";
  mirelund::fuzz::write_journal_file(journal_path, journal_text);

  std::ostringstream out;
  std::filesystem::current_path(folder);  // failed_batch.json goes here
  std::vector<mirelund::AnalysisEntry> entries;
  mirelund::BatchTally tally;
  {
    mirelund::AnswerJournal journal(journal_path, out);
    // A reply that yields nothing is asked for again: from an address that
    // fails at once, since no server may be reached.
    mirelund::BatchOptions options;
    options.batch_size = 10;
    options.retry.waits.clear();
    const auto backend =
        mirelund::make_backend({mirelund::Api::kOllama, "mirelund-fuzz://nowhere", model});
    mirelund::BatchRun run =
        mirelund::run_batches(comments, options, *backend, {}, out, {}, &journal);
    entries = std::move(run.entries);
    tally = run.tally;
  }
  const bool answers = mirelund::answer_answers_batch(reply, comments);
  check(entries.empty() == !answers, "entries differ from what the reply answers");
  check(tally.replayed == (answers ? 1 : 0), "a reply answering nothing was replayed");
  const auto matched = static_cast<std::size_t>(std::count_if(
      entries.begin(), entries.end(), [](const auto& e) { return e.row.has_value(); }));
  check(matched <= comments.size(), "more comments answered than sent");
  check(tally.unanswered_comments == comments.size() - matched,
        "the comments left unanswered were miscounted");
  check(tally.comments_to_ask_again == (answers ? 0u : comments.size()),
        "a batch answering nothing was not counted as one to ask again");

  const auto records = mirelund::merge_results(table, "Response ID", "Comments", entries);
  check(records.size() == table.rows.size(), "not one record per row");
  try {
    mirelund::write_report(records, xlsx, csv, out);
  } catch (const std::exception& e) {
    mirelund::fuzz::violated("the report could not be written", e.what());
  }
  std::filesystem::current_path(start);

  const auto sheets = mirelund::read_workbook(xlsx);
  check(sheets.size() == 3 && sheets[0].name == "Summary" &&
            sheets[1].name == "Resultados Detallados" && sheets[2].name == "Análisis de Temas",
        "the report's sheets do not read back");
  check(sheets[1].table.rows.size() == records.size(), "the detail sheet lost rows");
  for (const auto& sheet : sheets) mirelund::fuzz::check_table(sheet.table);
  check_workbook_numbers(xlsx);
  const std::string csv_text = read_file(csv);
  check(csv_text == mirelund::csv_text(records), "the CSV differs from its records");
  return 0;
}
