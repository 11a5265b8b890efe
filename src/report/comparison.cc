/*
 * Splits analysed records into groups by a column's values, works out statistics and topic scores
 * per group, and writes them to an Excel sheet with tables and a stacked bar chart. Values are
 * first folded into groups; compare_groups then orders these for the table, picks some for the
 * chart and fills a Comparison. The printing and sheet functions only read that Comparison. Three
 * numberings of the groups are in play: the folded index (order of first appearance), the table
 * position and the chart position. `charted` and `order` translate between them, so an index of
 * one kind must not be used as another.
 */
#include "report/comparison.h"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "analysis/text/text.h"
#include "report/report.h"
#include "report/xlsx_writing.h"

namespace mirelund {

namespace {

// The groups of a grouping, values folded: each record's group, and each
// group's name and records.
struct Groups {
  std::vector<std::size_t> group_of;  // per record
  std::vector<std::string> names;     // per group, its most frequent spelling
  // Record indices in ascending order. A group exists because some value created it, so no list is
  // empty.
  std::vector<std::vector<std::size_t>> members;
};

// Works in two steps: an exact spelling finds its entry in `spellings`, and that entry knows its
// group. Folding therefore runs once per distinct spelling, not once per record. If "A" and "a"
// fold to the same key, the values A, a, A give one group with members 0, 1, 2, named "A" by two
// to one.
Groups fold_groups(const Grouping& grouping) {
  struct Spelling {
    std::string_view text;
    std::size_t group;
    std::size_t count = 0;
  };
  std::vector<Spelling> spellings;  // in order of first appearance
  // The keys are views into grouping.values or kNoGroupValue, not copies, so the grouping must
  // stay unchanged while this function runs. The names returned are copies and outlive it.
  std::unordered_map<std::string_view, std::size_t> spelling_of;
  std::unordered_map<std::string, std::size_t> group_of_key;
  Groups groups;
  groups.group_of.reserve(grouping.values.size());
  for (const std::string& value : grouping.values) {
    // Empty values are shown and counted under kNoGroupValue. A value spelled exactly like that
    // text shares its entry, and so its group.
    const std::string_view text = value.empty() ? std::string_view(kNoGroupValue) : value;
    auto [it, added] = spelling_of.try_emplace(text, spellings.size());
    if (added) {
      // An empty value folds to the empty key, which no other value has.
      auto [group, new_group] = group_of_key.try_emplace(
          value.empty() ? std::string() : fold_for_matching(value), groups.members.size());
      if (new_group) groups.members.emplace_back();
      spellings.push_back({text, group->second});
    }
    Spelling& spelling = spellings[it->second];
    ++spelling.count;
    // The size of group_of is still the index of the current record here, so this line has to come
    // before the push_back below.
    groups.members[spelling.group].push_back(groups.group_of.size());
    groups.group_of.push_back(spelling.group);
  }
  // The most frequent spelling names its group; the first seen on ties.
  std::vector<std::size_t> best(groups.members.size(), 0);
  groups.names.resize(groups.members.size());
  // Each spelling was counted at least once and `best` starts at 0, so every group gets a name.
  // The strict comparison is what keeps the first spelling seen on a tie.
  for (const Spelling& spelling : spellings) {
    if (spelling.count > best[spelling.group]) {
      best[spelling.group] = spelling.count;
      groups.names[spelling.group] = std::string(spelling.text);
    }
  }
  return groups;
}

// The share of negative comments, or -1 for a group with none counted, so
// that such a group comes last.
double negative_share(const RunStatistics& s) {
  return s.total_responses == 0
             ? -1
             : static_cast<double>(s.negative) / static_cast<double>(s.total_responses);
}

}  // namespace

TooManyGroups::TooManyGroups(const std::string& column, std::size_t groups)
    : std::runtime_error(fmt::format(
          "Cannot compare by '{}': it has {} distinct values, and a comparison shows at most {} "
          "groups. Choose a column with fewer values (a service, a ward, a centre).",
          column, groups, kMaxGroups)) {}

// Counts groups after folding, so several spellings of one value count once. It does the whole
// folding for this, a pass over all values.
std::size_t group_count(const Grouping& grouping) { return fold_groups(grouping).names.size(); }

// Lets a caller refuse a column before doing costlier work; compare_groups applies the same limit
// itself. Exactly kMaxGroups groups are still accepted.
void check_group_count(const Grouping& grouping) {
  const std::size_t n = group_count(grouping);
  if (n > kMaxGroups) throw TooManyGroups(grouping.column, n);
}

// Expects grouping.values[i] to belong to records[i] and throws std::invalid_argument when the
// lengths differ. Topics take two passes: the first counts mentions over all groups, which decides
// the topics compared, and the second spreads the kept mentions over the charted groups.
Comparison compare_groups(const std::vector<ResultRecord>& records, const Grouping& grouping) {
  if (grouping.values.size() != records.size())
    throw std::invalid_argument(
        fmt::format("{} group values for {} records", grouping.values.size(), records.size()));
  Comparison comparison;
  comparison.column = grouping.column;

  Groups folded = fold_groups(grouping);
  if (folded.names.size() > kMaxGroups) throw TooManyGroups(grouping.column, folded.names.size());
  const std::vector<std::size_t>& group_of = folded.group_of;
  std::vector<GroupStatistics> groups;
  groups.reserve(folded.names.size());
  // The names are moved out, so folded.names must not be read after this loop.
  for (std::size_t g = 0; g < folded.names.size(); ++g)
    groups.push_back({std::move(folded.names[g]), compute_statistics(records, folded.members[g])});
  // The member lists are no longer needed and their memory is released. group_of stays, since the
  // topic pass below still reads it through the reference.
  folded.members.clear();
  std::vector<std::size_t> order(groups.size());
  for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
  // The board asks which group complains most: the largest share of
  // negative comments first; groups too small for a share to say much last.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const RunStatistics &sa = groups[a].stats, &sb = groups[b].stats;
    const bool small_a = sa.total_responses < kSmallGroup,
               small_b = sb.total_responses < kSmallGroup;
    if (small_a != small_b) return small_b;
    const double na = negative_share(sa), nb = negative_share(sb);
    if (na != nb) return na > nb;
    if (sa.total_responses != sb.total_responses) return sa.total_responses > sb.total_responses;
    return groups[a].name < groups[b].name;
  });
  comparison.groups.reserve(groups.size());
  // From here on `groups` holds moved-from entries; read comparison.groups, which is in table
  // order.
  for (std::size_t g : order) comparison.groups.push_back(std::move(groups[g]));
  // The table's positions in the order of the chart: the most negative
  // comments first, in table order on ties.
  std::vector<std::size_t> by_negatives(comparison.groups.size());
  for (std::size_t p = 0; p < by_negatives.size(); ++p) by_negatives[p] = p;
  // The chart goes by the number of negative comments, not by their share: 50 negatives of 200
  // come before 30 of 100 here, the reverse of the table. A large group can thus be charted
  // although it stands low in the table.
  std::stable_sort(by_negatives.begin(), by_negatives.end(), [&](std::size_t a, std::size_t b) {
    return comparison.groups[a].stats.negative > comparison.groups[b].stats.negative;
  });
  by_negatives.resize(std::min(kChartedGroups, by_negatives.size()));
  comparison.charted = by_negatives;
  // The position in the chart of each group (by its first index), or none.
  constexpr std::size_t kNotCharted = std::numeric_limits<std::size_t>::max();
  // Indexed by folded group index because group_of gives that for a record. With order {2, 0, 1}
  // and charted {1, 0}, group 0 gets chart position 0, group 2 gets 1, and group 1 stays
  // kNotCharted.
  std::vector<std::size_t> chart_position(order.size(), kNotCharted);
  for (std::size_t rank = 0; rank < comparison.charted.size(); ++rank)
    chart_position[order[comparison.charted[rank]]] = rank;
  // Computed from the records themselves, not by adding up groups, so its averages weigh each
  // record alike whatever its group's size.
  comparison.total = compute_statistics(records);

  // Topics: labelled as the topic analysis labels them. A model repeats its
  // topic texts, so each distinct text is normalised once.
  std::unordered_map<std::string, std::uint32_t> label_of_text;
  // Maps a normalised label to its index in `labels` and `mentions`, which grow together and stay
  // parallel.
  std::unordered_map<std::string, std::uint32_t> label_index;
  std::vector<std::string> labels;
  std::vector<std::size_t> mentions;
  // One topic mention in a charted group, kept until the ranking is known.
  struct Mention {
    std::uint32_t label;
    std::uint32_t position;  // in the chart
    double score;
  };
  // Mentions cannot be added to the result yet: which topics are compared depends on the counts
  // over all records, known only after the loop.
  std::vector<Mention> charted_mentions;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ResultRecord& record = records[i];
    if (record.topics.empty()) continue;
    const double score = record.sentiment_score.number_value();
    const std::size_t position = chart_position[group_of[i]];
    for (std::string_view piece : topic_pieces(record.topics)) {
      auto [text_it, new_text] = label_of_text.try_emplace(std::string(piece), 0);
      if (new_text) {
        std::string label = normalize_topic(text_it->first);
        // try_emplace copies the label as its key, so it can still be moved into `labels` below.
        // The index passed is the one the label will have there.
        auto [label_it, new_label] =
            label_index.try_emplace(label, static_cast<std::uint32_t>(labels.size()));
        if (new_label) {
          labels.push_back(std::move(label));
          mentions.push_back(0);
        }
        text_it->second = label_it->second;
      }
      const std::uint32_t label = text_it->second;
      // Counts mentions in uncharted groups too, so the ranking speaks for all records. Two pieces
      // of one record that normalise to the same label count as two mentions.
      ++mentions[label];
      if (position != kNotCharted)
        charted_mentions.push_back({label, static_cast<std::uint32_t>(position), score});
    }
  }
  std::vector<std::uint32_t> top(labels.size());
  for (std::uint32_t l = 0; l < top.size(); ++l) top[l] = l;
  // Topics with equal counts keep the order in which they first appeared.
  std::stable_sort(top.begin(), top.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return mentions[a] > mentions[b]; });
  if (top.size() > kComparedTopics) top.resize(kComparedTopics);

  constexpr std::size_t kNotCompared = std::numeric_limits<std::size_t>::max();
  // The row of each label among the compared topics; labels beyond the first kComparedTopics keep
  // kNotCompared and their mentions are dropped below.
  std::vector<std::size_t> topic_row(labels.size(), kNotCompared);
  for (std::size_t t = 0; t < top.size(); ++t) {
    topic_row[top[t]] = t;
    // The count stored here covers all groups, so it can exceed the sum of group_mentions, which
    // covers the charted ones. group_means starts at 0 because it first collects sums and is
    // divided at the end.
    comparison.topics.push_back({labels[top[t]], mentions[top[t]],
                                 std::vector<std::size_t>(comparison.charted.size(), 0),
                                 std::vector<double>(comparison.charted.size(), 0)});
  }
  // Scores outside -10 to +10 count as mentions but are not averaged, as
  // in the topic analysis.
  std::vector<std::vector<std::size_t>> scored(
      top.size(), std::vector<std::size_t>(comparison.charted.size(), 0));
  for (const Mention& m : charted_mentions) {
    const std::size_t t = topic_row[m.label];
    if (t == kNotCompared) continue;
    TopicAcrossGroups& topic = comparison.topics[t];
    ++topic.group_mentions[m.position];
    if (score_in_range(m.score)) {
      topic.group_means[m.position] += m.score;
      ++scored[t][m.position];
    }
  }
  for (std::size_t t = 0; t < comparison.topics.size(); ++t)
    for (std::size_t p = 0; p < comparison.charted.size(); ++p) {
      double& mean = comparison.topics[t].group_means[p];
      // Scores of -4, 6 and 50 make three mentions but a mean of 1, from a sum of 2 over two
      // scores. Without a score in range the mean is NaN, since 0 would read as a neutral result.
      mean = scored[t][p] == 0 ? std::numeric_limits<double>::quiet_NaN()
                               : mean / static_cast<double>(scored[t][p]);
    }
  return comparison;
}

// The warning appears above kManyGroups groups, counted after folding. It changes nothing in the
// comparison; the chart's limit was already applied in compare_groups.
void print_comparison_lines(const Comparison& comparison, std::ostream& out) {
  const std::size_t n = comparison.groups.size();
  out << "✓ Comparison sheet created: " << n << " groups by '" << comparison.column << "'\n";
  if (n > kManyGroups)
    out << "⚠ '" << comparison.column << "' has " << n
        << " distinct values: a column with fewer (a service, a ward, a centre) compares "
           "better; the chart shows the "
        << kChartedGroups << " groups with the most negative comments\n";
  out << std::flush;
}

namespace {

// The chart's ranges refer to the sheet by this name as well, so both uses must keep sharing the
// constant.
constexpr const char* kComparisonSheet = "Comparación";
constexpr lxw_color_t kGrey = 0x808080;

// The header row of the table by group, and the first data row.
constexpr lxw_row_t kHeaderRow = 3;
// Must directly follow kHeaderRow; it is also the number of rows frozen at the top of the sheet.
constexpr lxw_row_t kFirstGroupRow = 4;
// Where the chart stands: beside the counts it draws from.
constexpr lxw_col_t kChartCol = 5;
// A default row is 20 pixels of 9,525 EMU; a centimetre is 360,000 EMU.
constexpr double kRowCm = 20 * 9525 / 360000.0;

// The cell formats of the sheet: each kind of cell, in black and in grey.
struct ComparisonFormats {
  lxw_format* note;
  lxw_format* header;
  lxw_format* number_header;  // over a column of numbers: right-aligned like them
  // In the paired formats, index 0 is black and index 1 is grey, for groups with fewer than
  // kSmallGroup comments.
  lxw_format* text[2];
  lxw_format* count[2];
  lxw_format* percent[2];
  lxw_format* score[2];
  lxw_format* total_text;
  lxw_format* total_count;
  lxw_format* total_percent;
  lxw_format* total_score;
};

// The workbook owns the format and frees it on closing, so callers only borrow the pointer. A null
// number_format leaves the general number format.
lxw_format* new_format(lxw_workbook* workbook, const char* number_format, bool grey, bool bold) {
  lxw_format* format = check_created(workbook_add_format(workbook), "Adding a cell format");
  if (number_format) format_set_num_format(format, number_format);
  if (grey) format_set_font_color(format, kGrey);
  if (bold) format_set_bold(format);
  return format;
}

// Adds new formats to the workbook on each call, so call it once per sheet and share the result.
ComparisonFormats comparison_formats(lxw_workbook* workbook) {
  ComparisonFormats f{};
  f.note = new_format(workbook, nullptr, true, false);
  f.header = new_format(workbook, nullptr, false, true);
  format_set_text_wrap(f.header);
  format_set_align(f.header, LXW_ALIGN_VERTICAL_TOP);
  format_set_bottom(f.header, LXW_BORDER_THIN);
  f.number_header = new_format(workbook, nullptr, false, true);
  format_set_text_wrap(f.number_header);
  format_set_align(f.number_header, LXW_ALIGN_VERTICAL_TOP);
  // Vertical and horizontal alignment are separate properties in libxlsxwriter, so this call does
  // not undo the one above.
  format_set_align(f.number_header, LXW_ALIGN_RIGHT);
  format_set_bottom(f.number_header, LXW_BORDER_THIN);
  for (int grey = 0; grey < 2; ++grey) {
    f.text[grey] = new_format(workbook, nullptr, grey, false);
    f.count[grey] = new_format(workbook, "#,##0", grey, false);
    f.percent[grey] = new_format(workbook, "0.0%", grey, false);
    f.score[grey] = new_format(workbook, "0.00", grey, false);
  }
  f.total_text = new_format(workbook, nullptr, false, true);
  f.total_count = new_format(workbook, "#,##0", false, true);
  f.total_percent = new_format(workbook, "0.0%", false, true);
  f.total_score = new_format(workbook, "0.00", false, true);
  for (lxw_format* total : {f.total_text, f.total_count, f.total_percent, f.total_score})
    format_set_top(total, LXW_BORDER_THIN);
  return f;
}

void write_text(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, std::string_view text,
                lxw_format* format) {
  write_text_cell(sheet, row, col, text, format, "Writing a comparison cell");
}

void write_number(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, double value,
                  lxw_format* format) {
  write_number_cell(sheet, row, col, value, format, "Writing a comparison cell");
}

// Fills columns 0 to 6 in the order of the headers in add_comparison_sheet; a change to one needs
// the same change in the other. It serves both the group rows and the total row.
void write_group_row(lxw_worksheet* sheet, lxw_row_t row, const std::string& name,
                     const RunStatistics& s, lxw_format* text, lxw_format* count,
                     lxw_format* percent, lxw_format* score) {
  write_text(sheet, row, 0, name, text);
  write_number(sheet, row, 1, static_cast<double>(s.total_responses), count);
  write_number(sheet, row, 2, static_cast<double>(s.positive), count);
  write_number(sheet, row, 3, static_cast<double>(s.neutral), count);
  write_number(sheet, row, 4, static_cast<double>(s.negative), count);
  // NaN stands for "no share" here. The -1 that the function of the same name returns is a sorting
  // key and would show as -100.0%.
  const double negative_share = s.total_responses == 0 ? std::numeric_limits<double>::quiet_NaN()
                                                       : static_cast<double>(s.negative) /
                                                             static_cast<double>(s.total_responses);
  write_number(sheet, row, 5, negative_share, percent);
  write_number(sheet, row, 6, s.avg_score, score);
}

// Characters a column needs to show `text` whole, within [least, most].
double fitting_width(std::string_view text, double least, double most) {
  return std::clamp(static_cast<double>(code_point_count(text)) + 2, least, most);
}

}  // namespace

// Fixes the row of every block first, then writes from top to bottom. Rows count from 0: with 5
// groups, all charted, and 10 topics, the total is in row 9, the chart's header in row 11, the
// mentions' title in row 25 and the means' title in row 38.
void add_comparison_sheet(lxw_workbook* workbook, const Formats& formats,
                          const Comparison& comparison) {
  lxw_worksheet* sheet = check_created(workbook_add_worksheet(workbook, kComparisonSheet),
                                       "Adding the comparison sheet");
  const ComparisonFormats f = comparison_formats(workbook);
  const std::size_t n = comparison.groups.size();
  const std::size_t k = comparison.charted.size();
  const lxw_row_t total_row = static_cast<lxw_row_t>(kFirstGroupRow + n);

  // The table, then the counts of the chart's groups with the chart beside
  // them, fill the first printed page; the topic blocks, the means below
  // the mentions, the next one.
  const lxw_row_t chart_header_row = total_row + 2;
  const lxw_row_t first_chart_row = chart_header_row + 1;
  // Grows with the number of bars but not below 6 cm: 5 groups would need 4.75 cm and get 6, while
  // 10 groups get 7.5.
  const double chart_height_cm = std::max(6.0, 2.0 + 0.55 * static_cast<double>(k));
  const lxw_row_t chart_rows = static_cast<lxw_row_t>(std::ceil(chart_height_cm / kRowCm));
  // The topic blocks start below whichever ends lower, the counts or the chart beside them. For 5
  // groups the counts end before row 17 and the chart, 12 rows high, before row 23, so the title
  // goes to row 25.
  const lxw_row_t topic_title_row = std::max<lxw_row_t>(static_cast<lxw_row_t>(first_chart_row + k),
                                                        chart_header_row + chart_rows) +
                                    2;
  // Leaves room for the title, the header, one row per topic and a blank row.
  const lxw_row_t means_title_row =
      static_cast<lxw_row_t>(topic_title_row + 2 + comparison.topics.size() + 1);

  // Widths: column A fits the group and topic names; the other columns fit
  // the table's headers, and a group's name wraps in the topic blocks.
  double name_width = fitting_width(comparison.column, 14, 40);
  for (const GroupStatistics& g : comparison.groups)
    name_width = std::max(name_width, fitting_width(g.name, 14, 40));
  for (const TopicAcrossGroups& t : comparison.topics)
    name_width = std::max(name_width, fitting_width(t.label, 14, 40));
  std::vector<double> widths{name_width, 12, 10, 10, 10, 12, 12};
  // The topic blocks need the name column plus one per charted group. Taking the maximum keeps the
  // table's seven widths when k is small; with k = 10 there are 11 columns, the last four 10 wide.
  widths.resize(std::max<std::size_t>(widths.size(), k + 1), 10);
  for (std::size_t col = 0; col < widths.size(); ++col)
    check(worksheet_set_column(sheet, static_cast<lxw_col_t>(col), static_cast<lxw_col_t>(col),
                               widths[col], nullptr),
          "Setting a column width");

  write_text(sheet, 0, 0, "Comparación por " + comparison.column, formats.bold14);
  write_text(sheet, 1, 0,
             fmt::format("Cuentan los comentarios analizados, como en la hoja Summary. Los grupos "
                         "con la mayor parte de comentarios negativos primero; los de menos de {} "
                         "comentarios, en gris, al final.",
                         kSmallGroup),
             f.note);
  const char* headers[] = {"Comentarios", "Positivo",    "Neutral",
                           "Negativo",    "% Negativos", "Puntuación promedio"};
  fit_row_height(sheet, kHeaderRow, 30);
  write_text(sheet, kHeaderRow, 0, comparison.column, f.header);
  for (lxw_col_t c = 0; c < 6; ++c)
    write_text(sheet, kHeaderRow, c + 1, headers[c], f.number_header);
  for (std::size_t i = 0; i < n; ++i) {
    const GroupStatistics& g = comparison.groups[i];
    // The same threshold as in the sort of compare_groups, so the grey rows form one block at the
    // end of the table.
    const int grey = g.stats.total_responses < kSmallGroup ? 1 : 0;
    write_group_row(sheet, static_cast<lxw_row_t>(kFirstGroupRow + i), g.name, g.stats,
                    f.text[grey], f.count[grey], f.percent[grey], f.score[grey]);
  }
  write_group_row(sheet, total_row, "Total", comparison.total, f.total_text, f.total_count,
                  f.total_percent, f.total_score);

  // The chart's groups and their counts, which its bars are drawn from.
  write_text(sheet, chart_header_row, 0, comparison.column, f.header);
  const char* sentiments[] = {"Positivo", "Neutral", "Negativo"};
  for (lxw_col_t c = 0; c < 3; ++c)
    write_text(sheet, chart_header_row, c + 1, sentiments[c], f.number_header);
  // A chart series reads one contiguous range, and the charted groups are neither adjacent nor in
  // this order in the table above, so their counts are repeated here. Grey rows can fall anywhere
  // in this block.
  for (std::size_t p = 0; p < k; ++p) {
    const GroupStatistics& g = comparison.groups[comparison.charted[p]];
    const lxw_row_t row = static_cast<lxw_row_t>(first_chart_row + p);
    const int grey = g.stats.total_responses < kSmallGroup ? 1 : 0;
    write_text(sheet, row, 0, g.name, f.text[grey]);
    write_number(sheet, row, 1, static_cast<double>(g.stats.positive), f.count[grey]);
    write_number(sheet, row, 2, static_cast<double>(g.stats.neutral), f.count[grey]);
    write_number(sheet, row, 3, static_cast<double>(g.stats.negative), f.count[grey]);
  }

  // Topic blocks: mentions per charted group, then the mean score of those
  // mentions; a topic a group never mentions is an empty cell.
  const auto topic_block_header = [&](lxw_row_t title_row, const std::string& title) {
    write_text(sheet, title_row, 0, title, formats.bold12);
    double height = 15;
    for (std::size_t p = 0; p < k; ++p)
      height = std::max(
          height, wrapped_height(comparison.groups[comparison.charted[p]].name, widths[p + 1] - 1));
    fit_row_height(sheet, title_row + 1, height);
    write_text(sheet, title_row + 1, 0, "Tema", f.header);
    for (std::size_t p = 0; p < k; ++p)
      write_text(sheet, title_row + 1, static_cast<lxw_col_t>(p + 1),
                 comparison.groups[comparison.charted[p]].name, f.number_header);
  };
  topic_block_header(
      topic_title_row,
      fmt::format("Menciones por tema (los {} temas más mencionados)", kComparedTopics));
  const lxw_row_t first_topic_row = topic_title_row + 2;
  for (std::size_t t = 0; t < comparison.topics.size(); ++t) {
    const TopicAcrossGroups& topic = comparison.topics[t];
    const lxw_row_t row = static_cast<lxw_row_t>(first_topic_row + t);
    write_text(sheet, row, 0, topic.label, f.text[0]);
    for (std::size_t p = 0; p < k; ++p) {
      if (topic.group_mentions[p] == 0) continue;
      write_number(sheet, row, static_cast<lxw_col_t>(p + 1),
                   static_cast<double>(topic.group_mentions[p]), f.count[0]);
    }
  }
  topic_block_header(means_title_row, "Puntuación promedio por tema");
  const lxw_row_t first_mean_row = means_title_row + 2;
  for (std::size_t t = 0; t < comparison.topics.size(); ++t) {
    const TopicAcrossGroups& topic = comparison.topics[t];
    const lxw_row_t row = static_cast<lxw_row_t>(first_mean_row + t);
    write_text(sheet, row, 0, topic.label, f.text[0]);
    for (std::size_t p = 0; p < k; ++p)
      write_number(sheet, row, static_cast<lxw_col_t>(p + 1), topic.group_means[p], f.score[0]);
  }
  // Without topics the last row of the range would lie above its first, and without charted groups
  // the last column would come before the first.
  if (!comparison.topics.empty() && k > 0) {
    // Red for -10, yellow for 0, green for +10: the scale of the scores,
    // so that the colours mean the same in every report.
    lxw_conditional_format scale{};
    scale.type = LXW_CONDITIONAL_3_COLOR_SCALE;
    scale.min_rule_type = LXW_CONDITIONAL_RULE_TYPE_NUMBER;
    scale.min_value = -10;
    scale.min_color = 0xF8696B;
    scale.mid_rule_type = LXW_CONDITIONAL_RULE_TYPE_NUMBER;
    scale.mid_value = 0;
    scale.mid_color = 0xFFEB84;
    scale.max_rule_type = LXW_CONDITIONAL_RULE_TYPE_NUMBER;
    scale.max_value = 10;
    scale.max_color = 0x63BE7B;
    check(worksheet_conditional_format_range(
              sheet, first_mean_row, 1,
              static_cast<lxw_row_t>(first_mean_row + comparison.topics.size() - 1),
              static_cast<lxw_col_t>(k), &scale),
          "Adding the colour scale");
  }

  // The three shares of the groups with the most negative comments.
  lxw_chart* bars =
      check_created(workbook_add_chart(workbook, LXW_CHART_BAR_STACKED_PERCENT), "Adding a chart");
  // The formatted title is a temporary that lives until the end of this statement, which is enough
  // because libxlsxwriter copies the name.
  chart_title_set_name(bars, n > k
                                 ? fmt::format("Sentimiento por grupo (los {} con más comentarios "
                                               "negativos)",
                                               k)
                                       .c_str()
                                 : "Sentimiento por grupo");
  const lxw_row_t last_charted = static_cast<lxw_row_t>(first_chart_row + k - 1);
  for (lxw_col_t col = 1; col <= 3; ++col) {
    lxw_chart_series* series =
        check_created(chart_add_series(bars, nullptr, nullptr), "Adding a chart series");
    chart_series_set_name_range(series, kComparisonSheet, chart_header_row, col);
    chart_series_set_values(series, kComparisonSheet, first_chart_row, col, last_charted, col);
    chart_series_set_categories(series, kComparisonSheet, first_chart_row, 0, last_charted, 0);
    // Counts on the values of Sentiment following the columns: 0 for positive in column 1, 1 for
    // neutral, 2 for negative.
    set_series_colour(series, static_cast<Sentiment>(col - 1));
  }
  // Most negative comments on top, the value axis at the bottom, from 0.
  chart_axis_set_reverse(bars->y_axis);
  chart_axis_set_crossing_max(bars->y_axis);
  chart_axis_set_num_format(bars->x_axis, "0%");
  chart_axis_set_min(bars->x_axis, 0);
  chart_legend_set_position(bars, LXW_CHART_LEGEND_BOTTOM);
  chart_set_series_gap(bars, 50);
  insert_chart(sheet, chart_header_row, kChartCol, bars, 16, chart_height_cm);

  worksheet_freeze_panes(sheet, kFirstGroupRow, 0);
  // The table's header on every page while the table runs over pages;
  // otherwise the title, which would not stand over the topic blocks.
  const bool long_table = total_row > 30;
  // With 27 groups the total is in row 31 and the table's header is repeated; with 26 it is in row
  // 30 and the title is.
  set_print_layout(sheet, long_table ? kHeaderRow : 0, long_table ? kHeaderRow : 0);
  // libxlsxwriter reads the breaks up to a 0, so the final 0 is required. The number is that of
  // the rows above the break, which puts the topic title first on the new page.
  lxw_row_t breaks[] = {topic_title_row, 0};
  check(worksheet_set_h_pagebreaks(sheet, breaks), "Setting a page break");
}

}  // namespace mirelund
