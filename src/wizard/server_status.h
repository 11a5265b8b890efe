// The settings page's line about the model server, without the toolkit:
// asking the server which models it holds, and what the line then says.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/model/backend.h"

namespace mirelund {

// What the server said when asked for its models.
struct ServerAnswer {
  enum class Kind {
    checking,    // not known yet
    none,        // no server answered
    unreadable,  // a server answered, but not with a list of models
    listed,      // the models it holds
  };
  Kind kind = Kind::checking;
  std::vector<std::string> models;  // for `listed`
  std::string problem;              // for `unreadable`: what came instead
  // For `listed`: the API that answered, Ollama's own (/api/tags) or the
  // OpenAI-compatible one (/v1/models).
  Api api = Api::kOllama;
};

// Asks the server at `url` for its models (a few seconds at most): Ollama's
// /api/tags, then, when that gives no list, the OpenAI-compatible
// /v1/models (with the key of MIRELUND_API_KEY, if set). Throws only
// Cancelled, once `stop` is requested.
ServerAnswer ask_server_models(const std::string& url, std::stop_token stop = {});

// Whether `url` can be a model server's base address: "http://" or
// "https://" (in any case), a host (a name, an IPv4 address, or an IPv6
// address in brackets), an optional port from 1 to 65535, and an optional
// path; no user name or password, query, fragment, white space or control
// character. "http://localhost:11434" and "http://gpu-3.lan:8080/ollama" are.
bool is_server_address(std::string_view url);

// The line under the model choice, and whether it is good news, a warning or
// neither, in the user's language (texts.h). An address that is no server
// address is said so first: "⚠ Not a server address: {url}". With
// `windows`, a server that does not answer is to be started from the Start
// menu; elsewhere, on the server's computer. `tooltip` holds the commands
// that the line leaves to the people who look after the server.
struct ServerStatusLine {
  enum class Tone { plain, good, warning };
  std::string text;
  Tone tone = Tone::plain;
  std::string tooltip;
};
ServerStatusLine server_status_line(const ServerAnswer& answer, const std::string& url,
                                    const std::string& model, bool windows = false);

}  // namespace mirelund
