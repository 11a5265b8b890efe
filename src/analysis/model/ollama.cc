#include "analysis/model/ollama.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "analysis/http/http_post.h"
#include "analysis/model/answer.h"
#include "analysis/model/journal.h"
#include "analysis/model/json_reader.h"
#include "analysis/model/prompt.h"
#include "analysis/text/text.h"

namespace mirelund {

namespace {

// A failed request: what the user reads after "Error calling Ollama API: ".
struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "404 Not Found: model "x" not found, try pulling it first": the server's
// own "error" text tells a user who mistyped a model tag what went wrong.
std::string status_description(const HttpReply& reply) {
  std::string text = std::to_string(reply.status);
  if (!reply.reason.empty()) text += " " + reply.reason;
  try {
    const Json body = parse_json(reply.body);
    if (body.is_object()) {
      auto it = body.find("error");
      if (it != body.end() && it->is_string()) text += ": " + it->get<std::string>();
    }
  } catch (const JsonSyntaxError&) {
    // An error page that is not JSON adds nothing worth printing.
  }
  return text;
}

// Posts one generate request of this exact body, as call_ollama says.
std::string post_generate(const std::string& body, const std::string& base_url, std::ostream& out,
                          std::stop_token stop, const RequestLimits& limits) {
  // The caller's "Analyzing batch ..." must be on screen while the model works.
  out << std::flush;
  try {
    const HttpReply reply = post_json(base_url + "/api/generate", body, limits, std::move(stop));
    // A redirect or any other status outside 2xx carries no generated text,
    // even when its body happens to be JSON.
    if (reply.status < 200 || reply.status > 299) throw RequestError(status_description(reply));
    Json body;
    try {
      body = parse_json(reply.body);
    } catch (const JsonSyntaxError& e) {
      throw RequestError(fmt::format("the reply is not JSON: {}", e.what()));
    }
    if (!body.is_object())
      throw RequestError(fmt::format("the reply is {}, not a JSON object", json_kind(body)));
    auto response = body.find("response");
    if (response == body.end()) return "";
    if (!response->is_string())
      throw RequestError(fmt::format("\"response\" is {}, not text", json_kind(*response)));
    return response->get<std::string>();
  } catch (const HttpError& e) {
    out << "Error calling Ollama API: " << e.what() << std::endl;
  } catch (const RequestError& e) {
    out << "Error calling Ollama API: " << e.what() << std::endl;
  }
  return "";
}

}  // namespace

std::string call_ollama(const std::string& prompt, const std::string& model,
                        const std::string& base_url, std::ostream& out, std::stop_token stop,
                        const RequestLimits& limits) {
  return post_generate(generate_request_body(prompt, model), base_url, out, std::move(stop),
                       limits);
}

void unload_ollama_model(const std::string& base_url, const std::string& model, std::ostream& out,
                         const RequestLimits& limits) {
  out << "\nUnloading Ollama model to free VRAM..." << std::endl;
  try {
    const Json request = {{"model", model}, {"prompt", ""}, {"keep_alive", 0}};
    const HttpReply reply = post_json(base_url + "/api/generate", json_text(request), limits);
    if (reply.status == 200)
      out << "✓ Ollama model unloaded successfully" << std::endl;
    else
      out << "⚠ Could not unload model (status " << reply.status << ")" << std::endl;
  } catch (const std::exception& e) {
    out << "⚠ Error unloading model: " << e.what() << std::endl;
  }
}

namespace {

std::size_t answered_count(const std::vector<AnalysisEntry>& entries) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(),
                                                [](const auto& e) { return e.row.has_value(); }));
}

// The batch's entries, matched to its comments; none when the reply answers
// none of them, which is then said in one line.
std::vector<AnalysisEntry> match_or_drop(const std::vector<CommentItem>& comments,
                                         std::vector<AnalysisEntry> entries, bool parsed,
                                         std::ostream& out) {
  if (match_answers(comments, entries) > 0) return entries;
  if (parsed)
    out << "⚠ No entry of the answer matches a comment of this batch: none was analysed"
        << std::endl;
  return {};
}

}  // namespace

namespace {

// A reply that has arrived, cleaned, parsed and matched to its batch's
// comments, and journaled when it answers some of them. `out` gets the
// batch's lines; an answer worth keeping in failed_batch.json is left to the
// caller (keep_as_failed).
std::vector<AnalysisEntry> settle_reply(const std::vector<CommentItem>& comments,
                                        const std::string& reply, std::ostream& out,
                                        AnswerJournal* journal, const std::string& digest,
                                        bool& keep_as_failed) {
  std::ostringstream problems;
  std::vector<AnalysisEntry> parsed = parse_answer(reply, problems, keep_as_failed);
  out << problems.str() << std::flush;
  std::vector<AnalysisEntry> entries =
      match_or_drop(comments, std::move(parsed), problems.str().empty(), out);
  // Only a reply that answers some comment is worth replaying: prose, JSON
  // cut off at the length limit, an answer without "analisis" or one for
  // other identifiers is asked for again by the next run.
  if (!entries.empty() && journal) journal->append(digest, reply, &out);
  return entries;
}

}  // namespace

std::vector<AnalysisEntry> analyze_comments_batch(const std::vector<CommentItem>& comments,
                                                  const std::string& model,
                                                  const std::string& base_url, std::ostream& out,
                                                  std::stop_token stop, const JournalUse& use) {
  return analyze_comments_batch(comments, batch_request(comments, model), base_url, out,
                                std::move(stop), use);
}

std::vector<AnalysisEntry> analyze_comments_batch(const std::vector<CommentItem>& comments,
                                                  const BatchRequest& request,
                                                  const std::string& base_url, std::ostream& out,
                                                  std::stop_token stop, const JournalUse& use) {
  if (!request.asks()) return {};
  if (use.journal && use.replay)
    if (const std::string* kept = use.journal->find(request.digest))
      return match_or_drop(comments, parse_answer(*kept, out), true, out);
  // A failed request's empty text goes through the same parsing, which
  // reports it and keeps it in failed_batch.json.
  const std::string reply =
      post_generate(request.body, base_url, out, std::move(stop), kGenerateLimits);
  bool keep_as_failed = false;
  std::vector<AnalysisEntry> entries =
      settle_reply(comments, reply, out, use.journal, request.digest, keep_as_failed);
  if (keep_as_failed) keep_failed_answer(reply, out);
  return entries;
}

namespace {

// The comments of a batch that its prompt shows.
std::size_t sent_count(const std::vector<CommentItem>& comments) {
  return static_cast<std::size_t>(std::count_if(
      comments.begin(), comments.end(), [](const auto& c) { return !trim(c.text).empty(); }));
}

}  // namespace

int batch_count(std::size_t comment_count, std::size_t batch_size) {
  if (comment_count == 0) return 0;
  return static_cast<int>((comment_count - 1) / batch_size + 1);
}

std::vector<AnalysisEntry> run_batches(
    const std::vector<CommentItem>& comments, std::size_t batch_size, const std::string& model,
    const std::string& base_url, const BatchStartHook& on_batch_start,
    const BatchDoneHook& on_batch_done, std::ostream& out, std::stop_token stop,
    AnswerJournal* journal, BatchTally* tally, const BatchPlanHook& on_plan, int parallel,
    const BatchStartHook& on_batch_ended, std::stop_token wind_down) {
  if (batch_size == 0) throw std::invalid_argument("the batch size must be at least 1");
  const std::size_t n = comments.size();
  const int total = batch_count(n, batch_size);

  // Every batch's request is known before the first is sent, so that the
  // run can say at once how much of it an earlier run already answered.
  struct Batch {
    std::size_t first, last;
    BatchRequest request;  // built here, sent by the batch, let go once it has ended
    bool replay = false;   // the journal holds a reply for it that yields entries
  };
  const auto items_of = [&](const Batch& b) {
    return std::vector<CommentItem>(comments.begin() + static_cast<std::ptrdiff_t>(b.first),
                                    comments.begin() + static_cast<std::ptrdiff_t>(b.last));
  };
  std::vector<Batch> batches;
  int replayable = 0;
  // Batches of identical requests (repeated rows) share one kept reply,
  // which is dropped from memory after its last use.
  std::unordered_map<std::string, int> replays_left;
  for (int k = 1; k <= total; ++k) {
    Batch b;
    b.first = static_cast<std::size_t>(k - 1) * batch_size;
    b.last = std::min(b.first + batch_size, n);
    b.request = batch_request(items_of(b), model);
    if (journal && b.request.asks()) {
      // A kept reply that answers none of the batch's comments (kept by an
      // older version) is asked for again.
      const std::string* kept = journal->find(b.request.digest);
      b.replay = kept && answer_answers_batch(*kept, items_of(b));
      if (b.replay) {
        ++replayable;
        ++replays_left[b.request.digest];
      }
    }
    batches.push_back(std::move(b));
  }
  if (journal && journal->resumed())
    out << "✓ " << replayable << " of " << total << " batches were answered in an earlier run; "
        << "their answers are taken from " << journal->path() << std::endl;
  if (on_plan) {
    std::vector<bool> sent;
    for (const Batch& b : batches) sent.push_back(b.request.asks() && !b.replay);
    on_plan(sent);
  }

  BatchTally counted;
  counted.batches = total;
  std::vector<AnalysisEntry> entries;
  // A batch's end: its answer joins the run's, in batch order.
  const auto end_batch = [&](int k, Batch& b, std::vector<AnalysisEntry> got) {
    if (b.replay) {
      if (--replays_left[b.request.digest] == 0) journal->forget(b.request.digest);
      ++counted.replayed;
    }
    const std::size_t count = answered_count(got);
    const std::size_t asked = sent_count(items_of(b));
    counted.unanswered_comments += asked - count;
    if (b.request.asks() && count == 0)
      counted.comments_to_ask_again += asked;
    else
      ++counted.replied;  // or had nothing to ask
    // Ended: only the requests of the batches still to come are held.
    b.request = {};
    entries.insert(entries.end(), std::make_move_iterator(got.begin()),
                   std::make_move_iterator(got.end()));
    if (on_batch_done) on_batch_done(k, total, count);
  };
  // A batch analysed on this thread, start to end.
  const auto analyse_here = [&](int k) {
    if (stop.stop_requested()) throw Cancelled();
    Batch& b = batches[static_cast<std::size_t>(k - 1)];
    if (wind_down.stop_requested() && b.request.asks() && !b.replay) throw Cancelled();
    if (on_batch_start) on_batch_start(k, total);
    std::vector<AnalysisEntry> got =
        analyze_comments_batch(items_of(b), b.request, base_url, out, stop, {journal, b.replay});
    if (on_batch_ended) on_batch_ended(k, total);
    end_batch(k, b, std::move(got));
  };

  if (parallel <= 1) {
    for (int k = 1; k <= total; ++k) analyse_here(k);
  } else {
    // Up to `parallel` requests in flight: as many threads take the batches
    // to send in batch order, each posting one request at a time on a
    // connection of its own (post_json, as one batch at a time does), and
    // hand each reply over as it arrives. This thread settles each reply at
    // once (parsing, matching, journal: one writer) and ends the batches in
    // batch order, each with its lines whole, so that the console, the
    // entries and failed_batch.json are those of one batch at a time. A
    // batch that needs no request ends here when its turn comes.
    struct Arrival {
      int k = 0;
      std::string reply;
      std::string lines;  // "Error calling Ollama API: ..."
      std::exception_ptr error;
    };
    struct Settled {
      std::string lines;
      std::vector<AnalysisEntry> entries;
      std::optional<std::string> failed_answer;  // for failed_batch.json, in batch order
    };
    std::vector<int> to_send;
    for (int k = 1; k <= total; ++k) {
      const Batch& b = batches[static_cast<std::size_t>(k - 1)];
      if (b.request.asks() && !b.replay) to_send.push_back(k);
    }
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::deque<Arrival> arrivals;
    std::size_t next_to_send = 0;
    int in_flight = 0;
    // Requests in flight are abandoned when the run is stopped and when this
    // thread leaves early (an error, a hook that throws).
    std::stop_source abandon;
    const std::stop_callback pass_on(stop, [&] { abandon.request_stop(); });
    // Winding down, the requests in flight are awaited.
    const std::stop_callback wake(wind_down, [&] {
      std::lock_guard lock(mutex);
      arrived.notify_all();
    });
    const auto send = [&] {
      const std::stop_token abandoned = abandon.get_token();
      while (true) {
        Arrival a;
        {
          std::lock_guard lock(mutex);
          if (next_to_send == to_send.size() || abandoned.stop_requested() ||
              wind_down.stop_requested())
            return;
          a.k = to_send[next_to_send++];
          ++in_flight;
        }
        std::ostringstream lines;
        bool abandoned_here = false;
        try {
          const Batch& b = batches[static_cast<std::size_t>(a.k - 1)];
          a.reply = post_generate(b.request.body, base_url, lines, abandoned, kGenerateLimits);
        } catch (const Cancelled&) {
          abandoned_here = true;
        } catch (...) {
          a.error = std::current_exception();
        }
        a.lines = lines.str();
        {
          std::lock_guard lock(mutex);
          --in_flight;
          if (!abandoned_here) arrivals.push_back(std::move(a));
        }
        arrived.notify_all();
        if (abandoned_here) return;
      }
    };
    std::vector<std::jthread> senders;
    struct AbandonOnLeaving {
      std::stop_source& abandon;
      ~AbandonOnLeaving() { abandon.request_stop(); }
    } const abandon_on_leaving{abandon};  // before the senders are joined
    const std::size_t threads = std::min(static_cast<std::size_t>(parallel), to_send.size());
    for (std::size_t i = 0; i < threads; ++i) senders.emplace_back(send);

    std::vector<std::optional<Settled>> settled(static_cast<std::size_t>(total));
    for (int k = 1; k <= total;) {
      if (stop.stop_requested()) throw Cancelled();
      Batch& b = batches[static_cast<std::size_t>(k - 1)];
      std::optional<Settled>& mine = settled[static_cast<std::size_t>(k - 1)];
      // Winding down, every request in flight is answered and journaled
      // before any batch ends (its hooks may end the run); then the batches
      // end up to the first that was never sent.
      bool awaiting = false;
      if (wind_down.stop_requested()) {
        std::lock_guard lock(mutex);
        awaiting = in_flight > 0 || !arrivals.empty();
        if (!awaiting && b.request.asks() && !b.replay && !mine) throw Cancelled();
      }
      if (awaiting) {
        // Below, with the arrivals.
      } else if (!b.request.asks() || b.replay) {
        analyse_here(k++);
        continue;
      } else if (mine) {
        Settled done = std::move(*mine);
        mine.reset();
        if (on_batch_start) on_batch_start(k, total);
        out << done.lines;
        if (done.failed_answer) keep_failed_answer(*done.failed_answer, out);
        end_batch(k++, b, std::move(done.entries));
        continue;
      }
      {
        std::deque<Arrival> taken;
        {
          std::unique_lock lock(mutex);
          arrived.wait(lock, stop, [&] {
            return !arrivals.empty() || (wind_down.stop_requested() && in_flight == 0);
          });
          taken.swap(arrivals);
        }
        // Replies that arrived are journaled, also when the run is being
        // stopped: the next run need not ask for them.
        for (Arrival& a : taken) {
          if (a.error) std::rethrow_exception(a.error);
          const Batch& sent = batches[static_cast<std::size_t>(a.k - 1)];
          std::ostringstream lines;
          lines << a.lines;
          Settled done;
          bool keep_as_failed = false;
          done.entries = settle_reply(items_of(sent), a.reply, lines, journal, sent.request.digest,
                                      keep_as_failed);
          if (keep_as_failed) done.failed_answer = std::move(a.reply);
          done.lines = lines.str();
          settled[static_cast<std::size_t>(a.k - 1)] = std::move(done);
          if (on_batch_ended) on_batch_ended(a.k, total);
        }
      }
    }
  }
  counted.replies_kept = journal && journal->keeps_replies();
  if (tally) *tally = counted;
  return entries;
}

}  // namespace mirelund
