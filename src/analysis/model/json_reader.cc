// A strict JSON reader with the few extensions that model answers need (NaN,
// Infinity, -Infinity), building ordered_json values. Written by hand rather
// than on nlohmann's parser because that parser accepts none of those
// literals, and because the messages here name the expected token and count
// positions in characters.

#include "analysis/model/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "analysis/text/text.h"

namespace mirelund {

namespace {

// Deep enough for any sensible answer, shallow enough that hostile input
// cannot exhaust the stack.
constexpr int kMaxDepth = 512;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over one text, with i_ as the shared cursor. Each parsing method starts with
// i_ on the first character of its construct and leaves it just past the last one. value() skips
// no space itself, so its callers do that before and after. Errors leave by exception, and a
// Reader is used for one read().
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Json read() {
    skip_space();
    Json v = value(0);
    skip_space();
    if (i_ != s_.size()) fail("expected the end of the text after the JSON value");
    return v;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const { fail_at(what, i_); }

  // Positions are counted in characters, like every length in the program.
  [[noreturn]] void fail_at(std::string_view what, std::size_t pos) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < pos; ++k) {
      if (s_[k] == '\n') ++line, line_start = k + 1;
    }
    const std::size_t column = code_point_count(s_.substr(line_start, pos - line_start)) + 1;
    throw JsonSyntaxError(fmt::format("{}: line {} column {} (char {})", what, line, column,
                                      code_point_count(s_.substr(0, pos))));
  }

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  // Moves i_ only on a full match. What follows the word is not looked at: in "truex" the true is
  // taken, and the caller then fails at the x.
  bool take(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  Json value(int depth) {
    // Empty or blank text ends up here, as does text cut off after a ':' or ','.
    if (i_ >= s_.size()) fail("expected a value");
    switch (s_[i_]) {
      case '{':
        // Only containers add a level; the outermost one has depth 1.
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        if (take("true")) return true;
        break;
      case 'f':
        if (take("false")) return false;
        break;
      case 'n':
        if (take("null")) return nullptr;
        break;
      case 'N':
        if (take("NaN")) return std::numeric_limits<double>::quiet_NaN();
        break;
      case 'I':
        if (take("Infinity")) return std::numeric_limits<double>::infinity();
        break;
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return number();
    }
    // Reached by the breaks above too, with i_ still at the start of the misspelt word.
    fail("expected a value");
  }

  void enter(int depth) const {
    // Checked before the bracket is consumed, so the position is that of the bracket that goes too
    // deep: the 513th.
    if (depth > kMaxDepth) fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  }

  Json object(int depth) {
    enter(depth);
    ++i_;
    skip_space();
    std::vector<std::pair<std::string, Json>> members;
    // A repeated name keeps its first place and its last value. The index
    // keeps that linear in the number of members.
    std::unordered_map<std::string, std::size_t> index;
    if (at('}')) {
      ++i_;
      return Json::object();
    }
    bool first = true;
    for (;;) {
      if (!at('"'))
        fail(first ? "expected a member name in double quotes or '}'"
                   : "expected a member name in double quotes");
      first = false;
      std::string name = string();
      skip_space();
      if (!at(':')) fail("expected ':' after a member name");
      ++i_;
      skip_space();
      Json v = value(depth);
      // try_emplace copies the name, which leaves it free to be moved into members below. For
      // {"a":1,"b":2,"a":3} the third member finds index 0 and overwrites the value there, giving
      // a=3, b=2.
      auto [it, fresh] = index.try_emplace(name, members.size());
      if (fresh)
        members.emplace_back(std::move(name), std::move(v));
      else
        members[it->second].second = std::move(v);
      skip_space();
      // After a comma the loop insists on another name, so a trailing comma as in {"a":1,} is an
      // error.
      if (at(',')) {
        ++i_;
        skip_space();
        continue;
      }
      if (at('}')) {
        ++i_;
        break;
      }
      fail("expected ',' or '}' after an object member");
    }
    Json result = Json::object();
    auto& fields = result.get_ref<Json::object_t&>();
    fields.reserve(members.size());
    // Appending straight to the ordered map's vector skips its per-insert
    // search; the names are already unique.
    for (auto& [name, v] : members) fields.emplace_back(std::move(name), std::move(v));
    return result;
  }

  Json array(int depth) {
    enter(depth);
    ++i_;
    skip_space();
    Json result = Json::array();
    if (at(']')) {
      ++i_;
      return result;
    }
    for (;;) {
      // After a comma this call meets the ']' of "[1,]" and fails, which is how trailing commas
      // are refused.
      result.push_back(value(depth));
      skip_space();
      if (at(',')) {
        ++i_;
        skip_space();
        continue;
      }
      if (at(']')) {
        ++i_;
        return result;
      }
      fail("expected ',' or ']' after an array element");
    }
  }

  // Reads exactly four digits, most significant first: "00e9" gives 0xE9. i_ moves with each
  // digit, so a failure points at the offending character.
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (i_ >= s_.size()) fail("expected four hex digits after \\u");
      char c = s_[i_];
      v <<= 4;
      if (is_digit(c))
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        fail("expected four hex digits after \\u");
    }
    return v;
  }

  std::string string() {
    // Kept because an unterminated string is reported at its opening quote, not at the end of the
    // text.
    const std::size_t start = i_++;
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail_at("unterminated string starting at", start);
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      // A raw newline or tab inside a string is refused as well; it has to be written as an
      // escape.
      if (c < 0x20) fail("invalid control character in a string");
      // The loop does not move i_ here, so next_code_point has to advance it past the bytes it
      // read.
      if (c >= 0x80) {
        // Invalid UTF-8 becomes U+FFFD, so every text handed on is valid.
        append_utf8(out, next_code_point(s_, i_));
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      // Remembers the backslash, so that an unknown escape is reported there and not after its
      // letter.
      const std::size_t escape = i_++;
      if (i_ >= s_.size()) fail_at("unterminated string starting at", start);
      switch (s_[i_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const std::size_t back = i_;
            i_ += 2;
            const unsigned low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else
              i_ = back;
          }
          // A lone surrogate has no UTF-8 form.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(out, cp);
          break;
        }
        default:
          fail_at("invalid escape in a string", escape);
      }
    }
  }

  Json number() {
    const std::size_t start = i_;
    const bool negative = at('-');
    if (negative) {
      ++i_;
      if (take("Infinity")) return -std::numeric_limits<double>::infinity();
    }
    // A minus with no digit after it is reported at the minus.
    if (!at('0') && !(i_ < s_.size() && is_digit(s_[i_]))) fail_at("expected a value", start);
    // A leading zero ends the integer part. In "[01]" the number is 0, and array() then fails at
    // the 1.
    if (at('0'))
      ++i_;
    else
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    // Stays true only without a fraction or exponent, so 1.0 and 1e2 become doubles even though
    // their values are whole.
    bool whole = true;
    if (at('.')) {
      whole = false;
      ++i_;
      if (!(i_ < s_.size() && is_digit(s_[i_]))) fail("expected a digit after the decimal point");
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (at('e') || at('E')) {
      whole = false;
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!(i_ < s_.size() && is_digit(s_[i_]))) fail("expected a digit in the exponent");
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // Whole numbers stay exact while they fit: int64 with a minus, uint64 without. One that does
    // not fit, such as 18446744073709551616, falls through and is read as a double.
    if (whole) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return v;
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return v;
      }
    }
    double d = 0;
    if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range)
      d = out_of_range_value(std::string_view(first, last - first));
    return d;
  }

  // from_chars leaves the value alone when it overflows or underflows; the
  // right answer is then an infinity or a zero, told apart by the decimal
  // exponent of the leading digit.
  static double out_of_range_value(std::string_view num) {
    const bool negative = !num.empty() && num[0] == '-';
    if (negative) num.remove_prefix(1);
    long long magnitude = 0;
    std::size_t k = 0;
    while (k < num.size() && num[k] == '0') ++k;
    std::size_t int_digits = 0;
    while (k < num.size() && is_digit(num[k])) ++k, ++int_digits;
    // "123e400" has three integer digits, so 2 + 400 = 402 and the result is infinity.
    // "0.001e-400" has two zeros after the point, so -3 - 400 = -403 and the result is zero.
    if (int_digits > 0) {
      magnitude = static_cast<long long>(int_digits) - 1;
    } else if (k < num.size() && num[k] == '.') {
      ++k;
      long long zeros = 0;
      while (k < num.size() && num[k] == '0') ++k, ++zeros;
      magnitude = -zeros - 1;
    }
    std::size_t e = num.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view exp = num.substr(e + 1);
      bool exp_negative = !exp.empty() && exp[0] == '-';
      if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
      long long ev = 0;
      // The cap keeps a very long exponent from overflowing ev.
      for (char c : exp) ev = std::min(ev * 10 + (c - '0'), 1'000'000'000LL);
      magnitude += exp_negative ? -ev : ev;
    }
    // The sign is enough, because only numbers far outside the range of double get here.
    const double v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -v : v;
  }

  // Only a view: the text must outlive the Reader. The values returned own their strings.
  std::string_view s_;
  // A byte offset that never passes s_.size(), which take() relies on because substr throws beyond
  // the end.
  std::size_t i_ = 0;
};

}  // namespace

Json parse_json(std::string_view text) { return Reader(text).read(); }

std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::null:
      return "null";
    // Covers nlohmann's signed, unsigned and floating kinds alike.
    default:
      return "a number";
  }
}

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace mirelund
