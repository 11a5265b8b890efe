// Blocking HTTP requests to the model server: a POST of a JSON body, and a
// GET for what the server holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/errors/error.h"

namespace mirelund {

// Limits of one request. The read time-out is the longest silence allowed
// between two bytes, not a cap on the whole exchange.
struct RequestLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
  // A real answer is at most 2,000 generated tokens (some 10 KB even with
  // escapes) plus Ollama's metadata, whose "context" array of token numbers
  // can add a few hundred KB: 4 MiB leaves ample room, while a reply of many
  // megabytes of small JSON values would take gigabytes to parse.
  std::size_t max_reply_bytes = std::size_t{4} << 20;
  // A cap on the whole exchange; zero for none. Reaching it fails the
  // request with HttpFailure::kDeadline.
  std::chrono::milliseconds total{0};
};
inline constexpr RequestLimits kGenerateLimits{std::chrono::seconds(180),
                                               std::chrono::seconds(180)};
inline constexpr RequestLimits kUnloadLimits{std::chrono::seconds(10), std::chrono::seconds(10)};

// The run was asked to stop (the window closed, the user interrupted): not a
// failure of the request, so the caller must not carry on with the next one.
struct Cancelled : Error {
  Cancelled() : Error(ErrorKind::kStopped, "the run was stopped") {}
};

struct HttpReply {
  long status = 0;
  // As the server wrote it in its status line (control characters escaped,
  // see escape_controls), or the standard one.
  std::string reason;
  std::string body;
  // The server's Retry-After in whole seconds, when it sent one as a number.
  std::optional<long> retry_after;
};

// How a request failed, for whether it is worth asking again.
enum class HttpFailure {
  kOther,
  // Refused, or reset before any byte of the reply arrived: nothing was
  // answered, so the same request may be sent again.
  kNoReplyYet,
  // The whole exchange took longer than RequestLimits::total.
  kDeadline,
};

// A request that got no usable reply: no connection, a time-out, an unusable
// address, a reply over the size bound. The message is meant for the user.
struct HttpError : Error {
  explicit HttpError(const std::string& what, HttpFailure kind = HttpFailure::kOther)
      : Error(ErrorKind::kServer, what), failure(kind) {}
  HttpFailure failure;
};

// The server answered, but with more than the limits allow: unlike the other
// HttpErrors, a server is there.
struct ReplyTooLarge : HttpError {
  using HttpError::HttpError;
};

// Posts `body` with content type application/json, straight to the address:
// no proxy is ever used, whatever the environment says, since the body holds
// patients' comments that must not leave the way to the server. Any status counts as a
// reply; the caller decides what an error status means. Throws HttpError,
// or Cancelled within about a second of `stop` being requested (the transfer
// is abandoned, the answer not awaited). Blocks the calling thread; safe to
// call from any thread, each call using its own connection.
// `headers` are extra header lines ("Authorization: Bearer ..."), never
// shown in any message.
HttpReply post_json(const std::string& url, const std::string& body, const RequestLimits& limits,
                    std::stop_token stop = {}, const std::vector<std::string>& headers = {});

// Gets `url`, with the same rules, errors and stop as post_json.
HttpReply get_url(const std::string& url, const RequestLimits& limits, std::stop_token stop = {},
                  const std::vector<std::string>& headers = {});

// The standard reason phrase of a status code ("" when unknown).
std::string_view standard_reason(long status);

}  // namespace mirelund
