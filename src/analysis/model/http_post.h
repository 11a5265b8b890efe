// A blocking HTTP POST of a JSON body, the one kind of request the model
// client makes.
#pragma once

#include <string>

#include "analysis/model/ollama.h"

namespace mirelund {

struct HttpReply {
  long status = 0;
  std::string reason;  // as the server wrote it in its status line, or the standard one
  std::string body;
};

// A request that got no usable reply: no connection, a time-out, an unusable
// address, a reply over the size bound. The message is meant for the user.
struct HttpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Posts `body` with content type application/json. Any status counts as a
// reply; the caller decides what an error status means. Throws HttpError.
// Safe to call from any thread; each call uses its own connection.
HttpReply post_json(const std::string& url, const std::string& body, const RequestLimits& limits);

// The standard reason phrase of a status code ("" when unknown).
std::string_view standard_reason(long status);

}  // namespace mirelund
