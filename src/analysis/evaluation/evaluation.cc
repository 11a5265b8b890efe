/*
 * Measures how far the model's answers agree with labels a person typed into the sheet, and prints
 * the result. Hand columns become one text per data row; evaluate then pairs entry i with record
 * i, so both lists must keep the sheet's order. Comparisons first gather counts and derive shares
 * from them, with NaN standing for a share that has no denominator until share_text turns it into
 * "N/A". Reading comes first because it rejects unknown hand sentiments, which the comparison
 * would otherwise pass over as unlabelled.
 */
#include "analysis/evaluation/evaluation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "analysis/text/cell_value.h"
#include "analysis/text/text.h"

namespace mirelund {
namespace {

double ratio(std::size_t numerator, std::size_t denominator) {
  return denominator == 0 ? kUndefined
                          : static_cast<double>(numerator) / static_cast<double>(denominator);
}

// The index of a sentiment among kSentimentLabels, as sentiment_label reads
// it (trimmed, upper case), or -1.
int sentiment_index(std::string_view sentiment) {
  const std::string label = sentiment_label(sentiment);
  for (std::size_t i = 0; i < kSentimentLabels.size(); ++i)
    if (label == kSentimentLabels[i]) return static_cast<int>(i);
  return -1;
}

// The normalised labels of a topics text: split at each ";" (the records
// join with "; ", and a person typing may leave the space out), trimmed,
// empty pieces and repeats dropped.
std::set<std::string> topic_set(std::string_view topics, const TopicNormalizer& normalize) {
  std::set<std::string> labels;
  std::size_t start = 0;
  // The bound includes topics.size(), where substr still yields a valid empty piece, so an empty
  // text or a trailing ";" adds nothing. For "Trato;Citas" (11 characters) the pieces start at 0
  // and 6; the next start is 12, which ends the loop.
  while (start <= topics.size()) {
    std::size_t end = topics.find(';', start);
    if (end == std::string_view::npos) end = topics.size();
    const std::string piece = trim(topics.substr(start, end - start));
    if (!piece.empty()) {
      // Normalising comes before the insertion, so two spellings that lead to one label count once
      // per comment.
      std::string label = normalize(piece);
      if (!label.empty()) labels.insert(std::move(label));
    }
    start = end + 1;
  }
  return labels;
}

std::vector<std::string> column_texts(const SheetTable& table, const std::string& column) {
  std::vector<std::string> texts;
  if (column.empty()) return texts;
  const std::size_t c = column_index(table, column);
  texts.reserve(table.rows.size());
  for (const auto& row : table.rows) {
    const CellValue cell = row[c];
    // A missing cell still takes its place as an empty text; skipping it would shift every later
    // label onto the wrong record.
    texts.push_back(cell.is_missing() ? std::string() : trim(text_form(cell)));
  }
  return texts;
}

}  // namespace

double LabelScores::precision() const { return ratio(agreed, model); }
double LabelScores::recall() const { return ratio(agreed, hand); }
// Defined as long as either side used the label, even where precision or recall is NaN. With hand
// 4, model 2 and agreed 2, precision is 1, recall 0.5 and F1 4/6, about 0.67.
double LabelScores::f1() const { return ratio(2 * agreed, hand + model); }

HandLabels read_hand_labels(const SheetTable& table, const std::string& sentiment_column,
                            const std::string& topics_column) {
  HandLabels hand;
  hand.sentiment_column = sentiment_column;
  hand.topics_column = topics_column;
  hand.sentiments = column_texts(table, sentiment_column);
  hand.topics = column_texts(table, topics_column);
  for (std::size_t i = 0; i < hand.sentiments.size(); ++i) {
    const std::string& value = hand.sentiments[i];
    // An empty text passes, since it means the row was not labelled.
    if (!value.empty() && sentiment_index(value) < 0)
      throw std::runtime_error(
          fmt::format("column \"{}\", row {}: \"{}\" is not POSITIVO, NEUTRAL or NEGATIVO",
                      sentiment_column, i + 2, value));
  }
  return hand;
}

SentimentAgreement compare_sentiments(const std::vector<ResultRecord>& records,
                                      const std::vector<std::string>& hand) {
  SentimentAgreement result;
  for (std::size_t k = 0; k < kSentimentLabels.size(); ++k)
    result.per_label[k].label = kSentimentLabels[k];
  const std::size_t n = std::min(records.size(), hand.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int h = sentiment_index(hand[i]);
    if (h < 0) continue;  // not labelled (read_hand_labels refuses other texts)
    // Tested ahead of the label lookup, which would return -1 for it and count the row under
    // other_label instead.
    if (records[i].sentiment == kNoResponse) {
      ++result.no_response;
      continue;
    }
    const int m = sentiment_index(records[i].sentiment);
    if (m < 0) {
      ++result.other_label;
      continue;
    }
    ++result.compared;
    ++result.confusion[h][m];
  }
  std::size_t agreeing = 0;
  double chance = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    LabelScores& s = result.per_label[k];
    for (std::size_t j = 0; j < 3; ++j) {
      // Row k of the table sums to the hand's uses of label k, column k to the model's, and the
      // diagonal cell holds their agreement.
      s.hand += result.confusion[k][j];
      s.model += result.confusion[j][k];
    }
    s.agreed = result.confusion[k][k];
    agreeing += s.agreed;
    // The guard keeps NaN out of the sum. Chance agreement adds up, per label, the product of both
    // sides' shares: with hand and model totals of 5, 3 and 2 out of 10, it is 0.25 + 0.09 + 0.04
    // = 0.38. If 8 of the 10 agree, kappa is (0.8 - 0.38) / 0.62, about 0.68.
    if (result.compared > 0)
      chance += ratio(s.hand, result.compared) * ratio(s.model, result.compared);
  }
  result.raw_agreement = ratio(agreeing, result.compared);
  // Cohen's kappa, (po − pe) / (1 − pe): undefined when both sides use one
  // and the same label throughout, so that chance alone agrees fully.
  if (result.compared > 0 && chance < 1)
    result.kappa = (result.raw_agreement - chance) / (1 - chance);
  return result;
}

TopicAgreement compare_topics(const std::vector<ResultRecord>& records,
                              const std::vector<std::string>& hand,
                              const TopicNormalizer& normalize) {
  TopicAgreement result;
  std::map<std::string, LabelScores> by_label;
  const std::size_t n = std::min(records.size(), hand.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::set<std::string> wanted = topic_set(hand[i], normalize);
    // Without hand topics there is nothing to judge against, so the model's topics here do not
    // lower its precision.
    if (wanted.empty()) continue;
    if (records[i].sentiment == kNoResponse) {
      ++result.no_response;
      continue;
    }
    ++result.compared;
    const std::set<std::string> given = topic_set(records[i].topics, normalize);
    for (const std::string& label : wanted) {
      LabelScores& s = by_label[label];
      ++s.hand;
      if (given.count(label)) ++s.agreed;
    }
    // A topic only the model gave gets an entry too, with hand at 0: its recall is NaN, while its
    // precision and F1 are 0.
    for (const std::string& label : given) ++by_label[label].model;
  }
  for (auto& [label, scores] : by_label) {
    scores.label = label;
    result.micro.hand += scores.hand;
    result.micro.model += scores.model;
    result.micro.agreed += scores.agreed;
    result.per_topic.push_back(scores);
  }
  // The map delivered the labels in name order, and a stable sort keeps that order among equal
  // hand counts.
  std::stable_sort(result.per_topic.begin(), result.per_topic.end(),
                   [](const LabelScores& a, const LabelScores& b) { return a.hand > b.hand; });
  return result;
}

Evaluation evaluate(const std::vector<ResultRecord>& records, const HandLabels& hand,
                    const TopicNormalizer& normalize) {
  Evaluation evaluation;
  evaluation.sentiment_column = hand.sentiment_column;
  evaluation.topics_column = hand.topics_column;
  // The column name decides, not the number of labels: a named column without any labels still
  // yields a result, with 0 compared and undefined shares.
  if (!hand.sentiment_column.empty())
    evaluation.sentiment = compare_sentiments(records, hand.sentiments);
  if (!hand.topics_column.empty())
    evaluation.topics = compare_topics(records, hand.topics, normalize);
  return evaluation;
}

std::string share_text(double value) {
  if (std::isnan(value)) return "N/A";
  // A kappa a hair below zero reads 0.00, not -0.00.
  return fixed_decimals(std::fabs(value) < 0.005 ? 0.0 : value, 2);
}

void print_evaluation(const Evaluation& evaluation, std::ostream& out) {
  const std::string rule(60, '=');
  out << "\n" << rule << "\nEVALUACIÓN FRENTE A ETIQUETAS MANUALES\n" << rule << "\n";
  const auto left_out = [&out](std::size_t no_response, std::size_t other_label) {
    if (no_response == 0 && other_label == 0) return;
    out << "  No comparados: " << no_response << " sin respuesta del modelo";
    if (other_label > 0) out << ", " << other_label << " con otra etiqueta";
    out << "\n";
  };
  if (const auto& s = evaluation.sentiment) {
    out << "Sentimiento: " << s->compared << " comentarios comparados\n";
    left_out(s->no_response, s->other_label);
    out << "  Acuerdo: " << share_text(s->raw_agreement)
        << "   Kappa de Cohen: " << share_text(s->kappa) << "\n";
    out << fmt::format("  {:<16}{:>10}{:>10}{:>10}\n", "Manual \\ Modelo", kSentimentLabels[0],
                       kSentimentLabels[1], kSentimentLabels[2]);
    for (std::size_t h = 0; h < 3; ++h)
      out << fmt::format("  {:<16}{:>10}{:>10}{:>10}\n", kSentimentLabels[h], s->confusion[h][0],
                         s->confusion[h][1], s->confusion[h][2]);
    for (const LabelScores& l : s->per_label)
      out << fmt::format("  {:<16}precisión {}  exhaustividad {}\n", l.label,
                         share_text(l.precision()), share_text(l.recall()));
  }
  if (const auto& t = evaluation.topics) {
    out << "Temas: " << t->compared << " comentarios comparados\n";
    // Topics have no counterpart to other_label, so the second count is fixed at 0 and its phrase
    // never appears.
    left_out(t->no_response, 0);
    out << "  F1 (micro): " << share_text(t->micro.f1()) << "   precisión "
        << share_text(t->micro.precision()) << ", exhaustividad " << share_text(t->micro.recall())
        << "\n";
    for (const LabelScores& l : t->per_topic)
      out << "  " << l.label << ": F1 " << share_text(l.f1()) << " (precisión "
          << share_text(l.precision()) << ", exhaustividad " << share_text(l.recall()) << "; "
          << l.hand << " manual, " << l.model << " modelo)\n";
  }
}

}  // namespace mirelund
