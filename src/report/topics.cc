#include <unicode/uchar.h>

#include <string_view>

#include "analysis/entries/codebook.h"
#include "analysis/text/text.h"
#include "report/report.h"

namespace mirelund {
namespace {

// Whether the folded text has a word starting at byte `at`: at its start, or
// after a character that is neither a letter nor a digit.
bool starts_word(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return !u_isalnum(static_cast<UChar32>(next_code_point(text, pos)));
}

bool has_key_at_word_start(std::string_view text, std::string_view key) {
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1))
    if (starts_word(text, at)) return true;
  return false;
}

}  // namespace

std::string normalize_topic(const std::string& topic) {
  // Compared without case or accents, as a Spanish model writes the
  // suggested topics ("Atención médica") and the keys stand ("atencion").
  const std::string folded = fold_for_matching(topic);
  for (const TopicKey& entry : default_codebook().topic_keys)
    if (has_key_at_word_start(folded, entry.key)) return entry.label;
  // Lower-casing first and trimming after matters for characters whose
  // lower-case form changes length; both count code points, not bytes.
  return title_case(trim(to_lower(topic)));
}

}  // namespace mirelund
