// mock-ollama (installed as mirelund-mock-ollama): an offline stand-in for
// an Ollama server's /api/generate, for tests and for trying Mirelund
// without a GPU. It reads the "[ID: ...]" entries of a Mirelund prompt and
// classifies each comment with a small Spanish keyword lexicon, answering
// the way small models do.

#include <fmt/chrono.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analysis/entries/codebook.h"
#include "analysis/model/json_reader.h"
#include "analysis/model/ollama.h"
#include "analysis/platform/platform.h"
#include "analysis/text/text.h"
#include "thread_per_connection.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The two http kinds replace the whole reply with an error status. not_json and truncated alter
// the finished "response" text, while no_commas has to act earlier, when answer_text() builds the
// list.
enum class Fault { none, http_500, http_503, not_json, truncated, no_commas };

// Defaults apply to whatever parse_options() leaves untouched. The numeric limits are enforced
// there, not here: slots and fault_every are at least 1, delay_ms and max_queue at least 0.
struct Options {
  int port = 11434;
  std::vector<std::string> models{"gemma2:2b", "gemma2:9b"};
  int delay_ms = 0;
  int slots = 1;
  int max_queue = 512;
  // A negative value switches the stop off, so 0 stays usable and means that the first generate
  // request ends the process.
  long stop_after = -1;  // none
  Fault fault = Fault::none;
  int fault_every = 1;
  bool fence = true;
  bool ids_as_strings = false;
};

// The name the program was started by: "mock-ollama" in the build tree,
// "mirelund-mock-ollama" once installed. Its messages and help use it.
std::string program = "mock-ollama";

// The help, with PROGRAM standing for the program's name.
constexpr const char* kHelp = R"(Usage: PROGRAM [options]

An offline stand-in for an Ollama server. Listens on 127.0.0.1 only and
answers POST /api/generate; GET / and GET /api/tags answer like Ollama too.

Options:
  --port N           port to listen on (default 11434); 0 picks a free port.
                     The first line on standard output is always
                     "listening on 127.0.0.1:PORT".
  --models LIST      comma-separated model tags it knows
                     (default gemma2:2b,gemma2:9b); a tag without ":" also
                     matches TAG:latest. Other tags get 404
                     {"error":"model \"TAG\" not found, try pulling it first"}.
  --delay-ms N       take N ms to answer each /api/generate request.
  --slots P          answer at most P generate requests at once (default 1,
                     as Ollama without OLLAMA_NUM_PARALLEL); the others wait
                     for a slot in order of arrival.
  --max-queue Q      at most Q requests wait for a slot (default 512, as
                     OLLAMA_MAX_QUEUE); one more is answered at once with
                     status 503 {"error":"server busy, please try again.
                     maximum pending requests exceeded"}.
  --stop-after N     answer N generate requests, then end at once, without
                     answering, when the next one arrives: a server that
                     dies in the middle of a run.
  --fault KIND       answer every Nth generate request (see --fault-every)
                     with a fault instead:
                       http-500   status 500 with an "error" member
                       http-503   status 503, as a server whose queue is full
                       not-json   a "response" of plain prose
                       truncated  a "response" cut off half-way
                       no-commas  the answer's objects on separate lines
                                  without commas between them
  --fault-every N    which generate requests get the fault (default 1: all).
  --no-fence         answer bare JSON instead of wrapping it in ```json fences.
  --ids-as-strings   write every "id" back as a string ("7"), as the prompt's
                     own example does, even where the prompt shows a number.
  -h, --help         show this help.
  --version          show the version.

A port that another program holds is refused (status 1), never shared.

Generate: the comments are the "[ID: X]" lines of the prompt, each followed by
its text up to the next such line or the prompt's closing instructions. The
"response" is {"analisis": [...]} with one element per comment, in order:
  "id"           a number when X is a plain integer or decimal, else a string;
  "temas"        up to two topics, in the order their keywords first appear;
                 "Atención médica" when none matches;
  "sentimiento"  POSITIVO when the score is 2 or more, NEGATIVO when -2 or
                 less, NEUTRAL otherwise;
  "puntuacion"   the sum of the sentiment words' weights, from -10 to 10.
Words are matched after lower-casing and dropping accents, by prefix:
  Atención médica   medic doctor diagnost tratamiento consulta atencion cirug
  Personal          enfermer personal celador auxiliar profesional
  Tiempo de espera  espera esperar demora retras tarde cola horas
  Instalaciones     habitacion instalacion cama bano aparcamiento parking
                    edificio sala ascensor
  Comunicación      inform explic comunic
  Trato             trato amable amabilidad grosero grosera borde empatia
                    respeto carino educad
  Citas             cita agenda anulac cancel
  Seguridad         segur caida vigilan robo
  Limpieza          limpi sucio sucia suciedad higiene
  Comida            comida menu cena desayuno almuerzo dieta
  +3  excelent genial perfect maravill fantastic encant agradec gracias estupend
  +2  buen bien amable limpi rapid mejor atent carin recomiend satisf
  -5  horrible pesim terrible desastr vergonz inaceptable fatal
  -4  mal peor sucio sucia lent grosero grosera tarde queja nunca frio fria
      ruido perdid olvid espere esperamos tardaron confus abarrot rota roto
      imposible
A weighted word right after "no" or "nunca" counts with the opposite sign.
Complaints weigh more than praise, as with small models: one clear complaint
gives -4 or -5, enough for its topic to rank among the negative ones.

"stream" is ignored: the answer always comes whole, as one JSON object.
Unload: an empty prompt with "keep_alive": 0 answers 200 with done_reason
"unload". A body that is not a JSON object, or has no "model", gets 400.
One line per request is logged on standard error.

Example, on a free port from a script:
  PROGRAM --port 0 > port.txt &  # first line: listening on 127.0.0.1:PORT
)";

// The stems are views of string literals, which live as long as the program, so no storage has to
// be kept for them.
struct Topic {
  std::string name;
  std::vector<std::string_view> stems;
};

// The codebook's suggested topics, each with the stems that lead to it.
const std::vector<Topic>& topics() {
  // Built once, on first use. Initialisation of a local static is thread-safe, which matters
  // because request handlers on several threads get here.
  static const std::vector<Topic> list = [] {
    // Each row belongs to the suggested topic at the same position in the codebook. Reordering
    // either list alone would silently file words under the wrong topic.
    const std::vector<std::vector<std::string_view>> stems = {
        {"medic", "doctor", "diagnost", "tratamiento", "consulta", "atencion", "cirug"},
        {"enfermer", "personal", "celador", "auxiliar", "profesional"},
        {"espera", "esperar", "demora", "retras", "tarde", "cola", "horas"},
        {"habitacion", "instalacion", "cama", "bano", "aparcamiento", "parking", "edificio", "sala",
         "ascensor"},
        {"inform", "explic", "comunic"},
        {"trato", "amable", "amabilidad", "grosero", "grosera", "borde", "empatia", "respeto",
         "carino", "educad"},
        {"cita", "agenda", "anulac", "cancel"},
        {"segur", "caida", "vigilan", "robo"},
        {"limpi", "sucio", "sucia", "suciedad", "higiene"},
        {"comida", "menu", "cena", "desayuno", "almuerzo", "dieta"},
    };
    const std::vector<std::string>& names = mirelund::default_codebook().suggested_topics;
    std::vector<Topic> topics;
    // Stops at the shorter of the two lists: a topic beyond the last row is not matched by
    // keyword, and a row beyond the last topic is dropped.
    for (std::size_t i = 0; i < names.size() && i < stems.size(); ++i)
      topics.push_back({names[i], stems[i]});
    return topics;
  }();
  return list;
}

// One weight shared by a group of stems. The sign is that of the plain word; classify() flips it
// after a negation.
struct Weighted {
  int weight;
  std::vector<std::string_view> stems;
};

// The order of the groups matters, because classify() takes the first group that matches a word
// and ignores the rest. Here too the views point at string literals.
const std::vector<Weighted>& sentiment_words() {
  static const std::vector<Weighted> list = {
      {3,
       {"excelent", "genial", "perfect", "maravill", "fantastic", "encant", "agradec", "gracias",
        "estupend"}},
      {2,
       {"buen", "bien", "amable", "limpi", "rapid", "mejor", "atent", "carin", "recomiend",
        "satisf"}},
      {-5, {"horrible", "pesim", "terrible", "desastr", "vergonz", "inaceptable", "fatal"}},
      {-4, {"mal",       "peor",     "sucio",  "sucia",   "lent",  "grosero", "grosera",  "tarde",
            "queja",     "nunca",    "frio",   "fria",    "ruido", "perdid",  "olvid",    "espere",
            "esperamos", "tardaron", "confus", "abarrot", "rota",  "roto",    "imposible"}},
  };
  return list;
}

// Prefix match, so "limpi" covers "limpio", "limpia" and "limpieza". The word must already be
// lower case and without accents, as words_of() leaves it, since the stems are written that way.
// Short stems reach far: "mal" also matches "maleta".
bool matches(std::string_view word, const std::vector<std::string_view>& stems) {
  return std::any_of(stems.begin(), stems.end(),
                     [&](std::string_view s) { return word.starts_with(s); });
}

// Lower case without accents, split into words of letters and digits.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  const std::string lower = mirelund::to_lower(text);
  // The loop has no increment of its own: next_code_point() moves pos past the character it
  // returns.
  for (std::size_t pos = 0; pos < lower.size();) {
    char32_t c = mirelund::next_code_point(lower, pos);
    // Lower-casing has been done already, so only small accented letters are listed. "Atención
    // médica" becomes the words "atencion" and "medica", which the unaccented stems can match.
    switch (c) {
      case U'á':
      case U'à':
      case U'ä':
        c = U'a';
        break;
      case U'é':
      case U'è':
      case U'ë':
        c = U'e';
        break;
      case U'í':
      case U'ì':
      case U'ï':
        c = U'i';
        break;
      case U'ó':
      case U'ò':
      case U'ö':
        c = U'o';
        break;
      case U'ú':
      case U'ù':
      case U'ü':
        c = U'u';
        break;
      case U'ñ':
        c = U'n';
        break;
      default:
        break;
    }
    // Anything else, including a letter not folded above, ends the current word. Past this test c
    // is plain ASCII, so the cast to char loses nothing.
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      word += static_cast<char>(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected in it.
      word.clear();
    }
  }
  // Text that ends in a letter or digit has no separator after it to push the last word.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Makes one pass over the words, collecting topics and adding up weights independently: a word can
// count for both, as "sucio" does for its topic and for -4. The id is passed through unchanged, so
// the caller decides whether it is a number or a string.
Json classify(const Json& id, std::string_view text) {
  const std::vector<std::string> words = words_of(text);
  Json temas = Json::array();
  int score = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (const Topic& t : topics()) {
      // Topics rank by the position of their first keyword, and within one word by codebook order.
      // The find keeps a repeated keyword from listing its topic twice. Once two are held, later
      // words still add to the score.
      if (temas.size() < 2 && matches(words[i], t.stems) &&
          std::find(temas.begin(), temas.end(), t.name) == temas.end())
        temas.push_back(t.name);
    }
    for (const Weighted& w : sentiment_words()) {
      if (!matches(words[i], w.stems)) continue;
      // Looks just one word back. "no bueno" gives -2, but in "no fue bueno" the word before is
      // "fue", so it stays +2. "nunca bien" gives -6: -4 for "nunca" itself and -2 for the
      // reversed "bien".
      const bool negated = i > 0 && (words[i - 1] == "no" || words[i - 1] == "nunca");
      score += negated ? -w.weight : w.weight;
      // At most one weight per word, even if a later group has a matching stem too.
      break;
    }
  }
  const mirelund::Codebook& c = mirelund::default_codebook();
  // With no keyword found, the codebook's first topic stands in, so the list in the answer is not
  // empty. front() needs the codebook to suggest at least one topic.
  if (temas.empty()) temas.push_back(c.suggested_topics.front());
  // Clamped after the whole sum, not word by word: three -5 words make -15 and end as -10, and
  // praise later in the text can still offset earlier complaints.
  score = std::clamp(score, -10, 10);
  // The smallest weight is 2, so a single weighted word is enough to leave neutral. Mixed text can
  // fall back into it: "excelente" (+3) with "mal" (-4) gives -1, which is neutral.
  const std::string& sentiment = score >= 2 ? c.positive : score <= -2 ? c.negative : c.neutral;
  // The member names come from the codebook, so they follow any change made there. ordered_json
  // writes the members in the order given here.
  return Json{{c.id_member, id},
              {c.topics_member, temas},
              {c.sentiment_member, sentiment},
              {c.score_member, score}};
}

// A plain integer or decimal becomes a JSON number, as models tend to write it.
Json id_value(const std::string& text) {
  // The sign is removed just for the digit checks; the conversions below read the full text, so
  // "-7" keeps its minus. "-" alone leaves nothing to check and stays a string.
  std::string_view digits = text;
  if (digits.starts_with("-")) digits.remove_prefix(1);
  const std::size_t dot = digits.find('.');
  const auto all_digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dot == std::string_view::npos && all_digits(digits)) {
    std::int64_t v = 0;
    // An integer too large for 64 bits fails to convert and falls through to the string at the
    // end, so its digits are kept exactly.
    if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc()) return v;
  } else if (dot != std::string_view::npos && all_digits(digits.substr(0, dot)) &&
             all_digits(digits.substr(dot + 1))) {
    // Digits are required on both sides of the first dot: "3.5" becomes a number, while "3.", ".5"
    // and "1.2.3" stay strings.
    double v = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc()) return v;
  }
  return text;
}

// The id is kept as written in the prompt; answer_text() decides later how it appears in the
// reply.
struct Comment {
  std::string id;
  std::string text;
};

// Goes through the prompt line by line: an ID line opens a new comment and other lines are added
// to the latest one. Lines before the first ID line are ignored, and a prompt without ID lines
// gives an empty list.
std::vector<Comment> comments_of(std::string_view prompt) {
  // The comment block sits between these two lines when the prompt is
  // Mirelund's; any other prompt is searched whole.
  const std::size_t head = prompt.find("COMENTARIOS:\n");
  // 13 is the length of the marker with its line break, so the block starts at the line after it.
  if (head != std::string_view::npos) prompt.remove_prefix(head + 13);
  // Searched from the end, so a comment that happens to quote the closing line does not cut the
  // block short.
  const std::size_t tail = prompt.rfind("\n\nResponde SOLO con JSON");
  if (tail != std::string_view::npos) prompt = prompt.substr(0, tail);

  std::vector<Comment> comments;
  std::size_t pos = 0;
  // The test is <= so that pos == size still yields a last, empty line. After the final line pos
  // becomes size + 1, which ends the loop.
  while (pos <= prompt.size()) {
    std::size_t end = prompt.find('\n', pos);
    if (end == std::string_view::npos) end = prompt.size();
    const std::string_view line = prompt.substr(pos, end - pos);
    if (line.starts_with("[ID: ") && line.ends_with("]")) {
      // Skips the 5 characters of "[ID: " and drops the closing bracket, hence size - 6: "[ID:
      // 12]" has 8 characters and gives the 2 of "12". "[ID: ]" gives an empty id.
      comments.push_back({std::string(line.substr(5, line.size() - 6)), ""});
    } else if (!comments.empty()) {
      // A line break goes in only between lines, so blank lines before the text vanish while those
      // inside it are kept.
      if (!comments.back().text.empty()) comments.back().text += '\n';
      comments.back().text += line;
    }
    pos = end + 1;
  }
  return comments;
}

// The list is put together by hand because a JSON library would not leave out the commas on
// request. Each element still goes through dump(), which takes care of quoting and escaping.
std::string answer_text(const std::vector<Comment>& comments, bool commas, bool fence,
                        bool ids_as_strings) {
  std::string json = "{\n  \"" + mirelund::default_codebook().answer_list + "\": [\n";
  for (std::size_t i = 0; i < comments.size(); ++i) {
    const Json id = ids_as_strings ? Json(comments[i].id) : id_value(comments[i].id);
    json += "    " + classify(id, comments[i].text).dump();
    // The last element gets no comma in either mode. With a single comment there is none to leave
    // out, so the no-commas fault then yields valid JSON.
    json += (commas && i + 1 < comments.size()) ? ",\n" : "\n";
  }
  json += "  ]\n}";
  return fence ? "```json\n" + json + "\n```" : json;
}

// Uses the system clock because the result is a date; durations are measured with the steady Clock
// instead.
std::string now_iso() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The remainder by one million keeps just the part below a second, since the seconds are printed
  // from tm.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  // Fills a tm of its own instead of sharing the static one std::gmtime returns, which concurrent
  // handlers could overwrite.
  const std::tm tm = fmt::gmtime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(micros));
  return buf;
}

// Either side may leave out ":latest": a listed "modelo" answers to "modelo:latest", and a listed
// "modelo:latest" to "modelo". Other suffixes must be spelled out, so "gemma2" does not find
// "gemma2:2b".
bool knows(const Options& o, const std::string& tag) {
  for (const std::string& m : o.models) {
    if (m == tag || (m.find(':') == std::string::npos && m + ":latest" == tag) ||
        (tag.find(':') == std::string::npos && tag + ":latest" == m))
      return true;
  }
  return false;
}

// Invalid UTF-8 is written as the replacement character. With dump()'s default handling it would
// throw while the reply is being built.
void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// A model server's generation slots: at most `slots` requests are served at
// once, up to `max_queue` more wait in order of arrival, and the one beyond
// is turned away.
class Slots {
 public:
  Slots(int slots, int max_queue) : slots_(slots), max_queue_(max_queue) {}

  // Waits for a slot; false, at once, when the queue is full.
  bool acquire() {
    std::unique_lock lock(mutex_);
    // A free slot alone is not enough: equal counters mean nobody is waiting, so a newcomer cannot
    // overtake a waiter that has been notified but has not run yet.
    if (busy_ < slots_ && next_ticket_ == serving_) {
      ++busy_;
      return true;
    }
    // The difference of the counters is the number of requests waiting. With one slot busy and
    // max_queue 1, the second request takes ticket 0 and waits; the third sees 1 - 0 >= 1 and is
    // refused. With max_queue 0 nobody waits.
    if (next_ticket_ - serving_ >= max_queue_) return false;
    const long ticket = next_ticket_++;
    // Waiting releases the mutex, so others can queue up or release meanwhile. The ticket test is
    // what keeps the order, as a condition variable does not say which thread wakes first.
    freed_.wait(lock, [&] { return busy_ < slots_ && ticket == serving_; });
    ++serving_;
    ++busy_;
    freed_.notify_all();  // the next in line may find a slot too
    return true;
  }
  // Call exactly once for each acquire() that returned true. Every waiter is woken because they
  // share one condition variable: waking a single thread could pick one whose turn it is not, and
  // the slot would stay idle.
  void release() {
    std::lock_guard lock(mutex_);
    --busy_;
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  const int slots_;
  const long max_queue_;
  int busy_ = 0;
  long next_ticket_ = 0;  // tickets of the requests that waited
  long serving_ = 0;      // the next ticket to take a slot
};

class MockServer {
 public:
  // The handlers installed here capture this, so the object has to stay in place for as long as
  // the server listens.
  explicit MockServer(Options o) : o_(std::move(o)), slots_(o_.slots, o_.max_queue) {
    // generate() blocks its thread while it waits for a slot. With a small fixed pool, waiting
    // requests could use up the threads and later ones would not reach Slots to be queued or
    // refused. The server takes ownership of the returned object.
    server_.new_task_queue = [] {
      return new mirelund::mock::ThreadPerConnection<httplib::TaskQueue>;
    };
    // 64 MiB; the library refuses a larger body itself, before generate() is called.
    server_.set_payload_max_length(std::size_t{64} << 20);
    // cpp-httplib's default options add SO_REUSEPORT, with which a second
    // copy binds a port the first one listens on and the two share its
    // requests. SO_REUSEADDR alone still refuses a port a server listens on,
    // and lets a restart take one whose old connections linger.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    });
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("Ollama is running", "text/plain");
    });
    server_.Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
      Json models = Json::array();
      for (const std::string& m : o_.models) models.push_back({{"name", m}, {"model", m}});
      send_json(res, 200, {{"models", models}});
    });
    server_.Post("/api/generate", [this](const httplib::Request& req, httplib::Response& res) {
      generate(req, res);
    });
    // Called once the reply has been sent.
    server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      // generate() leaves its remark in this response header, which is how it reaches the log
      // line. The client receives the header as well.
      std::string note = res.get_header_value("X-Mock-Note");
      std::fprintf(stderr, "%s: %s %s -> %d%s%s\n", program.c_str(), req.method.c_str(),
                   req.path.c_str(), res.status, note.empty() ? "" : " ", note.c_str());
      if (req.path == "/api/generate") {
        // Counted here and not in generate(), so that answered_ covers replies already sent, which
        // is what the --stop-after wait relies on. Error replies count too, just as they do in
        // arrived_.
        std::lock_guard lock(answered_mutex_);
        ++answered_;
        answered_changed_.notify_all();
      }
    });
  }

  httplib::Server& server() { return server_; }

 private:
  // Checks run in a fixed order: the stop limit, a slot, the delay, the body, the model and then
  // the prompt. A malformed request therefore also takes its turn in the queue and its delay
  // before it gets its 400.
  void generate(const httplib::Request& req, httplib::Response& res) {
    // With stop_after 2, requests 1 and 2 go on and the third ends the process. This comes before
    // acquire() because a request holding a slot while it waits here could block the very ones
    // whose answers it is waiting for.
    if (o_.stop_after >= 0 && ++arrived_ > o_.stop_after) {
      // The requests before this one get their answers first.
      std::unique_lock lock(answered_mutex_);
      answered_changed_.wait(lock, [&] { return answered_ >= o_.stop_after; });
      std::fprintf(stderr, "%s: stopping after %ld requests\n", program.c_str(), o_.stop_after);
      std::fflush(stderr);
      mirelund::end_process_now(0);
    }
    // Taken before the slot is acquired, so the durations reported below include the time spent in
    // the queue.
    const auto start = Clock::now();
    if (!slots_.acquire()) {
      res.set_header("X-Mock-Note", "(queue full)");
      return send_json(
          res, 503,
          {{"error", "server busy, please try again.  maximum pending requests exceeded"}});
    }
    // Gives the slot back on each of the many returns below, and on an exception. It is declared
    // after the acquire() check because a refused request holds no slot to release.
    struct Release {
      Slots& slots;
      ~Release() { slots.release(); }
    } release{slots_};
    // Sleeps while holding the slot, as real generation would: with one slot and 100 ms, three
    // requests arriving together finish after about 100, 200 and 300 ms.
    if (o_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o_.delay_ms));
    // The project's reader bounds nesting depth, which nlohmann's does not.
    Json body;
    try {
      body = mirelund::parse_json(req.body);
    } catch (const mirelund::JsonSyntaxError& e) {
      return send_json(res, 400, {{"error", std::string("invalid JSON body: ") + e.what()}});
    }
    if (!body.is_object())
      return send_json(res, 400, {{"error", "invalid JSON body: expected an object"}});
    const auto model = body.find("model");
    if (model == body.end() || !model->is_string() || model->get<std::string>().empty())
      return send_json(res, 400, {{"error", "model is required"}});
    const std::string tag = model->get<std::string>();
    // A missing prompt is allowed and treated as an empty one; a prompt of another type is an
    // error.
    const auto prompt_it = body.find("prompt");
    if (prompt_it != body.end() && !prompt_it->is_string())
      return send_json(res, 400, {{"error", "prompt must be a string"}});
    // Checked ahead of the empty-prompt case, so loading or unloading an unknown model also gets
    // 404.
    if (!knows(o_, tag)) {
      return send_json(res, 404,
                       {{"error", "model \"" + tag + "\" not found, try pulling it first"}});
    }
    const std::string prompt = prompt_it == body.end() ? "" : prompt_it->get<std::string>();
    Json reply = {{"model", tag}, {"created_at", now_iso()}, {"response", ""}, {"done", true}};

    if (prompt.empty()) {
      const auto keep = body.find("keep_alive");
      // Needs a JSON number equal to zero. Without keep_alive, or with a value of another type
      // such as a string, the request counts as a load.
      const bool unload = keep != body.end() && keep->is_number() && keep->get<double>() == 0;
      reply["done_reason"] = unload ? "unload" : "load";
      res.set_header("X-Mock-Note", fmt_note(tag, unload ? "unload" : "load"));
      return send_json(res, 200, reply);
    }

    // Requests turned away above and empty prompts are not counted, so --fault-every follows real
    // generations: with 3, the faults fall on numbers 3, 6 and 9. Each thread keeps its own number
    // in n, whatever the others add meanwhile.
    const long n = ++generate_count_;
    const Fault fault =
        (o_.fault != Fault::none && n % std::max(o_.fault_every, 1) == 0) ? o_.fault : Fault::none;
    const std::vector<Comment> comments = comments_of(prompt);
    // The answer is built before the fault is applied, because no_commas shapes the building
    // itself and truncated needs a full answer to cut.
    std::string response =
        answer_text(comments, fault != Fault::no_commas, o_.fence, o_.ids_as_strings);
    std::string note = fmt_note(tag, std::to_string(comments.size()) + " comments");
    switch (fault) {
      case Fault::http_503:
        res.set_header("X-Mock-Note", note + ", fault http-503");
        return send_json(res, 503,
                         {{"error",
                           "server busy, please try again.  maximum pending requests "
                           "exceeded (injected fault)"}});
      case Fault::http_500:
        res.set_header("X-Mock-Note", note + ", fault http-500");
        return send_json(res, 500,
                         {{"error", "model runner has unexpectedly stopped (injected fault)"}});
      case Fault::not_json:
        response = "Lo siento, no puedo analizar estos comentarios en este momento.";
        note += ", fault not-json";
        break;
      case Fault::truncated:
        // Half is measured in code points, not bytes, so the cut does not fall inside an accented
        // letter. The closing brackets, and the closing fence if there is one, are lost.
        response = std::string(
            mirelund::first_code_points(response, mirelund::code_point_count(response) / 2));
        note += ", fault truncated";
        break;
      case Fault::no_commas:
        note += ", fault no-commas";
        break;
      case Fault::none:
        break;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    // A rough estimate of four characters per token; the + 1 keeps it above zero. 400 code points
    // give 101.
    const long prompt_tokens = static_cast<long>(mirelund::code_point_count(prompt) / 4 + 1);
    // Taken from the text as sent, so a truncated answer reports fewer tokens.
    const long eval_tokens = static_cast<long>(mirelund::code_point_count(response) / 4 + 1);
    reply["response"] = response;
    reply["done_reason"] = "stop";
    reply["total_duration"] = elapsed;
    reply["load_duration"] = 0;
    reply["prompt_eval_count"] = prompt_tokens;
    reply["prompt_eval_duration"] = elapsed / 4;
    reply["eval_count"] = eval_tokens;
    // The remainder rather than three quarters, so that both parts add up to total_duration
    // despite integer division: 10 splits into 2 and 8.
    reply["eval_duration"] = elapsed - elapsed / 4;
    res.set_header("X-Mock-Note", note);
    send_json(res, 200, reply);
  }

  // Gives notes such as "(gemma2:2b, 12 comments)"; the name of a fault is added after the
  // bracket.
  static std::string fmt_note(const std::string& tag, const std::string& what) {
    return "(" + tag + ", " + what + ")";
  }

  // Must stay declared before slots_: members are initialised in order of declaration, and slots_
  // is built from values read out of o_.
  Options o_;
  Slots slots_;
  httplib::Server server_;
  // Numbers the requests with a known model and a non-empty prompt, whereas arrived_ counts each
  // call of generate() while --stop-after is set. Both are atomic because handlers run at the same
  // time.
  std::atomic<long> generate_count_{0};
  std::atomic<long> arrived_{0};
  std::mutex answered_mutex_;
  std::condition_variable answered_changed_;
  // Guarded by answered_mutex_, so a waiting request cannot miss a change between testing the
  // count and going to sleep.
  long answered_ = 0;
};

// Ends with status 2, which sets a wrong command line apart from a port that cannot be taken (1).
// Callers rely on it not returning: to_int() goes straight on to its return.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << program << ": " << message << "\nTry '" << program << " --help'.\n";
  std::exit(2);
}

int to_int(const std::string& option, const std::string& text, int min) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be the number: "80x" stops early and is refused, as are an empty value,
  // one too large for int and one below min.
  if (ec != std::errc() || ptr != text.data() + text.size() || v < min)
    usage_error("invalid value for " + option + ": '" + text + "'");
  return v;
}

// Options apply from left to right, so a repeated one takes its last value, and --help or
// --version ends the program as soon as it is reached.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    const bool flag = arg == "--help" || arg == "-h" || arg == "--version" || arg == "--no-fence" ||
                      arg == "--ids-as-strings";
    // Accepts "--port=0" as well as "--port 0". The split is at the first "=", so the value may
    // contain more of them.
    if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (!flag) {
      // The name is checked before the next argument is taken, so a mistyped last option is
      // reported as unknown and not as lacking a value.
      if (arg != "--port" && arg != "--models" && arg != "--delay-ms" && arg != "--slots" &&
          arg != "--max-queue" && arg != "--stop-after" && arg != "--fault" &&
          arg != "--fault-every")
        usage_error("unknown option " + arg);
      if (i + 1 >= argc) usage_error("missing value for " + arg);
      value = argv[++i];
    }
    if (arg == "--help" || arg == "-h") {
      std::string help = kHelp;
      for (std::size_t at; (at = help.find("PROGRAM")) != std::string::npos;)
        help.replace(at, 7, program);
      std::cout << help;
      std::exit(0);
    } else if (arg == "--version") {
      std::cout << program << " " << MIRELUND_VERSION << "\n";
      std::exit(0);
    } else if (arg == "--port") {
      o.port = to_int(arg, value, 0);
      // to_int() checks just the lower bound, so the highest port number is checked here.
      if (o.port > 65535) usage_error("invalid value for --port: '" + value + "'");
    } else if (arg == "--models") {
      // The list given replaces the default tags instead of adding to them. An empty list is
      // accepted and leaves no known model.
      o.models.clear();
      for (std::size_t pos = 0; pos <= value.size();) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        // Skips empty items, so "a,,b" gives the two tags a and b.
        if (comma > pos) o.models.push_back(value.substr(pos, comma - pos));
        pos = comma + 1;
      }
    } else if (arg == "--delay-ms") {
      o.delay_ms = to_int(arg, value, 0);
    } else if (arg == "--fault") {
      if (value == "none")
        o.fault = Fault::none;
      else if (value == "http-500")
        o.fault = Fault::http_500;
      else if (value == "http-503")
        o.fault = Fault::http_503;
      else if (value == "not-json")
        o.fault = Fault::not_json;
      else if (value == "truncated")
        o.fault = Fault::truncated;
      else if (value == "no-commas")
        o.fault = Fault::no_commas;
      else
        usage_error("unknown fault '" + value + "'");
    } else if (arg == "--slots") {
      o.slots = to_int(arg, value, 1);
    } else if (arg == "--max-queue") {
      o.max_queue = to_int(arg, value, 0);
    } else if (arg == "--stop-after") {
      o.stop_after = to_int(arg, value, 0);
    } else if (arg == "--fault-every") {
      o.fault_every = to_int(arg, value, 1);
    } else if (arg == "--no-fence") {
      o.fence = false;
    } else if (arg == "--ids-as-strings") {
      o.ids_as_strings = true;
    } else {
      // Reached by an unknown name written with "=", which skips the check of names above.
      usage_error("unknown option " + arg);
    }
  }
  return o;
}

// stop_server() takes no arguments, so it finds the server through this pointer. main() sets it
// before registering the handler.
httplib::Server* running_server = nullptr;

// Runs on a thread of its own, which can safely tell the server to stop.
void stop_server() { running_server->stop(); }

}  // namespace

int main(int argc, char** argv) {
  // Done before the options are parsed, because the help and the error messages print this name.
  // "/usr/bin/mirelund-mock-ollama" is cut to "mirelund-mock-ollama"; an empty or absent argv[0]
  // leaves the default.
  if (argc > 0 && argv[0][0] != '\0') {
    program = argv[0];
    if (const std::size_t slash = program.find_last_of(mirelund::path_separators());
        slash != std::string::npos)
      program.erase(0, slash + 1);
  }
  const Options options = parse_options(argc, argv);

  MockServer mock(options);
  httplib::Server& server = mock.server();
  // Stop cleanly on Ctrl-C (SIGINT, SIGTERM on POSIX systems), before the
  // server starts its threads.
  running_server = &server;
  mirelund::on_interrupt(stop_server);
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    // On success the result is the port the system picked, which is what gets printed below; a
    // failure gives no positive number.
    if (port <= 0) {
      std::cerr << program << ": cannot listen on 127.0.0.1: " << std::strerror(errno) << "\n";
      return 1;
    }
  } else if (errno = 0; !server.bind_to_port("127.0.0.1", port)) {
    // errno was set to 0 just before the attempt, so an older error is not reported here. If it is
    // still 0, the fixed wording is used instead.
    std::cerr << program << ": cannot listen on 127.0.0.1:" << port << ": "
              << (errno ? std::strerror(errno) : "the port cannot be taken")
              << " (is another server using it?)\n";
    return 1;
  }
  // The port is already bound at this point. endl flushes, which a script needs when output goes
  // to a file or pipe: the line would otherwise sit in the buffer while the server runs.
  std::cout << "listening on 127.0.0.1:" << port << std::endl;

  // Blocks here until stop_server() runs; a normal stop gives status 0.
  return server.listen_after_bind() ? 0 : 1;
}
