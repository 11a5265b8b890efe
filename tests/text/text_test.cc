/*
 * Pins down the Unicode text helpers by comparing their results with literal expected values. Most
 * tests walk a table of input and output pairs with EXPECT_EQ, which lets the later rows run after
 * a mismatch. The tests share no state, so their order does not matter. Accented text appears both
 * as single code points and as letter plus combining mark, since the helpers can treat the two
 * differently.
 */
#include "analysis/text/text.h"

#include <gtest/gtest.h>

namespace mirelund {
namespace {

TEST(IsSpace, ExactlyTheUnicodeWhiteSpaceSet) {
  // U+001C to U+001F count as white space here, though they lack Unicode's White_Space property.
  // The blank after \x1f is the U+0020 entry and also ends that escape.
  std::u32string spaces =
      U"\t\n\v\f\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003"
      U"\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f"
      U"\u3000";
  // Runs just past U+3000, the highest entry, so code points wrongly accepted between the listed
  // ones fail too.
  for (char32_t c = 0; c < 0x3100; ++c) {
    bool expected = spaces.find(c) != std::u32string::npos;
    EXPECT_EQ(is_space(c), expected) << "U+" << std::hex << static_cast<unsigned>(c);
  }
  // Zero-width space and BOM are format characters, not white space.
  EXPECT_FALSE(is_space(0x200B));
  EXPECT_FALSE(is_space(0xFEFF));
}

// Inner blanks stay. "\x1c" stands apart from "a b" because the escape would otherwise take in the
// a as a hex digit.
TEST(Trim, RemovesUnicodeWhiteSpaceFromBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  Muy buena atención  ", "Muy buena atención"},
      {"\t\r\nComments\n", "Comments"},
      {"\u00a0Response ID\u3000", "Response ID"},
      {"\x1c"
       "a b\x1f",
       "a b"},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"é", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << "input: " << c.in;
}

// Lowering is not one code point to one: U+0130 becomes i plus U+0307, and a sigma's form depends
// on its place in the word.
TEST(ToLower, FullUnicodeMapping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"TRATO", "trato"},
      {"ATENCIÓN MÉDICA", "atención médica"},
      {"ΟΔΟΣ", "οδος"},                     // final sigma
      {"\u0130stanbul", "i\u0307stanbul"},  // dotted capital I
      {"ÑANDÚ 24H", "ñandú 24h"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << "input: " << c.in;
}

// Digits, hyphens and apostrophes are uncased, so the letter after them is raised: 24h gives 24H.
TEST(TitleCase, CasedCharactersAfterCasedOnesGoLower) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"atención médica", "Atención Médica"},
      {"servicio de urgencias", "Servicio De Urgencias"},
      {"atención 24h", "Atención 24H"},
      {"post-operatorio", "Post-Operatorio"},
      {"me\u0301dica", "Me\u0301Dica"},  // a combining accent ends a word
      {"ǆemal", "ǅemal"},                // title case differs from upper case
      {"straße", "Straße"},
      {"ßa", "Ssa"},  // full title mapping
      {"", ""},
      {"O'NEIL", "O'Neil"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_case(c.in), c.out) << "input: " << c.in;
}

TEST(NameList, QuotesAndEscapesLikeAPrintedList) {
  struct Case {
    std::vector<std::string> names;
    const char* out;
  } cases[] = {
      {{}, "[]"},
      {{"Hoja1", "Datos 2024"}, "['Hoja1', 'Datos 2024']"},
      {{"it's"}, "[\"it's\"]"},
      {{"say \"hi\""}, "['say \"hi\"']"},
      {{"it's \"x\""}, "['it\\'s \"x\"']"},
      {{"a\\b"}, "['a\\\\b']"},
      {{"a\tb\nc\rd"}, "['a\\tb\\nc\\rd']"},
      {{"no\u00a0break"}, "['no\\xa0break']"},
      {{"x\x01y\x7f"}, "['x\\x01y\\x7f']"},
      {{"zw\u200bsp\u2028"}, "['zw\\u200bsp\\u2028']"},
      {{"\U000E0001tag"}, "['\\U000e0001tag']"},
      {{"Año", "Ünïcödé 😀"}, "['Año', 'Ünïcödé 😀']"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_list(c.names), c.out);
}

TEST(Utf8, CountsAndCutsCodePoints) {
  // Ten bytes (1+2+1+2+4) but five code points.
  EXPECT_EQ(code_point_count("añoé😀"), 5u);
  EXPECT_EQ(first_code_points("añoé😀x", 5), "añoé😀");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  EXPECT_EQ(to_utf8(to_u32("mañana 😀")), "mañana 😀");
  // Broken sequences decode to U+FFFD instead of running off the end.
  EXPECT_EQ(to_u32(std::string("a\xc3", 2)), U"a\uFFFD");
}

// ß stays, as this lowers case and does not expand it to ss.
TEST(FoldForMatching, CaseAccentsAndSurroundingSpaceFold) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Atención médica", "atencion medica"},
      {"  ATENCIÓN MÉDICA \n", "atencion medica"},
      {"Atencio\u0301n", "atencion"},  // already decomposed
      {"Enfermería", "enfermeria"},
      {"Ñandú", "nandu"},
      {"Straße", "straße"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_for_matching(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mirelund
