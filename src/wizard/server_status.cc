/*
 * Finds out which models a server holds and words the answer as one status line. ask_server_models
 * tries Ollama's list, then in one case the OpenAI-compatible one, and records a failed request as
 * a kind of ServerAnswer rather than throwing it. server_status_line takes that answer later, but
 * judges the address first with is_server_address, so a malformed address hides whatever the
 * answer says. The functions share no state; the caller carries the answer from one to the other.
 */
#include "wizard/server_status.h"

#include <algorithm>
#include <cstdlib>

#include "analysis/model/model_list.h"
#include "analysis/text/text.h"
#include "wizard/texts.h"

namespace mirelund {

ServerAnswer ask_server_models(const std::string& url, std::stop_token stop) {
  ServerAnswer answer;
  try {
    answer.models = list_local_models(url, stop);
    answer.kind = ServerAnswer::Kind::listed;
    return answer;
  } catch (const ModelListUnreadable& e) {
    // Only this case goes on to the second request. Kind and problem are set now, so they are what
    // the caller gets if that request fails too.
    answer.kind = ServerAnswer::Kind::unreadable;
    answer.problem = e.what();
  } catch (const HttpError&) {
    answer.kind = ServerAnswer::Kind::none;
    // Nothing listens there: the other API would not answer either.
    return answer;
  }
  ServerConfig openai{Api::kOpenAi, url};
  // getenv gives null for an unset variable; api_key then keeps its default.
  if (const char* key = std::getenv("MIRELUND_API_KEY")) openai.api_key = trim(key);
  try {
    // The call that can throw comes first: on an HttpError the lines below are skipped and the
    // unreadable answer stays whole.
    answer.models = make_backend(openai)->list_models(stop);
    answer.kind = ServerAnswer::Kind::listed;
    answer.api = Api::kOpenAi;
    answer.problem.clear();
  } catch (const HttpError&) {
    // Ollama's answer stands.
  }
  return answer;
}

namespace {

// Plain ASCII ranges, independent of the locale; a byte of a non-ASCII letter fails them, so such
// a host name is refused.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_name_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_';
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool starts_with_any_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_server_address(std::string_view url) {
  // Read as unsigned, because a UTF-8 byte from 0x80 up would be negative in a signed char and
  // count as a control character.
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7f) return false;
  std::string_view rest;
  if (starts_with_any_case(url, "http://"))
    rest = url.substr(7);
  else if (starts_with_any_case(url, "https://"))
    rest = url.substr(8);
  else
    return false;
  const std::size_t path = rest.find('/');
  std::string_view authority = rest.substr(0, path);
  const std::string_view after = path == std::string_view::npos ? "" : rest.substr(path);
  // A "?" or "#" before the first slash is still in the authority, where the host and port checks
  // refuse it, as they do the "@" of a user name.
  if (after.find_first_of("?#") != std::string_view::npos) return false;
  // The host: an IPv6 address in brackets, or a name or IPv4 address.
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // A closing bracket at 1 means "[]", an empty host.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : authority.substr(1, close - 1))
      if (!is_hex_digit(c) && c != ':' && c != '.') return false;
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty() && !tail.starts_with(':')) return false;
    // substr(1) on an empty tail would throw, hence the test.
    port = tail.empty() ? tail : tail.substr(1);
    if (tail.starts_with(':') && port.empty()) return false;
  } else {
    // An IPv6 address without brackets fails here: "::1" has an empty host, and "fe80::1" leaves
    // the port ":1", which is not all digits.
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return false;
    for (char c : host)
      if (!is_name_char(c)) return false;
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  if (!port.empty()) {
    // Five digits reach 99999 at most, so the sum below cannot overflow; 70000 gets that far and
    // is refused by the range.
    if (port.size() > 5) return false;
    int number = 0;
    for (char c : port) {
      if (!is_digit(c)) return false;
      number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 65535) return false;
  }
  return true;
}

ServerStatusLine server_status_line(const ServerAnswer& answer, const std::string& url,
                                    const std::string& model, bool windows) {
  using Tone = ServerStatusLine::Tone;
  if (!is_server_address(url))
    return {wizard_format(QT_TRANSLATE_NOOP("MirelundGUI", "⚠ Not a server address: {}"), url),
            Tone::warning, ""};
  switch (answer.kind) {
    case ServerAnswer::Kind::checking:
      return {wizard_format(QT_TRANSLATE_NOOP("MirelundGUI", "Checking the Ollama server at {}..."),
                            url),
              Tone::plain, ""};
    case ServerAnswer::Kind::none:
      if (windows)
        return {wizard_format(QT_TRANSLATE_NOOP("MirelundGUI",
                                                "⚠ No Ollama server answers at {}: start Ollama "
                                                "from the Start menu"),
                              url),
                Tone::warning, ""};
      return {wizard_format(QT_TRANSLATE_NOOP("MirelundGUI",
                                              "⚠ No Ollama server answers at {}: start Ollama on "
                                              "that computer"),
                            url),
              Tone::warning, "ollama serve"};
    case ServerAnswer::Kind::unreadable:
      return {wizard_format(QT_TRANSLATE_NOOP("MirelundGUI",
                                              "⚠ The server at {} answered, but its list of "
                                              "models could not be read: {}"),
                            url, answer.problem),
              Tone::warning, ""};
    case ServerAnswer::Kind::listed:
      break;
  }
  if (answer.api == Api::kOpenAi) {
    // The name must match exactly here, while Ollama's list is compared through model_is_listed.
    if (std::find(answer.models.begin(), answer.models.end(), model) != answer.models.end())
      return {wizard_format(QT_TRANSLATE_NOOP("MirelundGUI",
                                              "✓ A server of the OpenAI-compatible API answers "
                                              "and serves {}"),
                            model),
              Tone::good, ""};
    return {wizard_format(QT_TRANSLATE_NOOP("MirelundGUI",
                                            "⚠ A server of the OpenAI-compatible API answers, but "
                                            "it does not serve {}"),
                          model),
            Tone::warning, ""};
  }
  if (model_is_listed(answer.models, model))
    return {wizard_format(
                QT_TRANSLATE_NOOP("MirelundGUI", "✓ Ollama is running and {} is installed"), model),
            Tone::good, ""};
  // The model fills both fields. The tooltip's command is built outside the translated text, so it
  // reads the same in each language.
  return {wizard_format(QT_TRANSLATE_NOOP("MirelundGUI",
                                          "⚠ {} is not pulled on the Ollama server: ask for it "
                                          "to be added (ollama pull {})"),
                        model, model),
          Tone::warning, "ollama pull " + model};
}

}  // namespace mirelund
