/*
 * Holds the wizard's choices and works out what its pages show, from plain values and a
 * replaceable clock. For each run, the old counters are cleared first; the batch plan, the comment
 * count and every ended batch then feed private counters, which the next progress update reads to
 * build the page's texts. A batch's end therefore has to be applied before the update that counts
 * it, or that update shows stale figures. The rest filters remembered settings before they are
 * used, queries servers for their models on separate threads, and picks columns and file names
 * from text alone.
 */
#include "wizard/wizard_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "analysis/model/model_list.h"
#include "analysis/model/ollama.h"
#include "analysis/text/text.h"
#include "wizard/texts.h"

namespace mirelund {

WizardRunSettings WizardState::run_settings() const {
  // The values are matched by position, so their order has to follow the fields of
  // WizardRunSettings down to `parallel`; the later fields are set by name. The batch size is
  // raised to 1 before the cast, because a negative number would turn into a huge unsigned one.
  WizardRunSettings run{settings.file_path.value_or(""),
                        settings.sheet_name.value_or(""),
                        settings.column_name.value_or(""),
                        settings.id_column_name,
                        static_cast<std::size_t>(std::max(settings.batch_size, 1)),
                        settings.model,
                        settings.ollama_url,
                        settings.temp_folder,
                        settings.window_folder,
                        settings.group_column_name,
                        std::clamp(settings.parallel, 1, kMostRequestsAtOnce)};
  run.fresh = settings.fresh;
  run.structured = settings.structured;
  // The run speaks the API the server answered in on the settings page.
  if (server_answer.kind == ServerAnswer::Kind::listed) run.api = server_answer.api;
  return run;
}

void WizardState::start_run() {
  start_time.reset();
  batch_sent_.clear();
  // Taken once per run, with the same lower limit as in run_settings(), so that a batch size
  // changed on the pages during the run does not shift the comment counts of its batches.
  run_batch_size_ = static_cast<std::size_t>(std::max(settings.batch_size, 1));
  comment_count_.reset();
  batch_ended_.clear();
  comments_ended_ = 0;
  sent_ended_ = 0;
  last_sent_end_.reset();
  unanswered_notice.clear();
  analysed.reset();
}

void WizardState::apply_batch_plan(const std::vector<bool>& sent) { batch_sent_ = sent; }

void WizardState::apply_comment_count(std::size_t count) { comment_count_ = count; }

void WizardState::apply_batch_ended(int batch_num) {
  // The comments of the batch: consecutive slices of the batch size, the
  // last one shorter.
  if (comment_count_ && batch_num >= 1) {
    const auto index = static_cast<std::size_t>(batch_num - 1);
    // Batches can end out of order, so the list grows on demand: if batch 3 ends first, it gets
    // three entries, with 1 and 2 still false.
    if (batch_ended_.size() <= index) batch_ended_.resize(index + 1, false);
    const std::size_t first = index * run_batch_size_;
    // A batch reported twice adds its comments once, and a batch that starts past the last comment
    // adds none; without that second test the unsigned subtraction below would wrap. With 12
    // comments in batches of 5, batch 3 starts at 10 and adds min(5, 2) = 2.
    if (!batch_ended_[index] && first < *comment_count_) {
      batch_ended_[index] = true;
      comments_ended_ += std::min(run_batch_size_, *comment_count_ - first);
    }
  }
  // Batches answered from the journal take no time: the estimate counts only
  // those sent to the server.
  const bool sent = batch_num < 1 || static_cast<std::size_t>(batch_num) > batch_sent_.size() ||
                    batch_sent_[static_cast<std::size_t>(batch_num - 1)];
  // A batch the plan does not cover counts as sent, so without a plan every batch does.
  if (!sent) return;
  ++sent_ended_;
  last_sent_end_ = clock();
}

ProgressView WizardState::apply_update(int current, int total, const std::string& message) {
  const auto now = clock();
  if (!start_time) start_time = now;
  const double elapsed = std::chrono::duration<double>(now - *start_time).count();

  ProgressView view;
  view.elapsed =
      wizard_format(QT_TRANSLATE_NOOP("MirelundGUI", "Elapsed: {}"), format_time(elapsed));
  // Before any batch has ended there is no rate to go by, so the estimate stays absent and the
  // page keeps its old text.
  if (current > 0 && total > 0) {
    const int sent_total =
        batch_sent_.empty()
            ? total
            : static_cast<int>(std::count(batch_sent_.begin(), batch_sent_.end(), true));
    const int sent_left = std::max(sent_total - sent_ended_, 0);
    // Also reached when the journal answers the whole run, since then nothing was sent.
    if (sent_left == 0) {
      view.estimate =
          wizard_text(QT_TRANSLATE_NOOP("MirelundGUI", "Estimated remaining: Almost done!"));
    } else if (sent_ended_ > 0 && last_sent_end_ && *last_sent_end_ > *start_time) {
      // The batches sent so far ended at this rate; those left will too.
      const double sent_seconds =
          std::chrono::duration<double>(*last_sent_end_ - *start_time).count();
      // The time runs to the end of the last sent batch, not to now, so journal batches ending
      // later leave the rate alone. With 4 sent batches ended after 40 seconds and 6 left, 40 / 4
      // * 6 gives 60 seconds, shown as "1m 0s".
      view.estimate = wizard_format(QT_TRANSLATE_NOOP("MirelundGUI", "Estimated remaining: {}"),
                                    format_time(sent_seconds / sent_ended_ * sent_left));
    }
  }
  // The share of batches, replaced below by the share of comments once their number is known.
  view.bar =
      total > 0 ? static_cast<int>(std::lround(static_cast<double>(current) / total * 100)) : 0;
  if (comment_count_ && *comment_count_ > 0) {
    // Every comment is in once the last update comes, whatever order the
    // batches ended in.
    const std::size_t done = total > 0 && current >= total ? *comment_count_ : comments_ended_;
    // Integer division rounds down, so 100 appears only when every comment is in: 3,074 of 3,075
    // gives 99.
    view.bar = static_cast<int>(done * 100 / *comment_count_);
    view.batch = wizard_format(QT_TRANSLATE_NOOP("MirelundGUI", "{} of {} comments ({} %)"),
                               wizard_number(static_cast<long long>(done)),
                               wizard_number(static_cast<long long>(*comment_count_)), view.bar);
  } else {
    view.batch = wizard_format(QT_TRANSLATE_NOOP("MirelundGUI", "Batch {} of {}"),
                               wizard_number(current), wizard_number(total));
  }
  view.message = message;
  view.answers_in = total > 0 && current >= total;
  return view;
}

std::optional<std::string> WizardState::total_time_text() const {
  if (!start_time) return std::nullopt;
  return wizard_format(QT_TRANSLATE_NOOP("MirelundGUI", "Total time: {}"),
                       format_time(std::chrono::duration<double>(clock() - *start_time).count()));
}

std::string WizardState::elapsed_text() const {
  const double elapsed =
      start_time ? std::chrono::duration<double>(clock() - *start_time).count() : 0.0;
  return wizard_format(QT_TRANSLATE_NOOP("MirelundGUI", "Elapsed: {}"), format_time(elapsed));
}

std::vector<ModelChoice> WizardState::model_choices() const {
  std::vector<ModelChoice> choices{{"gemma2:9b"}, {"gemma2:2b"}};
  // Searches the list as it grows, so a name the server repeats is offered once.
  const auto offered = [&](const std::string& name) {
    return std::any_of(choices.begin(), choices.end(),
                       [&](const ModelChoice& c) { return c.name == name; });
  };
  if (server_answer.kind == ServerAnswer::Kind::listed)
    for (const std::string& name : server_answer.models)
      if (!name.empty() && !offered(name)) choices.push_back({name});
  if (!offered(settings.model)) choices.push_back({settings.model});
  return choices;
}

ServerStatusLine WizardState::server_status() const {
  return server_status_line(server_answer, settings.ollama_url, settings.model, windows);
}

void WizardState::restore(const RememberedSettings& remembered) {
  if (remembered.ollama_url && is_server_address(*remembered.ollama_url))
    settings.ollama_url = *remembered.ollama_url;
  if (remembered.parallel) {
    const std::string& text = *remembered.parallel;
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text has to be a number: "4x" stops before its end and " 4" does not parse, so
    // both leave the setting as it was, as do "0" and "17".
    if (ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= kMostRequestsAtOnce)
      settings.parallel = n;
  }
  // The limit of 200 is in bytes. The cast to unsigned char keeps the bytes of non-ASCII letters
  // from comparing as negative, and so as control characters, where char is signed.
  if (remembered.model && !remembered.model->empty() && remembered.model->size() <= 200 &&
      std::none_of(remembered.model->begin(), remembered.model->end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    settings.model = *remembered.model;
  // An absent value equals neither text, so it is never dereferenced.
  if (remembered.structured == "1" || remembered.structured == "0")
    settings.structured = *remembered.structured == "1";
}

RememberedSettings WizardState::to_remember() const {
  RememberedSettings remembered;
  if (is_server_address(settings.ollama_url)) remembered.ollama_url = settings.ollama_url;
  remembered.parallel = std::to_string(settings.parallel);
  remembered.model = settings.model;
  remembered.structured.emplace(1, settings.structured ? '1' : '0');
  return remembered;
}

void WizardState::reset_remembered() {
  const WizardSettings first;
  settings.ollama_url = first.ollama_url;
  settings.parallel = first.parallel;
  settings.model = first.model;
}

void ServerModelQueries::ask(const std::string& url, std::function<void(ServerAnswer)> deliver) {
  // Drops the queries that have finished, which would otherwise pile up until the object is
  // destroyed. Erasing one joins its thread, so only those with `done` set are taken and the
  // caller does not wait on a server. Earlier queries still going are not stopped, so their
  // answers may arrive after a newer one.
  std::erase_if(queries_, [](const Query& q) { return q.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([done, url, deliver = std::move(deliver)](std::stop_token stop) {
    try {
      deliver(ask_server_models(url, stop));
    } catch (const Cancelled&) {
      // Going away: nobody is left to tell.
    }
    // Set last, once `deliver` has returned, because a later ask() joins the thread as soon as it
    // sees this.
    done->store(true);
  });
  queries_.push_back({std::move(done), std::move(thread)});
}

std::optional<std::string> identifier_column(const std::vector<std::string>& names) {
  const auto first = [&](auto qualifies) -> std::optional<std::string> {
    for (const std::string& name : names)
      if (qualifies(to_lower(name))) return name;
    return std::nullopt;
  };
  const auto holds = [](const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
  };
  // The English pass covers all names before the Spanish one starts: "ID respuesta" followed by
  // "Response ID" gives "Response ID". The name is returned in its own case; only the comparison
  // is in lower case.
  if (auto english = first([&](const std::string& lower) {
        return (holds(lower, "response") && holds(lower, "id")) || lower == "id";
      }))
    return english;
  return first(
      [&](const std::string& lower) { return holds(lower, "respuesta") && holds(lower, "id"); });
}

std::optional<std::size_t> comment_column(const std::vector<std::string>& names) {
  // The word is the outer loop, so "comment" in a later column wins over "comentario" in an
  // earlier one.
  for (const char* part : {"comment", "comentario"})
    for (std::size_t i = 0; i < names.size(); ++i)
      if (to_lower(names[i]).find(part) != std::string::npos) return i;
  return std::nullopt;
}

// A name typed without ".xlsx" at its end gets it: the report is a workbook,
// and "Informe 16.12.2026" has no extension of its own.
std::string with_xlsx_extension(std::string name) {
  constexpr std::string_view kExtension = ".xlsx";
  const auto same_letter = [](char wanted, char typed) {
    return wanted == (typed >= 'A' && typed <= 'Z' ? static_cast<char>(typed - 'A' + 'a') : typed);
  };
  // The length is tested first, since a shorter name has no five characters to step back over.
  // "Informe.XLSX" stays as it is, while "datos.xls" becomes "datos.xls.xlsx".
  if (name.size() < kExtension.size() || !std::equal(kExtension.begin(), kExtension.end(),
                                                     name.end() - kExtension.size(), same_letter))
    name += kExtension;
  return name;
}

}  // namespace mirelund
