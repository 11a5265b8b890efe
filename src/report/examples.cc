// The sheet "Temas y ejemplos": what patients say about each topic, counted
// by sentiment and shown in their own words.
#include <fmt/format.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "analysis/entries/codebook.h"
#include "analysis/text/text.h"
#include "report/report.h"
#include "report/xlsx_writing.h"

namespace mirelund {

namespace {

// The chart's ranges refer to the sheet by this name too, so the worksheet and the ranges have to
// share it.
constexpr const char* kExamplesSheet = "Temas y ejemplos";
constexpr std::size_t kChartedTopics = 10;
// A model that names a new topic for every comment would give a sheet
// longer than a sheet can be: the table stops at this many topics, the
// patients' words at the first kQuotedTopics of them.
constexpr std::size_t kListedTopics = 1000;
constexpr std::size_t kQuotedTopics = 100;

// Trims first, so surrounding space does not use up the allowance. The length is counted in code
// points and a cut never splits a character; the ellipsis comes on top of kQuoteChars.
std::string quoted(const std::string& comment) {
  const std::string text = trim(comment);
  if (code_point_count(text) <= kQuoteChars) return text;
  return std::string(first_code_points(text, kQuoteChars)) + "…";
}

}  // namespace

// Goes through the records once to build a tally per normalised topic, then picks up to three
// quotes for each and sorts. Records without topics add nothing.
std::vector<TopicExamples> topic_examples(const std::vector<ResultRecord>& records) {
  struct Tally {
    TopicExamples topic;
    // The scores on the scale, one per mention. They include those of records without a comment,
    // which count for the mean but cannot be quoted.
    std::vector<double> scores;
    // The rows that can be quoted: a comment and a score on the scale, each
    // row once.
    std::vector<std::size_t> rows;
  };
  std::vector<Tally> tallies;  // in order of first appearance
  // Maps a normalised label to its place in `tallies`; places, unlike pointers, stay right while
  // that vector grows.
  std::unordered_map<std::string, std::size_t> index;
  // Remembers the label of each raw piece, so normalize_topic runs once per distinct spelling.
  // Several spellings may lead to the same label and so to one tally.
  std::unordered_map<std::string, std::string> label_of_text;
  const Codebook& codebook = default_codebook();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ResultRecord& record = records[i];
    if (record.topics.empty()) continue;
    const double score = record.sentiment_score.number_value();
    const std::string sentiment = sentiment_label(record.sentiment);
    const bool quotable = score_in_range(score) && !trim(record.comment).empty();
    for (std::string_view piece : topic_pieces(record.topics)) {
      auto [text, new_text] = label_of_text.try_emplace(std::string(piece));
      if (new_text) text->second = normalize_topic(text->first);
      // tallies.size() is the place the new tally is about to take, so the index is right once
      // emplace_back has run.
      auto [it, added] = index.try_emplace(text->second, tallies.size());
      if (added) {
        tallies.emplace_back();
        tallies.back().topic.label = text->second;
      }
      // The reference is taken only after a possible emplace_back, which can move the tallies.
      Tally& tally = tallies[it->second];
      // Counts pieces, not records: two pieces of one record that share a label are two mentions.
      // A sentiment outside the three codebook labels raises only this count, so the three shares
      // can add up to less than 100%.
      ++tally.topic.mentions;
      if (sentiment == codebook.positive) ++tally.topic.positive;
      if (sentiment == codebook.neutral) ++tally.topic.neutral;
      if (sentiment == codebook.negative) ++tally.topic.negative;
      if (score_in_range(score)) tally.scores.push_back(score);
      // Records come in ascending order, so comparing with the last row is enough to keep a record
      // from entering twice.
      if (quotable && (tally.rows.empty() || tally.rows.back() != i)) tally.rows.push_back(i);
    }
  }

  std::vector<TopicExamples> topics;
  topics.reserve(tallies.size());
  for (Tally& tally : tallies) {
    TopicExamples& topic = tally.topic;
    topic.mean = mean_of(tally.scores);
    // A working copy from which each chosen row is removed, so no record is quoted twice under a
    // topic. One quotable row gives only the most negative quote, and two give no quote near the
    // mean.
    std::vector<std::size_t> left = tally.rows;
    const auto score_of = [&](std::size_t row) {
      return records[row].sentiment_score.number_value();
    };
    // Takes the first row that `better` ranks above all others out of `left`.
    const auto take = [&](const char* kind, auto better) {
      // Nothing is left when the topic has fewer quotable rows than kinds of quote.
      if (left.empty()) return;
      auto best = left.begin();
      for (auto it = left.begin(); it != left.end(); ++it)
        if (better(*it, *best)) best = it;
      const ResultRecord& record = records[*best];
      topic.quotes.push_back({kind, quoted(record.comment), record.response_id, score_of(*best)});
      // Erased last, because `best` is read until the quote is built. The others keep their order,
      // and with the strict comparisons the earliest record wins a tie.
      left.erase(best);
    };
    // The order of these calls decides who gets a shared row. Scores -8, 1, 3 and 9 have the mean
    // 1.25: -8 and 9 go first, then 1, which is 0.25 away against 1.75 for 3.
    take("Más negativo", [&](std::size_t a, std::size_t b) { return score_of(a) < score_of(b); });
    take("Más positivo", [&](std::size_t a, std::size_t b) { return score_of(a) > score_of(b); });
    take("Más cercano a la media", [&](std::size_t a, std::size_t b) {
      return std::fabs(score_of(a) - topic.mean) < std::fabs(score_of(b) - topic.mean);
    });
    topics.push_back(std::move(topic));
  }
  // Topics with 5 negative of 6 mentions come before those with 3 negative of 40. Equal negatives
  // fall back on mentions, and a full tie keeps the order of first appearance. The cut-offs in
  // add_examples_sheet rely on this order.
  std::stable_sort(
      topics.begin(), topics.end(), [](const TopicExamples& a, const TopicExamples& b) {
        return a.negative != b.negative ? a.negative > b.negative : a.mentions > b.mentions;
      });
  return topics;
}

namespace {

void put_text(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, std::string_view text,
              lxw_format* format) {
  write_text_cell(sheet, row, col, text, format, "Writing a cell of the topic examples");
}

void put_number(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, double value,
                lxw_format* format) {
  write_number_cell(sheet, row, col, value, format, "Writing a cell of the topic examples");
}

// NaN marks a share of nothing. The result is a fraction, which the percent format multiplies by
// 100: 1 of 4 is 0.25 and shows as 25.0%.
double share(std::size_t part, std::size_t whole) {
  return whole == 0 ? std::numeric_limits<double>::quiet_NaN()
                    : static_cast<double>(part) / static_cast<double>(whole);
}

// Each call makes a new format owned by the workbook, so setting one up does not alter another.
lxw_format* plain_format(lxw_workbook* workbook) {
  return check_created(workbook_add_format(workbook), "Adding a cell format");
}

}  // namespace

// Writes from top to bottom along the cursor `row`: the table, the chart's figures, the chart and
// the quotes. It does not sort `topics` for the table, so they must arrive in the order
// topic_examples gives.
void add_examples_sheet(lxw_workbook* workbook, const Formats& formats,
                        const std::vector<TopicExamples>& topics) {
  lxw_worksheet* sheet = check_created(workbook_add_worksheet(workbook, kExamplesSheet),
                                       "Adding the topic examples sheet");
  lxw_format* header = plain_format(workbook);
  format_set_bold(header);
  format_set_text_wrap(header);
  format_set_align(header, LXW_ALIGN_VERTICAL_TOP);
  format_set_bottom(header, LXW_BORDER_THIN);
  lxw_format* number_header = plain_format(workbook);
  format_set_bold(number_header);
  format_set_text_wrap(number_header);
  format_set_align(number_header, LXW_ALIGN_VERTICAL_TOP);
  // Vertical and horizontal alignment are separate properties, so this second call does not undo
  // the first.
  format_set_align(number_header, LXW_ALIGN_RIGHT);
  format_set_bottom(number_header, LXW_BORDER_THIN);
  lxw_format* count = plain_format(workbook);
  format_set_num_format(count, "#,##0");
  lxw_format* percent = plain_format(workbook);
  format_set_num_format(percent, "0.0%");
  lxw_format* score = plain_format(workbook);
  format_set_num_format(score, "0.00");
  lxw_format* quote_score = plain_format(workbook);
  format_set_num_format(quote_score, "0.##");
  format_set_align(quote_score, LXW_ALIGN_VERTICAL_TOP);
  lxw_format* top = plain_format(workbook);
  format_set_align(top, LXW_ALIGN_VERTICAL_TOP);
  format_set_align(top, LXW_ALIGN_CENTER);
  lxw_format* quote_text = plain_format(workbook);
  format_set_text_wrap(quote_text);
  format_set_align(quote_text, LXW_ALIGN_VERTICAL_TOP);
  lxw_format* id_header = plain_format(workbook);
  format_set_bold(id_header);
  format_set_align(id_header, LXW_ALIGN_CENTER);
  format_set_bottom(id_header, LXW_BORDER_THIN);
  lxw_format* note = plain_format(workbook);
  format_set_font_color(note, 0x808080);

  // Column A holds the topics in the tables and the comments below them,
  // wide and wrapped; the counts stand in narrow columns beside it.
  check(worksheet_set_column(sheet, 0, 0, 62, nullptr), "Setting a column width");
  // Columns 1 to 8 hold the eight figures of the topic table.
  check(worksheet_set_column(sheet, 1, 8, 11, nullptr), "Setting a column width");

  put_text(sheet, 0, 0, kExamplesSheet, formats.bold14);
  put_text(sheet, 1, 0,
           "Cada tema, primero los más mencionados en comentarios negativos: de qué comentarios "
           "vienen sus menciones y, con las palabras de los pacientes, el comentario más "
           "negativo, el más positivo y el más cercano a la media.",
           note);
  const lxw_row_t header_row = 3;
  const char* headers[] = {"Menciones", "Positivo", "% Positivo", "Neutral",
                           "% Neutral", "Negativo", "% Negativo", "Puntuación promedio"};
  fit_row_height(sheet, header_row, 30);
  put_text(sheet, header_row, 0, "Tema", header);
  // Column 0 is the topic's name, so header c belongs to column c + 1; the loop below fills the
  // columns in this same order.
  for (lxw_col_t c = 0; c < 8; ++c) put_text(sheet, header_row, c + 1, headers[c], number_header);
  lxw_row_t row = header_row + 1;
  const std::size_t listed = std::min(topics.size(), kListedTopics);
  for (std::size_t i = 0; i < listed; ++i) {
    const TopicExamples& t = topics[i];
    put_text(sheet, row, 0, t.label, nullptr);
    put_number(sheet, row, 1, static_cast<double>(t.mentions), count);
    put_number(sheet, row, 2, static_cast<double>(t.positive), count);
    put_number(sheet, row, 3, share(t.positive, t.mentions), percent);
    put_number(sheet, row, 4, static_cast<double>(t.neutral), count);
    put_number(sheet, row, 5, share(t.neutral, t.mentions), percent);
    put_number(sheet, row, 6, static_cast<double>(t.negative), count);
    put_number(sheet, row, 7, share(t.negative, t.mentions), percent);
    put_number(sheet, row, 8, t.mean, score);
    ++row;
  }
  // The note takes a row of its own, and only when topics were left out.
  if (listed < topics.size()) {
    put_text(sheet, row, 0,
             fmt::format("Se muestran {} de los {} temas: los de más menciones negativas.", listed,
                         topics.size()),
             note);
    ++row;
  }

  // The most mentioned topics, which the chart draws from.
  std::vector<const TopicExamples*> charted;
  // Sorts pointers, so the table's order in `topics` stays as it is for the quotes further down.
  // Topics with equal mentions keep the order they have there.
  for (const TopicExamples& t : topics) charted.push_back(&t);
  std::stable_sort(
      charted.begin(), charted.end(),
      [](const TopicExamples* a, const TopicExamples* b) { return a->mentions > b->mentions; });
  if (charted.size() > kChartedTopics) charted.resize(kChartedTopics);
  row += 1;
  // Without topics there is nothing to chart, and `last` below would fall before `first`.
  if (!charted.empty()) {
    put_text(sheet, row, 0, fmt::format("Los {} temas más mencionados", charted.size()),
             formats.bold12);
    // The chart reads its series from cells, so the charted topics are written again as a small
    // table above it.
    const lxw_row_t chart_header = row + 1;
    put_text(sheet, chart_header, 0, "Tema", header);
    const char* sentiments[] = {"Positivo", "Neutral", "Negativo"};
    for (lxw_col_t c = 0; c < 3; ++c)
      put_text(sheet, chart_header, c + 1, sentiments[c], number_header);
    const lxw_row_t first = chart_header + 1;
    for (std::size_t i = 0; i < charted.size(); ++i) {
      const lxw_row_t r = static_cast<lxw_row_t>(first + i);
      put_text(sheet, r, 0, charted[i]->label, nullptr);
      put_number(sheet, r, 1, static_cast<double>(charted[i]->positive), count);
      put_number(sheet, r, 2, static_cast<double>(charted[i]->neutral), count);
      put_number(sheet, r, 3, static_cast<double>(charted[i]->negative), count);
    }
    // The ranges include their last row: ten topics starting at row 20 end at row 29.
    const lxw_row_t last = static_cast<lxw_row_t>(first + charted.size() - 1);
    lxw_chart* bars =
        check_created(workbook_add_chart(workbook, LXW_CHART_BAR_STACKED), "Adding a chart");
    chart_title_set_name(bars, "Menciones por sentimiento");
    // One stacked series per sentiment column. The cast relies on the columns standing in the
    // order of the Sentiment values; changing one order without the other would give the series
    // the wrong colours.
    for (lxw_col_t col = 1; col <= 3; ++col) {
      lxw_chart_series* series =
          check_created(chart_add_series(bars, nullptr, nullptr), "Adding a chart series");
      chart_series_set_name_range(series, kExamplesSheet, chart_header, col);
      chart_series_set_values(series, kExamplesSheet, first, col, last, col);
      chart_series_set_categories(series, kExamplesSheet, first, 0, last, 0);
      set_series_colour(series, static_cast<Sentiment>(col - 1));
    }
    chart_axis_set_name(bars->x_axis, "Número de Menciones");
    chart_axis_set_min(bars->x_axis, 0);
    // A bar chart puts its first category at the bottom; reversing the axis brings the most
    // mentioned topic to the top.
    chart_axis_set_reverse(bars->y_axis);
    // Reversing also moves the value axis to the top edge; crossing at the maximum category
    // returns it to the bottom.
    chart_axis_set_crossing_max(bars->y_axis);
    chart_legend_set_position(bars, LXW_CHART_LEGEND_BOTTOM);
    chart_set_series_gap(bars, 50);
    // Each topic adds 0.8 cm, with a floor of 7: ten topics give 10.5 cm, while five would give
    // 6.5 and get 7. At about 0.529 cm a row, 10.5 cm cover 20 rows, so the next heading stands 22
    // rows below chart_row and clear of the chart.
    const double height_cm = std::max(7.0, 2.5 + 0.8 * static_cast<double>(charted.size()));
    const lxw_row_t chart_row = last + 2;
    insert_chart(sheet, chart_row, 0, bars, 18, height_cm);
    // A default row is 20 pixels of 9,525 EMU; a centimetre is 360,000 EMU.
    row = chart_row + static_cast<lxw_row_t>(std::ceil(height_cm / (20 * 9525 / 360000.0))) + 2;
  }

  // The patients' own words, topic by topic in the table's order.
  put_text(sheet, row, 0, "Lo que dicen los pacientes", formats.bold12);
  ++row;
  // The limit counts topics of the table, including those skipped below for want of quotes, so
  // fewer than kQuotedTopics blocks may appear.
  for (std::size_t i = 0; i < std::min(topics.size(), kQuotedTopics); ++i) {
    const TopicExamples& t = topics[i];
    if (t.quotes.empty()) continue;
    // The cursor already stands after the previous block, so this step leaves a blank row between
    // topics.
    ++row;
    put_text(sheet, row, 0, t.label, header);
    put_text(sheet, row, 1, "Puntuación", number_header);
    put_text(sheet, row, 2, "ID", id_header);
    ++row;
    for (const TopicQuote& quote : t.quotes) {
      const std::string said = quote.kind + ": «" + quote.text + "»";
      // 62 is the width given to column A above; the two must change together, or the row heights
      // no longer match the wrapping.
      fit_row_height(sheet, row, wrapped_height(said, 62));
      put_text(sheet, row, 0, said, quote_text);
      put_number(sheet, row, 1, quote.score, quote_score);
      // Numeric IDs are written as numbers, so they stay numbers in the sheet. Other kinds go in
      // as their text form, and a missing ID leaves the cell empty.
      if (const double* number = std::get_if<double>(&quote.id.data())) {
        put_number(sheet, row, 2, *number, top);
      } else if (const std::int64_t* whole = std::get_if<std::int64_t>(&quote.id.data())) {
        put_number(sheet, row, 2, static_cast<double>(*whole), top);
      } else if (!quote.id.is_missing()) {
        put_text(sheet, row, 2, text_form(quote.id), top);
      }
      ++row;
    }
  }
  set_print_layout(sheet, 0, 0);
}

}  // namespace mirelund
