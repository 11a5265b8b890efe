/*
 * Runs the pipeline on a small survey that carries hand labels, with a stub server answering for
 * the model. The labels either flow through to an agreement score on the console and a last
 * workbook sheet, or stop the run: a bad value makes run_pipeline throw before it asks the server
 * anything, and an absent column makes settings_for_run throw MissingColumns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "analysis/workbook/workbook.h"
#include "run/run.h"
#include "stub_server.h"
#include "test_support.h"

namespace mirelund {
namespace {

using ::testing::HasSubstr;
using testing::StubServer;
using testing::TempDir;

// Three comments, labelled by hand in two columns; the second has no hand
// sentiment, the third no hand topics.
SheetTable labelled_survey(const char* second_label = "") {
  SheetTable table;
  table.headers = {"Response ID", "Comments", "Manual", "Temas manual"};
  table.rows = std::vector<std::vector<CellValue>>{
      {CellValue::whole(1), CellValue::text("Muy amables"), CellValue::text("POSITIVO"),
       CellValue::text("Trato")},
      {CellValue::whole(2), CellValue::text("Esperé horas"), CellValue::text(second_label),
       CellValue::text("Tiempo de espera")},
      {CellValue::whole(3), CellValue::text("Regular"), CellValue::text("neutral"), CellValue()}};
  return table;
}

// id_col and text_col keep their RunConfig defaults, which have to match the headers of
// labelled_survey.
RunConfig labelled_config(const std::string& url, const TempDir& dir) {
  RunConfig c;
  // Five is more than the three rows, so one request carries them all and one canned reply answers
  // the whole survey.
  c.batches.batch_size = 5;
  c.batches.retry.waits.clear();
  c.server.model = "m";
  c.server.url = url;
  c.report = {dir.file("r.xlsx"), dir.file("r.csv")};
  c.gold_sentiment_col = "Manual";
  c.gold_topics_col = "Temas manual";
  return c;
}

TEST(RunWithHandLabels, AddsTheEvaluationSheetLastAndTheConsoleBlock) {
  StubServer server;
  // Row 3 is NEGATIVO here but "neutral" by hand, so sentiment agreement is 1 of 2, or 0.50. Both
  // topics in rows 1 and 2 match, giving F1 = 2·2 / (2·2 + 0 + 0) = 1.00.
  server.respond_with([](const testing::RecordedRequest&) {
    return testing::generated(
        R"({"analisis":[{"id":1,"temas":["Trato"],"sentimiento":"POSITIVO","puntuacion":7},)"
        R"({"id":2,"temas":["Espera"],"sentimiento":"NEGATIVO","puntuacion":-6},)"
        R"({"id":3,"temas":[],"sentimiento":"NEGATIVO","puntuacion":-1}]})");
  });
  TempDir dir;
  const SheetTable table = labelled_survey();
  std::ostringstream out;
  run_pipeline(table, labelled_config(server.url(), dir), {}, out);

  const std::string console = out.str();
  EXPECT_THAT(console, HasSubstr("✓ Evaluation sheet created\n"));
  EXPECT_THAT(console, HasSubstr("EVALUACIÓN FRENTE A ETIQUETAS MANUALES\n"));
  // Rows 1 and 3 have hand sentiments: one agrees.
  EXPECT_THAT(console, HasSubstr("Sentimiento: 2 comentarios comparados\n  Acuerdo: 0.50"));
  // Rows 1 and 2 have hand topics: "Espera" normalises to "Tiempo de espera".
  EXPECT_THAT(console, HasSubstr("F1 (micro): 1.00"));
  const std::vector<NamedSheet> sheets = read_workbook(dir.file("r.xlsx"));
  // back() on an empty vector is undefined, so the test has to stop here if no sheet was read.
  ASSERT_FALSE(sheets.empty());
  EXPECT_EQ(sheets.back().name, "Evaluación");
}

TEST(RunWithHandLabels, AnUnknownHandLabelStopsTheRunBeforeAnyRequest) {
  StubServer server;
  TempDir dir;
  const SheetTable table = labelled_survey("Bueno");
  std::ostringstream out;
  try {
    run_pipeline(table, labelled_config(server.url(), dir), {}, out);
    ADD_FAILURE() << "the run went on";
  } catch (const std::runtime_error& e) {
    // The message counts rows as the spreadsheet does: the headers are row 1, so the second
    // comment is row 3.
    EXPECT_STREQ(e.what(),
                 "column \"Manual\", row 3: \"Bueno\" is not POSITIVO, NEUTRAL or NEGATIVO");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(RunWithHandLabels, AMissingHandColumnIsAMissingColumn) {
  SheetTable table = labelled_survey();
  RunConfig choice;
  choice.gold_sentiment_col = "Sentimiento";
  choice.gold_topics_col = "Temas manual";
  try {
    settings_for_run(table, choice);
    ADD_FAILURE() << "no MissingColumns";
  } catch (const MissingColumns& e) {
    // "Temas manual" is in the sheet, so only the absent column is listed.
    EXPECT_EQ(e.missing, (std::vector<std::string>{"Sentimiento"}));
  }
}

}  // namespace
}  // namespace mirelund
