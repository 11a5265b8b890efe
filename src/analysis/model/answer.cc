// Cleaning and parsing the model's answer. Small models wrap their JSON in a
// markdown fence and forget the commas between objects written on separate
// lines; the three repairs below undo exactly that and nothing else. They are
// hand-written matchers for the patterns
//   leading fence   ^```(?:json)?\s*\n
//   trailing fence  \n```\s*$
//   joined objects  }\s*\n\s*{      (replaced by "},{")
// where \s is the white space of is_space, quantifiers are greedy and matches
// are replaced left to right without overlapping.

#include "analysis/model/answer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <unordered_map>

#include "analysis/entries/codebook.h"
#include "analysis/files/files.h"
#include "analysis/files/private_access.h"
#include "analysis/model/json_reader.h"
#include "analysis/platform/platform.h"
#include "analysis/text/text.h"

namespace mirelund {

namespace {

constexpr std::string_view kFence = "```";
constexpr const char* kFailedBatchFile = "failed_batch.json";
constexpr std::size_t npos = std::string_view::npos;

// Returns the offset just past the run of white space starting at `pos`, and
// sets `last_lf` to the offset of the run's last line feed (npos if none).
std::size_t skip_space_run(std::string_view s, std::size_t pos, std::size_t& last_lf) {
  last_lf = npos;
  while (pos < s.size()) {
    std::size_t next = pos;
    const char32_t c = next_code_point(s, next);
    if (!is_space(c)) break;
    if (c == U'\n') last_lf = pos;
    pos = next;
  }
  return pos;
}

// ^```(?:json)?\s*\n : the greedy \s* backtracks to the last line feed of the
// run. If "json" is present but no line feed follows, dropping the optional
// group cannot help, since "j" is not white space.
std::string remove_leading_fence(std::string_view s) {
  if (!s.starts_with(kFence)) return std::string(s);
  std::size_t pos = kFence.size();
  if (s.substr(pos, 4) == "json") pos += 4;
  std::size_t last_lf = npos;
  skip_space_run(s, pos, last_lf);
  if (last_lf == npos) return std::string(s);
  return std::string(s.substr(last_lf + 1));
}

// \n```\s*$ : at most one place can match, since everything after its
// backquotes must be white space.
std::string remove_trailing_fence(std::string_view s) {
  for (std::size_t at = s.find("\n```"); at != npos; at = s.find("\n```", at + 1)) {
    std::size_t last_lf = npos;
    if (skip_space_run(s, at + 4, last_lf) == s.size()) return std::string(s.substr(0, at));
  }
  return std::string(s);
}

// }\s*\n\s*{ -> },{ : a "}" matches when the white space after it holds a line
// feed and is directly followed by "{". Each run is scanned once, so this is
// linear in the text.
std::string join_objects(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (std::size_t at = s.find('}'); at != npos;) {
    std::size_t last_lf = npos;
    const std::size_t end = skip_space_run(s, at + 1, last_lf);
    if (last_lf != npos && end < s.size() && s[end] == '{') {
      out.append(s.substr(copied, at - copied));
      out += "},{";
      copied = end + 1;
      at = s.find('}', copied);
    } else {
      at = s.find('}', at + 1);
    }
  }
  out.append(s.substr(copied));
  return out;
}

const Codebook& words() { return default_codebook(); }

bool has_usable_id(const Json& entry) {
  auto it = entry.find(words().id_member);
  return it != entry.end() && (it->is_string() || it->is_number() || it->is_boolean());
}

// An identifier as a cell would hold it, so that merging compares the two
// by one rule.
CellValue id_value(const Json& id) {
  switch (id.type()) {
    case Json::value_t::string:
      return CellValue::text(id.get<std::string>());
    case Json::value_t::number_integer:
      return CellValue::whole(id.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = id.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return CellValue::whole(static_cast<std::int64_t>(u));
      return CellValue::big_whole(std::to_string(u));
    }
    case Json::value_t::number_float:
      return CellValue::real(id.get<double>());
    case Json::value_t::boolean:
      return CellValue::boolean(id.get<bool>());
    default:
      return CellValue::missing();
  }
}

std::string topics_text(const Json& entry) {
  auto it = entry.find(words().topics_member);
  if (it == entry.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& topic : *it) {
    std::string piece;
    if (topic.is_string())
      piece = topic.get<std::string>();
    else if (topic.is_number())
      piece = topic.dump();
    else
      continue;
    if (!first) out += "; ";
    out += piece;
    first = false;
  }
  return out;
}

// The score is a real number only where the answer wrote one: a whole
// number beyond 64 bits becomes its nearest real, and a value that is not a
// finite number (nor a text holding one) counts as 0.
CellValue score_value(const Json& entry) {
  auto it = entry.find(words().score_member);
  if (it == entry.end()) return CellValue::whole(0);
  const Json& v = *it;
  if (v.is_number_integer() && !v.is_number_unsigned())
    return CellValue::whole(v.get<std::int64_t>());
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return CellValue::whole(static_cast<std::int64_t>(u));
    return CellValue::real(static_cast<double>(u));
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) ? CellValue::real(d) : CellValue::whole(0);
  }
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    const char* begin = s.data() + (s.size() > 1 && s[0] == '+' ? 1 : 0);
    const char* end = s.data() + s.size();
    std::int64_t i = 0;
    auto ri = std::from_chars(begin, end, i);
    if (ri.ec == std::errc() && ri.ptr == end && begin != end) return CellValue::whole(i);
    double d = 0;
    auto rd = std::from_chars(begin, end, d);
    if (rd.ec == std::errc() && rd.ptr == end && begin != end && std::isfinite(d))
      return CellValue::real(d);
  }
  return CellValue::whole(0);
}

AnalysisEntry analysis_entry(const Json& element) {
  AnalysisEntry entry;
  entry.id = id_value(element.at(words().id_member));
  entry.topics = topics_text(element);
  auto s = element.find(words().sentiment_member);
  if (s != element.end() && s->is_string()) entry.sentiment = s->get<std::string>();
  entry.score = score_value(element);
  return entry;
}

// Written whole or not at all, for the owner's eyes alone (it holds
// patients' comments). The bytes are written as received, with each line
// feed as the platform's line end. A diagnostic is not worth a flush to the
// disk, nor a rewrite when it holds these bytes already: with the server
// down, every batch would otherwise pay for both (the same empty text).
void write_failed_batch(std::string_view answer) {
  const std::string raw = with_line_ends(answer);
  if (private_file_holds(kFailedBatchFile, raw)) return;
  write_file_atomically(kFailedBatchFile, raw, FileAccess::kOwnerOnly, Durability::kRenamedOnly);
}

}  // namespace

// A diagnostic copy that cannot be saved must not end a run whose earlier
// batches may have taken hours, so the failure is reported and the run goes on.
void keep_failed_answer(std::string_view raw, std::ostream& out) {
  try {
    write_failed_batch(raw);
  } catch (const std::exception& e) {
    out << "⚠ " << e.what() << std::endl;  // "Could not write failed_batch.json: ..."
  }
}

std::string clean_answer(std::string_view raw) {
  std::string text = trim(raw);
  if (std::string_view(text).starts_with(kFence)) {
    text = remove_leading_fence(text);
    text = remove_trailing_fence(text);
  }
  return join_objects(text);
}

namespace {

// The entries of an answer. When the answer cannot be used, `problem` gets
// the lines that say why, and `keep` whether the answer is worth keeping in
// failed_batch.json (not for an object that merely lacks "analisis").
std::vector<AnalysisEntry> read_entries(std::string_view raw, std::string& problem, bool& keep) {
  keep = true;
  Json doc;
  try {
    doc = parse_json(clean_answer(raw));
  } catch (const JsonSyntaxError& e) {
    problem = fmt::format("⚠ JSON parsing still failed after fix: {}\nResponse preview: {}",
                          e.what(), escape_controls(first_code_points(raw, 300), true));
    return {};
  }
  if (!doc.is_object()) {
    problem =
        fmt::format("⚠ Unexpected answer shape: the answer is {}, not an object", json_kind(doc));
    return {};
  }
  auto analisis = doc.find(words().answer_list);
  if (analisis == doc.end()) {
    problem = fmt::format("⚠ The answer has no \"{}\": no comment of this batch was analysed",
                          words().answer_list);
    keep = false;
    return {};
  }
  if (!analisis->is_array()) {
    problem = fmt::format("⚠ Unexpected answer shape: \"{}\" is {}, not an array",
                          words().answer_list, json_kind(*analisis));
    return {};
  }
  std::vector<AnalysisEntry> entries;
  entries.reserve(analisis->size());
  for (const auto& element : *analisis) {
    if (element.is_object() && has_usable_id(element)) entries.push_back(analysis_entry(element));
  }
  return entries;
}

// An answer's "id" as text, to compare with the text the prompt showed after
// "ID:": a string as written, a number in its shortest form (7.0 reads 7).
std::string answer_id_text(const CellValue& id) {
  if (id.is_real()) {
    const double v = id.as_real();
    if (v == std::floor(v) && std::fabs(v) < 1e16) return fmt::format("{:.0f}", v == 0 ? 0.0 : v);
    return real_text(v);
  }
  if (id.is_boolean()) return id.as_bool() ? "true" : "false";
  return text_form(id);
}

}  // namespace

std::vector<AnalysisEntry> parse_answer(std::string_view raw, std::ostream& out) {
  bool keep = false;
  std::vector<AnalysisEntry> entries = parse_answer(raw, out, keep);
  if (keep) keep_failed_answer(raw, out);
  return entries;
}

std::vector<AnalysisEntry> parse_answer(std::string_view raw, std::ostream& out,
                                        bool& keep_as_failed) {
  std::string problem;
  bool keep = true;
  std::vector<AnalysisEntry> entries = read_entries(raw, problem, keep);
  keep_as_failed = !problem.empty() && keep;
  if (!problem.empty()) out << problem << std::endl;
  return entries;
}

std::size_t match_answers(const std::vector<CommentItem>& comments,
                          std::vector<AnalysisEntry>& entries) {
  // The comments sent, grouped by identifier and by the identifier's text
  // in the prompt, each group in the order sent.
  std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  std::unordered_map<std::string, std::vector<std::size_t>> by_text;
  for (std::size_t i = 0; i < comments.size(); ++i) {
    if (trim(comments[i].text).empty()) continue;  // not in the prompt
    std::string key = identity_key(comments[i].id);
    if (!key.empty()) by_key[std::move(key)].push_back(i);
    by_text[text_form(comments[i].id)].push_back(i);
  }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> answer_of(comments.size(), kNone);  // comment -> entry
  std::size_t matched = 0;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    AnalysisEntry& entry = entries[e];
    entry.row.reset();
    const std::vector<std::size_t>* group = nullptr;
    if (auto it = by_key.find(identity_key(entry.id)); it != by_key.end())
      group = &it->second;
    else if (auto t = by_text.find(answer_id_text(entry.id)); t != by_text.end())
      group = &t->second;
    if (!group) continue;
    // The first comment of the group still unanswered, or else the last.
    std::size_t target = group->back();
    for (std::size_t i : *group)
      if (answer_of[i] == kNone) {
        target = i;
        break;
      }
    if (answer_of[target] == kNone)
      ++matched;
    else
      entries[answer_of[target]].row.reset();
    answer_of[target] = e;
    entry.row = comments[target].row;
  }
  return matched;
}

bool answer_answers_batch(std::string_view raw, const std::vector<CommentItem>& comments) {
  std::string problem;
  bool keep = true;
  std::vector<AnalysisEntry> entries = read_entries(raw, problem, keep);
  return match_answers(comments, entries) > 0;
}

}  // namespace mirelund
