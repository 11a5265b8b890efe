/*
 * Holds the two hooks that put texts and numbers into the user's language, with English as the
 * fallback while a hook is null.
 */
#include "wizard/texts.h"

#include <atomic>

namespace mirelund {

namespace {

std::atomic<TextTranslator> translator{nullptr};
std::atomic<NumberFormatter> number_formatter{nullptr};

// English digits in groups of three, as the texts are written.
std::string grouped(long long number) {
  const std::string digits = std::to_string(number < 0 ? -number : number);
  std::string out = number < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma precedes a digit when a multiple of three remain: 3075 gets one at i = 1.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

void set_text_translator(TextTranslator t) { translator = t; }

std::string wizard_text(const char* source) {
  // Loaded once, so the test and the call see the same pointer.
  const TextTranslator t = translator;
  return t ? t(source) : std::string(source);
}

void set_number_formatter(NumberFormatter formatter) { number_formatter = formatter; }

std::string wizard_number(long long number) {
  const NumberFormatter f = number_formatter;
  return f ? f(number) : grouped(number);
}

}  // namespace mirelund
