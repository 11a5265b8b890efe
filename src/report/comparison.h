// The comparison by group: sentiment and topics per value of a column the
// user names (a service, a ward, a survey wave), written as the report's
// fourth sheet, "Comparación".
#pragma once

#include <cstddef>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/records/records.h"

namespace mirelund {

// The column a report compares by, and the group of each record: values[i]
// is record i's (group_values gives them; empty for no value).
struct Grouping {
  std::string column;
  std::vector<std::string> values;
};

// The name a record without a group value is shown under.
inline constexpr const char* kNoGroupValue = "(sin valor)";

// Groups with fewer counted comments than this are shown in grey: their
// shares say little.
inline constexpr std::size_t kSmallGroup = 5;

// How many groups the chart and the topic blocks show: those with the most
// negative comments.
inline constexpr std::size_t kChartedGroups = 15;

// The most groups a comparison shows: more are not groups a reader can
// compare (an identifier or a free-text column chosen by mistake).
inline constexpr std::size_t kMaxGroups = 1000;

// A group column with more than kMaxGroups distinct values.
struct TooManyGroups : std::runtime_error {
  TooManyGroups(const std::string& column, std::size_t groups);
};

// The number of groups a comparison by `grouping` has: values that differ
// only in case, accents or surrounding space are one group.
std::size_t group_count(const Grouping& grouping);

// Throws TooManyGroups when group_count is above kMaxGroups: called before
// any request, so that a run never fails after its answers came.
void check_group_count(const Grouping& grouping);

// How many topics the topic blocks show, the most mentioned overall.
inline constexpr std::size_t kComparedTopics = 10;

// Above this many groups the console suggests a column with fewer values.
inline constexpr std::size_t kManyGroups = 100;

struct GroupStatistics {
  std::string name;     // the group's most frequent spelling (first seen on ties)
  RunStatistics stats;  // by compute_statistics' rules, over the group's records
};

// One topic across the charted groups.
struct TopicAcrossGroups {
  std::string label;         // as the topic analysis labels it (normalize_topic)
  std::size_t mentions = 0;  // over all records
  // Per charted group, in the order of Comparison::charted: its mentions
  // (0 for none) and the mean score of those mentions (NaN for none, or
  // when every score lies outside -10 to +10).
  std::vector<std::size_t> group_mentions;
  std::vector<double> group_means;
};

struct Comparison {
  std::string column;
  // Every group, the largest share of negative comments first (then the
  // most comments, then by name); groups of fewer than kSmallGroup counted
  // comments after all others, in the same order.
  std::vector<GroupStatistics> groups;
  RunStatistics total;  // what the Summary sheet shows
  // The groups of the chart and topic blocks, as positions in `groups`: the
  // kChartedGroups with the most negative comments, most first.
  std::vector<std::size_t> charted;
  // The most mentioned topics, most first (first seen first on ties).
  std::vector<TopicAcrossGroups> topics;
};

// Counts sentiments per group by the Summary's rules, and the topics (split
// and normalised as the topic analysis does) per charted group. `grouping`
// holds one value per record. Throws std::invalid_argument when it does not,
// TooManyGroups, and what normalize_topic throws.
Comparison compare_groups(const std::vector<ResultRecord>& records, const Grouping& grouping);

// Writes "✓ Comparison sheet created: {n} groups by '{column}'" to `out`,
// and after it a warning when there are so many groups that the column is
// likely not one to compare by.
void print_comparison_lines(const Comparison& comparison, std::ostream& out);

}  // namespace mirelund
