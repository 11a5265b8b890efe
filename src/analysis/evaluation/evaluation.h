// Agreement between the model's answers and labels that a person gave by
// hand in the workbook: for sentiment, raw agreement, Cohen's kappa, the
// confusion table and per-label precision and recall; for topics, per-topic
// precision, recall and F1 and their micro average. Used by the report's
// "Evaluación" sheet, the console and bench/quality.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/records/records.h"
#include "analysis/workbook/workbook.h"

namespace mirelund {

// The three sentiment labels, in the order of the confusion table's rows
// and columns.
inline constexpr std::array<const char*, 3> kSentimentLabels = {"POSITIVO", "NEUTRAL", "NEGATIVO"};

inline constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();

// How one label fares: `hand` times the hand labels give it, `model` times
// the model does, `agreed` times both do on the same comment. A share whose
// denominator is zero is NaN (shown as "N/A").
struct LabelScores {
  std::string label;
  std::size_t hand = 0;
  std::size_t model = 0;
  std::size_t agreed = 0;
  double precision() const;  // agreed / model
  double recall() const;     // agreed / hand
  double f1() const;         // 2·agreed / (hand + model)
};

// Comments are compared when they have a hand label and the model answered
// them with one of the three labels (case and surrounding space aside);
// those the model left unanswered ("NO_RESPONSE") or answered with another
// label are counted, not compared.
struct SentimentAgreement {
  std::size_t compared = 0;
  std::size_t no_response = 0;
  std::size_t other_label = 0;
  std::array<std::array<std::size_t, 3>, 3> confusion{};  // [hand][model], kSentimentLabels order
  double raw_agreement = kUndefined;                      // agreeing / compared
  double kappa = kUndefined;                              // Cohen's; NaN when chance agreement is 1
  std::array<LabelScores, 3> per_label;
};

// Comments are compared when they have hand topics and the model answered
// them; each side's topics are the set of their normalised labels.
struct TopicAgreement {
  std::size_t compared = 0;
  std::size_t no_response = 0;
  std::vector<LabelScores> per_topic;  // most often given by hand first, then by name
  LabelScores micro;                   // the sums over all topics
};

// What the hand columns say, one entry per record; empty: not labelled.
struct HandLabels {
  std::string sentiment_column;  // empty when no sentiment column was named
  std::string topics_column;     // empty when no topics column was named
  std::vector<std::string> sentiments;
  std::vector<std::string> topics;
};

struct Evaluation {
  std::string sentiment_column;  // the hand columns compared, as HandLabels names them
  std::string topics_column;
  std::optional<SentimentAgreement> sentiment;
  std::optional<TopicAgreement> topics;
};

using TopicNormalizer = std::function<std::string(const std::string&)>;

// Reads the hand columns of a sheet (trimmed text forms; a missing cell is
// empty), one per data row, so entry i belongs to merge_results' record i.
// Either column name may be empty (not asked for). Throws std::runtime_error
// as column_index does for a missing column, and for a hand sentiment that
// is none of the three labels: 'column "{name}", row {n}: "{value}" is not
// POSITIVO, NEUTRAL or NEGATIVO', n counting the sheet's rows with the
// header as row 1. Meant to run before any request is sent.
HandLabels read_hand_labels(const SheetTable& table, const std::string& sentiment_column,
                            const std::string& topics_column);

// The comparison of each hand column read; `hand` has one entry per record.
SentimentAgreement compare_sentiments(const std::vector<ResultRecord>& records,
                                      const std::vector<std::string>& hand);
TopicAgreement compare_topics(const std::vector<ResultRecord>& records,
                              const std::vector<std::string>& hand,
                              const TopicNormalizer& normalize);
Evaluation evaluate(const std::vector<ResultRecord>& records, const HandLabels& hand,
                    const TopicNormalizer& normalize);

// "0.83", or "N/A" for NaN.
std::string share_text(double value);

// The console block "EVALUACIÓN FRENTE A ETIQUETAS MANUALES".
void print_evaluation(const Evaluation& evaluation, std::ostream& out);

}  // namespace mirelund
