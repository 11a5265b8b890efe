/*
 * Decodes UTF-8 through one function, next_code_point, on which trimming, counting, cutting,
 * escaping and quoting are built, so ill-formed bytes are stepped over in the same way in each of
 * them. Lower and upper casing first rebuild the text as valid UTF-8 and then map it whole through
 * ICU, while title casing maps one character at a time and carries only whether the previous one
 * was cased. The matching key chains trimming, lower-casing and decomposition in that order. The
 * only state kept between calls is the ICU case maps, held separately for each thread.
 */
#include "text.h"

#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace mirelund {

bool is_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  // Settles the rest of ASCII and the controls up to U+0084 before the longer list is tried.
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The caller must ensure pos < s.size(), since the first byte is read unchecked. Each call
// advances pos by at least one, which is what ends the loops built on it.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t c = 0;
  char32_t min = 0;
  // The lead byte gives the length and the top bits, and min is the smallest value that needs this
  // length. For C3 A9, c starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text gives up only its lead byte, so a final E2 82
  // decodes as two U+FFFD.
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: C3
      // 41 gives U+FFFD and then "A".
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the last code point and encoded surrogates. C0 AF would
  // decode to 0x2F, which is below min 0x80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

// Does not check c: surrogates and values above 0x10FFFF must be kept out by the caller. U+20AC
// takes the three-byte branch and is written as E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Each code point uses up at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out += next_code_point(s, pos);
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_code_point(s, pos);
  return n;
}

// The result is a view into s, so the storage behind s must outlive it.
std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_code_point(s, pos);
  return s.substr(0, pos);
}

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // Decoding moves a copy, so that begin still points at the first character that is not white
    // space when the loop breaks.
    std::size_t next = begin;
    if (!is_space(next_code_point(s, next))) break;
    begin = next;
  }
  // Walk forward remembering where the last non-space character ended, so
  // that multi-byte sequences are never cut.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    char32_t c = next_code_point(s, pos);
    if (!is_space(c)) end = pos;
  }
  return std::string(s.substr(begin, end - begin));
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Runs one of ICU's UTF-8 case mappings, growing the buffer when needed.
template <typename Fn>
std::string run_case_map(std::string_view s, uint32_t options, Fn fn) {
  UErrorCode status = U_ZERO_ERROR;
  // Opening a case map costs more than mapping a short text, so each thread
  // keeps one per option set.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> maps[2];
  // Fn is a different type for each lambda, so each caller has its own pair of maps. The second
  // slot serves any non-zero options and is opened with those of the first call, so one Fn must
  // not be used with two such sets.
  auto& map = maps[options == 0 ? 0 : 1];
  if (!map) map.reset(ucasemap_open("", options, &status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU case map unavailable");
  std::string out(s.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when handed a failed status, so the overflow of the first
    // attempt has to be cleared.
    status = U_ZERO_ERROR;
    int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                   static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt has room.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error("ICU case mapping failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw std::runtime_error("ICU case mapping failed");
}

// Sees a single character without its neighbours, so a capital sigma at the end of a word becomes
// the ordinary small sigma, not the final form that to_lower gives.
std::string lower_one(std::string_view ch) {
  return run_case_map(
      ch, 0, [](UCaseMap* m, char* d, int32_t dn, const char* s, int32_t sn, UErrorCode* e) {
        return ucasemap_utf8ToLower(m, d, dn, s, sn, e);
      });
}

std::string title_one(std::string_view ch) {
  // One character titled as a whole string: its full title-case mapping.
  return run_case_map(ch, U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT,
                      [](UCaseMap* m, char* d, int32_t dn, const char* s, int32_t sn,
                         UErrorCode* e) { return ucasemap_utf8ToTitle(m, d, dn, s, sn, e); });
}

}  // namespace

std::string to_lower(std::string_view s) {
  std::string valid = to_utf8(to_u32(s));  // ICU rejects ill-formed UTF-8
  return run_case_map(
      valid, 0, [](UCaseMap* m, char* d, int32_t dn, const char* src, int32_t sn, UErrorCode* e) {
        return ucasemap_utf8ToLower(m, d, dn, src, sn, e);
      });
}

std::string to_upper(std::string_view s) {
  std::string valid = to_utf8(to_u32(s));  // ICU rejects ill-formed UTF-8
  return run_case_map(
      valid, 0, [](UCaseMap* m, char* d, int32_t dn, const char* src, int32_t sn, UErrorCode* e) {
        return ucasemap_utf8ToUpper(m, d, dn, src, sn, e);
      });
}

std::string escape_controls(std::string_view s, bool keep_line_breaks) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(s, pos);
    // The test is on decoded code points, so the continuation bytes 0x80 to 0x9F inside a longer
    // character are not taken for C1 controls.
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    // A carriage return is escaped even when line breaks are kept: CR LF comes out as \x0d
    // followed by the line feed.
    if (!control || (keep_line_breaks && (c == U'\n' || c == U'\t'))) {
      out.append(s.substr(start, pos - start));
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  return out;
}

std::string fold_for_matching(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  // The instance belongs to ICU and must not be deleted.
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalizer unavailable");
  const std::string lower = to_lower(trim(s));
  // Decomposing after lower-casing also catches marks the mapping adds: U+0130 becomes "i" plus
  // U+0307, and the dot is then dropped. The key stays decomposed.
  const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(lower), status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
  std::string out;
  out.reserve(lower.size());
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // Characters outside the basic plane take two UTF-16 units.
    i += U16_LENGTH(c);
    if (u_charType(c) != U_NON_SPACING_MARK) append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

std::string title_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool previous_cased = false;
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = next_code_point(s, pos);
    std::string ch;
    append_utf8(ch, c);
    bool cased = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
    if (!cased)
      out += ch;
    else
      out += previous_cased ? lower_one(ch) : title_one(ch);
    // An apostrophe has no case and so starts a new word: "don't" becomes "Don'T".
    previous_cased = cased;
  }
  return out;
}

bool is_printable(char32_t c) {
  // U+0020 is itself a space separator, so it has to be accepted before the switch refuses that
  // category.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string quote_name(std::string_view name) {
  bool has_single = name.find('\'') != std::string_view::npos;
  bool has_double = name.find('"') != std::string_view::npos;
  // Double quotes are used only when they spare escaping. A name holding both kinds gets single
  // quotes, and its single quotes are escaped.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = next_code_point(name, pos);
    if (c == U'\\' || c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (!is_printable(c)) {
      char buf[16];
      if (c < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      else if (c < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
  out += quote;
  return out;
}

// An empty list gives "[]".
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quote_name(names[i]);
  }
  out += "]";
  return out;
}

}  // namespace mirelund
