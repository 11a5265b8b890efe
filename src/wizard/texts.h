// The wizard's texts that its toolkit-free code forms (progress, times, the
// line about the server, the run's own messages). Each source text is
// marked with QT_TRANSLATE_NOOP so that lupdate finds it; wizard_text looks
// it up through the translator the window installs (Qt's), and returns it
// unchanged until one is installed, as in the toolkit-free tests.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

// Qt's own definition, for code that includes no Qt header.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(scope, x) x
#endif

namespace mirelund {

// Returns the translation of `source` (UTF-8) in the wizard's context.
// Called from any thread; must be thread-safe.
using TextTranslator = std::string (*)(const char* source);

// Set once, before the window is built and before any worker starts.
void set_text_translator(TextTranslator translator);

// `source` in the user's language.
std::string wizard_text(const char* source);

// The translated `source` with fmt's {} fields filled in.
// A translation whose fields do not match falls back to the source text.
template <typename... Args>
std::string wizard_format(const char* source, Args&&... args) {
  try {
    return fmt::format(fmt::runtime(wizard_text(source)), args...);
  } catch (const fmt::format_error&) {
    return fmt::format(fmt::runtime(source), std::forward<Args>(args)...);
  }
}

// A whole number with its digits grouped as the user's language writes it
// ("3,075"; "3075" in Spanish, "12.400").
using NumberFormatter = std::string (*)(long long number);
void set_number_formatter(NumberFormatter formatter);
std::string wizard_number(long long number);

}  // namespace mirelund
