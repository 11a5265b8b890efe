// The model's answer: cleaning, the JSON reader and the answer's shape.
#include "analysis/model/answer.h"

#include <cmath>
#include <sstream>

#include "analysis/model/json_reader.h"
#include "fuzz_support.h"

namespace {

using mirelund::Json;
using mirelund::fuzz::check;
using mirelund::fuzz::valid_utf8;

// Every name and string the reader hands on is valid UTF-8.
void check_strings(const Json& v) {
  if (v.is_string()) check(valid_utf8(v.get_ref<const std::string&>()), "string not UTF-8");
  if (v.is_object())
    for (const auto& [name, member] : v.items()) {
      check(valid_utf8(name), "member name not UTF-8", name);
      check_strings(member);
    }
  if (v.is_array())
    for (const auto& element : v) check_strings(element);
}

// Dumped JSON has no NaN or infinities: those come back as null. Everything
// else comes back equal, numbers by value and members in their order.
bool same_after_dump(const Json& before, const Json& after) {
  if (before.is_number_float() && !std::isfinite(before.get<double>())) return after.is_null();
  if (before.is_number()) return after.is_number() && before == after;
  if (before.is_object()) {
    if (!after.is_object() || before.size() != after.size()) return false;
    auto a = after.begin();
    for (auto b = before.begin(); b != before.end(); ++b, ++a)
      if (b.key() != a.key() || !same_after_dump(b.value(), a.value())) return false;
    return true;
  }
  if (before.is_array()) {
    if (!after.is_array() || before.size() != after.size()) return false;
    for (std::size_t i = 0; i < before.size(); ++i)
      if (!same_after_dump(before[i], after[i])) return false;
    return true;
  }
  return before == after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // parse_answer keeps an unreadable answer in failed_batch.json in the
  // working folder, so it runs in the scratch folder; libFuzzer's own paths
  // are relative to the folder it was started in.
  static const std::filesystem::path start = std::filesystem::current_path();
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::string cleaned = mirelund::clean_answer(raw);
  if (valid_utf8(raw)) check(valid_utf8(cleaned), "cleaning broke the UTF-8 of the answer");

  Json doc;
  try {
    doc = mirelund::parse_json(cleaned);
  } catch (const mirelund::JsonSyntaxError& e) {
    check(valid_utf8(e.what()), "syntax error message not UTF-8", e.what());
  }
  check_strings(doc);
  // Strict: a string that is not UTF-8 makes dump throw.
  const std::string dumped = doc.dump(-1, ' ', false, Json::error_handler_t::strict);
  const Json again = mirelund::parse_json(dumped);
  check(same_after_dump(doc, again), "JSON changed when dumped and read again", dumped);

  std::ostringstream out;
  std::filesystem::current_path(mirelund::fuzz::scratch_dir());
  const auto entries = mirelund::parse_answer(raw, out);
  std::filesystem::current_path(start);
  for (const auto& entry : entries) {
    check(entry.id.is_text() || entry.id.is_number() || entry.id.is_boolean(),
          "an entry without a usable id");
    check(!entry.id.is_text() || valid_utf8(entry.id.as_text()), "an id not UTF-8");
    check(valid_utf8(entry.topics) && valid_utf8(entry.sentiment), "a member not UTF-8");
    check(entry.score.is_number() && std::isfinite(entry.score.number_value()),
          "a score that is not a finite number");
  }
  return 0;
}
