/*
 * Checks the figures that compare the model's sentiments and topics with labels given by hand,
 * against values worked out on paper. Sentiment cases start from a confusion table, which is
 * unrolled into paired records and labels and must come back unchanged from the comparison. Topic
 * cases go through a small normaliser first. Other tests cover reading the hand labels from a
 * sheet and turning the results into text. Records and hand labels are matched by position, so the
 * two lists must keep the same length and order.
 */
#include "analysis/evaluation/evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace mirelund {
namespace {

ResultRecord record(const std::string& sentiment, const std::string& topics = "") {
  ResultRecord r;
  r.sentiment = sentiment;
  r.topics = topics;
  return r;
}

// Records and hand labels that fill a confusion table: cell [h][m] times a
// comment labelled h by hand and m by the model.
struct Labelled {
  std::vector<ResultRecord> records;
  std::vector<std::string> hand;
};
// Both lists grow in the same step, which keeps entry i of one paired with entry i of the other. A
// table {20, 5, 0}, {10, 15, 0}, {0, 0, 0} gives 50 pairs, the first 20 of them POSITIVO on both
// sides.
Labelled from_confusion(const std::array<std::array<std::size_t, 3>, 3>& table) {
  Labelled l;
  for (std::size_t h = 0; h < 3; ++h)
    for (std::size_t m = 0; m < 3; ++m)
      for (std::size_t i = 0; i < table[h][m]; ++i) {
        l.records.push_back(record(kSentimentLabels[m]));
        l.hand.push_back(kSentimentLabels[h]);
      }
  return l;
}

// NaN is not near anything, itself included, so an undefined share needs its own check; the
// tolerance absorbs rounding in the defined ones.
void expect_share(double actual, double expected, const std::string& what) {
  if (std::isnan(expected))
    EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
  else
    EXPECT_NEAR(actual, expected, 1e-9) << what;
}

TEST(CompareSentiments, KappaAndAgreementAsComputedByHand) {
  struct Case {
    const char* name;
    std::array<std::array<std::size_t, 3>, 3> table;
    double agreement;
    double kappa;
  };
  const Case cases[] = {
      // po = 1, pe = 0.5.
      {"perfect, two labels", {{{2, 0, 0}, {0, 0, 0}, {0, 0, 2}}}, 1.0, 1.0},
      // po = 35/50, pe = 25/50·30/50 + 25/50·20/50 = 0.5: (0.7 − 0.5) / 0.5.
      {"two labels", {{{20, 5, 0}, {10, 15, 0}, {0, 0, 0}}}, 0.7, 0.4},
      // po = 21/30, pe = (15·11 + 8·8 + 7·11) / 900 = 0.34: 0.36 / 0.66.
      {"three labels", {{{10, 2, 3}, {1, 5, 2}, {0, 1, 6}}}, 0.7, 0.36 / 0.66},
      // po = 0, pe = 0.5.
      {"always the other label", {{{0, 0, 1}, {0, 0, 0}, {1, 0, 0}}}, 0.0, -1.0},
      // Chance agreement is 1: kappa is undefined.
      {"one label throughout", {{{0, 0, 0}, {0, 4, 0}, {0, 0, 0}}}, 1.0, kUndefined},
      {"nothing compared", {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, kUndefined, kUndefined},
  };
  for (const Case& c : cases) {
    const Labelled l = from_confusion(c.table);
    const SentimentAgreement s = compare_sentiments(l.records, l.hand);
    // Rows are the hand labels and columns the model's. The lopsided tables, such as 5 against 10
    // off the diagonal, would show up a swap of the two.
    EXPECT_EQ(s.confusion, c.table) << c.name;
    expect_share(s.raw_agreement, c.agreement, std::string(c.name) + " agreement");
    expect_share(s.kappa, c.kappa, std::string(c.name) + " kappa");
  }
}

TEST(CompareSentiments, PrecisionAndRecallPerLabel) {
  const Labelled l = from_confusion({{{10, 2, 3}, {1, 5, 2}, {0, 1, 6}}});
  const SentimentAgreement s = compare_sentiments(l.records, l.hand);
  // Columns (model) 11, 8, 11; rows (hand) 15, 8, 7.
  const double precision[] = {10.0 / 11, 5.0 / 8, 6.0 / 11};
  const double recall[] = {10.0 / 15, 5.0 / 8, 6.0 / 7};
  // The scores must come in the order of kSentimentLabels, the same order that indexes the table.
  // For the first label, precision is 10 / (10 + 1 + 0) and recall 10 / (10 + 2 + 3).
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(s.per_label[k].label, kSentimentLabels[k]);
    expect_share(s.per_label[k].precision(), precision[k], s.per_label[k].label);
    expect_share(s.per_label[k].recall(), recall[k], s.per_label[k].label);
  }
}

TEST(CompareSentiments, LeavesOutUnlabelledUnansweredAndOtherLabels) {
  const std::vector<ResultRecord> records = {record("POSITIVO"), record(" positivo "),
                                             record("NEGATIVO"), record(kNoResponse),
                                             record("MIXTO"),    record("NEUTRAL")};
  const std::vector<std::string> hand = {"POSITIVO", "positivo", "",
                                         "NEGATIVO", "NEUTRAL",  "NEGATIVO"};
  // Spaces and letter case do not matter, so row 2 agrees. Row 4 counts as unanswered and row 5,
  // with MIXTO, as another label; neither enters the confusion table.
  const SentimentAgreement s = compare_sentiments(records, hand);
  EXPECT_EQ(s.compared, 3u);  // rows 1, 2 and 6; row 3 has no hand label
  EXPECT_EQ(s.no_response, 1u);
  EXPECT_EQ(s.other_label, 1u);
  EXPECT_EQ(s.confusion[0][0], 2u);
  // Row 6: NEGATIVO by hand is index 2, NEUTRAL from the model is index 1.
  EXPECT_EQ(s.confusion[2][1], 1u);
  expect_share(s.raw_agreement, 2.0 / 3, "agreement");
}

// The headers are fixed, so a row passed in needs its cells in the order id, manual, temas.
SheetTable sheet(const std::vector<std::vector<CellValue>>& rows) {
  SheetTable t;
  t.headers = {"id", "manual", "temas"};
  t.rows = rows;
  return t;
}

TEST(ReadHandLabels, TrimmedTextsOnePerRowAndMissingCellsEmpty) {
  const SheetTable t =
      sheet({{CellValue::whole(1), CellValue::text(" negativo "), CellValue()},
             {CellValue::whole(2), CellValue(), CellValue::text("Comida; Trato")}});
  const HandLabels hand = read_hand_labels(t, "manual", "temas");
  // Reading trims but keeps the letter case, and a missing cell still takes its place so that
  // later rows stay aligned with their records.
  EXPECT_EQ(hand.sentiments, (std::vector<std::string>{"negativo", ""}));
  // The topics of a cell stay one unsplit text here; the comparison takes them apart.
  EXPECT_EQ(hand.topics, (std::vector<std::string>{"", "Comida; Trato"}));
  // An empty column name means the column was not asked for: the list is empty, not filled with
  // blank labels.
  EXPECT_TRUE(read_hand_labels(t, "", "temas").sentiments.empty());
}

TEST(ReadHandLabels, AnUnknownLabelOrColumnIsAnErrorNamingIt) {
  const SheetTable t = sheet({{CellValue::whole(1), CellValue::text("POSITIVO"), CellValue()},
                              {CellValue::whole(2), CellValue::text("Bueno"), CellValue()}});
  try {
    read_hand_labels(t, "manual", "");
    // Reached if the unknown label is accepted; without it the test would then pass unnoticed.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The row number is the one seen in the sheet: the headers take row 1, so the second data row
    // is row 3.
    EXPECT_STREQ(e.what(),
                 "column \"manual\", row 3: \"Bueno\" is not POSITIVO, NEUTRAL or NEGATIVO");
  }
  // Column names are matched with their letter case: the sheet has "temas", not "Temas".
  EXPECT_THROW(read_hand_labels(t, "", "Temas"), std::runtime_error);
}

// A stand-in for the report's normaliser: folds two spellings together.
std::string fold(const std::string& topic) {
  // Topics not named here come back as they are, so a test can tell merged names from untouched
  // ones.
  if (topic == "comida" || topic == "Comida") return "Comida";
  if (topic == "Limpieza" || topic == "Instalaciones") return "Instalaciones";
  return topic;
}

TEST(CompareTopics, PerTopicAndMicroScoresAfterNormalising) {
  const std::vector<ResultRecord> records = {
      record("NEGATIVO", "comida; Limpieza"),  // Comida agreed, Instalaciones extra
      record("POSITIVO", "Trato"),             // Trato agreed, Personal missed
      record("NEUTRAL", "Comida"),             // no hand topics: left out
      record(kNoResponse),                     // unanswered: counted, left out
      record("NEGATIVO", "Citas; Citas"),      // a repeat counts once
  };
  const std::vector<std::string> hand = {"Comida", "Trato;Personal", "", "Comida",
                                         "Citas; Instalaciones"};
  // Topics are split at semicolons, with or without a space after. Rows 1, 2 and 5 are compared;
  // the Comida given by hand in row 4 stays out of the totals because the model gave no answer.
  const TopicAgreement t = compare_topics(records, hand, fold);
  EXPECT_EQ(t.compared, 3u);
  EXPECT_EQ(t.no_response, 1u);
  // Hand: Comida 1, Trato 1, Personal 1, Citas 1, Instalaciones 1 (5);
  // model: Comida 1, Instalaciones 1, Trato 1, Citas 1 (4); agreed 3.
  EXPECT_EQ(t.micro.hand, 5u);
  EXPECT_EQ(t.micro.model, 4u);
  EXPECT_EQ(t.micro.agreed, 3u);
  expect_share(t.micro.precision(), 3.0 / 4, "micro precision");
  expect_share(t.micro.recall(), 3.0 / 5, "micro recall");
  // F1 is 2 · agreed / (hand + model), here 2·3 / (5 + 4).
  expect_share(t.micro.f1(), 6.0 / 9, "micro F1");
  std::map<std::string, LabelScores> by;
  for (const LabelScores& s : t.per_topic) by[s.label] = s;
  // Checked before the lookups below, since indexing the map with an absent topic would quietly
  // add an empty entry.
  ASSERT_EQ(by.size(), 5u);
  // The model gives Instalaciones in row 1 and the hand in row 5. Agreement is counted within a
  // comment, so both shares are 0/1.
  expect_share(by["Instalaciones"].precision(), 0.0, "Instalaciones precision");
  expect_share(by["Instalaciones"].recall(), 0.0, "Instalaciones recall");
  // The model never gives Personal, so precision is 0/0 and undefined, while F1 is 2·0 / (1 + 0) =
  // 0.
  expect_share(by["Personal"].precision(), kUndefined, "Personal precision");
  expect_share(by["Personal"].f1(), 0.0, "Personal F1");
  expect_share(by["Citas"].f1(), 1.0, "Citas F1");
}

TEST(ShareText, TwoDecimalsNoNegativeZeroAndNotApplicable) {
  EXPECT_EQ(share_text(0.545454), "0.55");
  // Rounded to two decimals this would print as "-0.00"; the sign must go, while a true negative
  // such as -0.25 keeps it.
  EXPECT_EQ(share_text(-1e-17), "0.00");
  EXPECT_EQ(share_text(-0.25), "-0.25");
  EXPECT_EQ(share_text(kUndefined), "N/A");
}

TEST(PrintEvaluation, ShowsTheFiguresAndWhatWasLeftOut) {
  Labelled l = from_confusion({{{10, 2, 3}, {1, 5, 2}, {0, 1, 6}}});
  // An unanswered record and its hand label are added together to keep the lists paired. The total
  // compared stays at 30 and the extra one shows up as not compared.
  l.records.push_back(record(kNoResponse));
  l.hand.push_back("NEUTRAL");
  Evaluation e;
  e.sentiment = compare_sentiments(l.records, l.hand);
  e.topics = compare_topics({record("POSITIVO", "Comida")}, {"Comida"}, fold);
  std::ostringstream out;
  print_evaluation(e, out);
  const std::string text = out.str();
  // The expected 0.70 is 21/30 and 0.55 is 0.36 / 0.66 rounded. The spaces inside the lines count
  // too, so a change of column width fails here.
  for (const char* line :
       {"EVALUACIÓN FRENTE A ETIQUETAS MANUALES\n", "Sentimiento: 30 comentarios comparados\n",
        "  No comparados: 1 sin respuesta del modelo\n", "  Acuerdo: 0.70   Kappa de Cohen: 0.55\n",
        "  POSITIVO                10         2         3\n",
        "  F1 (micro): 1.00   precisión 1.00, exhaustividad 1.00\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

}  // namespace
}  // namespace mirelund
