// Unicode rules shared by the whole program: white space, case mapping, the
// printable form of names, and UTF-8 helpers. All texts are UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirelund {

// True for exactly the code points a Unicode-aware isspace accepts:
// U+0009-U+000D, U+001C-U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);

// Removes white space (is_space) from both ends.
std::string trim(std::string_view s);

// Decodes UTF-8 into code points; an invalid byte decodes as U+FFFD.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);

// Decodes the code point starting at s[pos] and advances pos past it; an
// invalid sequence yields U+FFFD and advances one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// Number of code points.
std::size_t code_point_count(std::string_view s);

// The first n code points of s (all of s when it has fewer).
std::string_view first_code_points(std::string_view s, std::size_t n);

// The three case mappings below go through ICU. Ill-formed UTF-8 does not
// fail: each invalid byte maps as U+FFFD. They throw std::runtime_error
// "ICU case map unavailable" when ICU cannot open a case map, and "ICU case
// mapping failed" when the mapping itself fails (as for a text of 2 GiB or more).

// Full Unicode lower-case mapping (final sigma, U+0130 -> "i" + U+0307).
std::string to_lower(std::string_view s);

// Full Unicode upper-case mapping ("ß" -> "SS").
std::string to_upper(std::string_view s);

// Title case: every cased character that directly follows a cased character
// becomes lower case, every other cased character takes its full title-case
// mapping; characters without case are kept and end a word.
std::string title_case(std::string_view s);

// A text as compared for matching: trimmed, lower-cased (to_lower), in
// canonical decomposition with the combining marks dropped, so that
// "  ATENCIÓN Médica " and "atencion medica" give the same key.
std::string fold_for_matching(std::string_view s);

// A text from outside (a server's reason phrase, error text or reply) as it
// may reach a terminal or a message box: every control character (C0, DEL,
// C1) is written as \xNN (ESC as \x1b), except line feeds and tabs when
// `keep_line_breaks`; a backslash stays as it is.
std::string escape_controls(std::string_view s, bool keep_line_breaks);

// Whether a character prints as itself in a name list: false for control,
// format, surrogate, private-use and unassigned characters, line and
// paragraph separators, and every space other than U+0020.
bool is_printable(char32_t c);

// One name as it appears in a name list: quoted, with backslashes doubled and
// unprintable characters escaped (\t \n \r \xNN \uNNNN \UNNNNNNNN).
std::string quote_name(std::string_view name);

// "['a', 'b']": the names quoted as above, joined by ", ", in brackets.
std::string name_list(const std::vector<std::string>& names);

}  // namespace mirelund
