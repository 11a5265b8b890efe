#include "analysis/http/http_post.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "analysis/text/text.h"

namespace mirelund {

namespace {

using Clock = std::chrono::steady_clock;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpReply reply;
  std::size_t max_body = 0;
  std::chrono::milliseconds read_timeout{0};
  std::optional<Clock::time_point> deadline;
  Clock::time_point last_activity = Clock::now();
  bool got_bytes = false;  // any byte of the reply, header or body
  bool overdue = false;
  curl_off_t last_uploaded = 0;
  std::stop_token stop;
  bool too_large = false;
  bool stalled = false;
  bool cancelled = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->max_body - t->reply.body.size()) {
    t->too_large = true;
    return 0;  // makes curl abandon the transfer
  }
  t->reply.body.append(data, n);
  t->last_activity = Clock::now();
  t->got_bytes = true;
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // A reply may carry several status lines (100 Continue, then the real one);
  // the last one wins.
  if (line.starts_with("HTTP/")) {
    t->reply.reason.clear();
    std::size_t code = line.find(' ');
    std::size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (reason != std::string_view::npos)
      t->reply.reason =
          escape_controls(trim(first_code_points(line.substr(reason + 1), 200)), false);
    t->reply.retry_after.reset();
  } else if (line.size() > 12 && to_lower(line.substr(0, 12)) == "retry-after:") {
    const std::string value = trim(line.substr(12));
    long seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc() && end == value.data() + value.size() && seconds >= 0)
      t->reply.retry_after = seconds;
  }
  t->last_activity = Clock::now();
  t->got_bytes = true;
  return n;
}

// Enforces the read time-out: the transfer is abandoned once nothing has
// been sent or received for that long. curl's own CURLOPT_TIMEOUT would cap
// the whole exchange instead, cutting off a slow but steady answer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  const auto now = Clock::now();
  if (t->deadline && now > *t->deadline) {
    t->overdue = true;
    return 1;
  }
  if (uploaded != t->last_uploaded) {
    t->last_uploaded = uploaded;
    t->last_activity = now;
  } else if (now - t->last_activity > t->read_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The options every request shares: the address, time-outs, size bound,
// stop and callbacks, and no proxy. `t` and `error_text` must outlive the
// transfer.
void setup_transfer(CURL* c, const std::string& url, const RequestLimits& limits,
                    std::stop_token stop, Transfer& t, char* error_text) {
  t.max_body = limits.max_reply_bytes;
  t.read_timeout = limits.read;
  t.stop = std::move(stop);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The model server speaks plain HTTP (or HTTPS); other schemes such as
  // file:// would "succeed" without any status.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // curl would otherwise take a proxy from http_proxy, ALL_PROXY and the
  // like, and send every prompt through it, even for localhost.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A proxy or server in between may compress the reply; curl decodes gzip
  // and deflate, and the size limit counts the decoded bytes.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (limits.total.count() > 0) t.deadline = Clock::now() + limits.total;
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
}

std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return fmt::format("{} seconds", ms.count() / 1000);
  return fmt::format("{} ms", ms.count());
}

}  // namespace

std::string_view standard_reason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

namespace {

// One request: a POST of `body`, or a GET when there is none.
HttpReply perform(const std::string& url, const std::string* body, const RequestLimits& limits,
                  std::stop_token stop, const std::vector<std::string>& extra_headers) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw HttpError("could not start an HTTP request");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  // Without this curl would wait for a "100 Continue" before sending a large prompt.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  for (const std::string& line : extra_headers)
    if (headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
  if (!headers) throw HttpError("could not start an HTTP request");

  Transfer t;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  setup_transfer(c, url, limits, std::move(stop), t, error_text);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (body || !extra_headers.empty()) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  t.last_activity = Clock::now();
  if (t.stop.stop_requested()) throw Cancelled();
  const CURLcode rc = curl_easy_perform(c);
  if (t.cancelled) throw Cancelled();
  if (t.too_large)
    throw ReplyTooLarge(fmt::format("the reply is larger than {} bytes", limits.max_reply_bytes));
  if (t.overdue)
    throw HttpError(fmt::format("the reply took too long: no whole reply within {}",
                                seconds_text(limits.total)),
                    HttpFailure::kDeadline);
  if (t.stalled)
    throw HttpError(
        fmt::format("Read timed out: no data from the server for {}", seconds_text(limits.read)));
  if (rc != CURLE_OK) {
    // Refused, or cut before the server said anything: it answered nothing.
    const bool no_reply_yet =
        rc == CURLE_COULDNT_CONNECT ||
        ((rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING) &&
         !t.got_bytes);
    throw HttpError(escape_controls(error_text[0] ? error_text : curl_easy_strerror(rc), false),
                    no_reply_yet ? HttpFailure::kNoReplyYet : HttpFailure::kOther);
  }

  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);
  if (t.reply.reason.empty()) t.reply.reason = standard_reason(t.reply.status);
  return std::move(t.reply);
}

}  // namespace

HttpReply post_json(const std::string& url, const std::string& body, const RequestLimits& limits,
                    std::stop_token stop, const std::vector<std::string>& headers) {
  return perform(url, &body, limits, std::move(stop), headers);
}

HttpReply get_url(const std::string& url, const RequestLimits& limits, std::stop_token stop,
                  const std::vector<std::string>& headers) {
  return perform(url, nullptr, limits, std::move(stop), headers);
}

}  // namespace mirelund
