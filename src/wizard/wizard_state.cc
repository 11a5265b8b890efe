/*
 * Holds the wizard's choices and turns the events of a run into the texts its pages show. A run
 * goes through start_run, then the batch plan, then for each batch its end followed by a progress
 * update; the time estimate depends on that order, since an update reads the counts that the batch
 * ends have left. Times come from the replaceable clock. Questions to the server run on threads of
 * their own, which hand the answer to a callback and do not touch the state here. The rest picks
 * columns by their header names and completes a file name.
 */
#include "wizard/wizard_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "analysis/model/ollama.h"
#include "analysis/text/text.h"

namespace mirelund {

WizardRunSettings WizardState::run_settings() const {
  // The values are matched to the fields of WizardRunSettings by position. Many are strings, so
  // two in the wrong order would still compile: keep this list in step with the struct. The batch
  // size is raised to 1 before the cast, because a negative number would turn into a huge unsigned
  // one.
  return {settings.file_path.value_or(""),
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
}

void WizardState::start_run() {
  start_time.reset();
  batch_sent_.clear();
  sent_ended_ = 0;
  last_sent_end_.reset();
  unanswered_notice.clear();
  analysed.reset();
}

void WizardState::apply_batch_plan(const std::vector<bool>& sent) { batch_sent_ = sent; }

void WizardState::apply_batch_ended(int batch_num) {
  // Batches answered from the journal take no time: the estimate counts only
  // those sent to the server.
  const bool sent = batch_num < 1 || static_cast<std::size_t>(batch_num) > batch_sent_.size() ||
                    batch_sent_[static_cast<std::size_t>(batch_num - 1)];
  if (!sent) return;
  ++sent_ended_;
  last_sent_end_ = clock();
}

ProgressView WizardState::apply_update(int current, int total, const std::string& message) {
  const auto now = clock();
  // The first update comes before any batch has ended, so the elapsed time and the rate below both
  // start there.
  if (!start_time) start_time = now;
  const double elapsed = std::chrono::duration<double>(now - *start_time).count();

  ProgressView view;
  view.elapsed = "Elapsed: " + format_time(elapsed);
  if (current > 0 && total > 0) {
    const int sent_total =
        batch_sent_.empty()
            ? total
            : static_cast<int>(std::count(batch_sent_.begin(), batch_sent_.end(), true));
    const int sent_left = std::max(sent_total - sent_ended_, 0);
    if (sent_left == 0) {
      // Also shown when the whole plan was answered from the journal, as nothing is then left to
      // wait for.
      view.estimate = "Estimated remaining: Almost done!";
    } else if (sent_ended_ > 0 && last_sent_end_ && *last_sent_end_ > *start_time) {
      // The batches sent so far ended at this rate; those left will too.
      const double sent_seconds =
          std::chrono::duration<double>(*last_sent_end_ - *start_time).count();
      // With 6 batches sent and 2 ended 30 seconds after the start, this is 30 / 2 * 4 = 60
      // seconds, shown as "1m 0s". The time runs to the last end, not to now, so a journal batch
      // ending later does not change the rate.
      view.estimate = "Estimated remaining: " + format_time(sent_seconds / sent_ended_ * sent_left);
    }
  }
  view.bar =
      total > 0 ? static_cast<int>(std::lround(static_cast<double>(current) / total * 100)) : 0;
  view.batch = "Batch " + std::to_string(current) + " of " + std::to_string(total);
  view.message = message;
  view.answers_in = total > 0 && current >= total;
  return view;
}

std::optional<std::string> WizardState::total_time_text() const {
  if (!start_time) return std::nullopt;
  return "Total time: " + format_time(std::chrono::duration<double>(clock() - *start_time).count());
}

ServerStatusLine WizardState::server_status() const {
  return server_status_line(server_answer, settings.ollama_url, settings.model);
}

void WizardState::restore(const RememberedSettings& remembered) {
  if (remembered.ollama_url && is_server_address(*remembered.ollama_url))
    settings.ollama_url = *remembered.ollama_url;
  if (remembered.parallel) {
    const std::string& text = *remembered.parallel;
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be the number: "4x" stops the parse before its end and is refused, and a
    // number too large for an int sets `ec`. "16" is taken; "0" and "17" leave the setting as it
    // was.
    if (ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= kMostRequestsAtOnce)
      settings.parallel = n;
  }
}

RememberedSettings WizardState::to_remember() const {
  RememberedSettings remembered;
  if (is_server_address(settings.ollama_url)) remembered.ollama_url = settings.ollama_url;
  remembered.parallel = std::to_string(settings.parallel);
  return remembered;
}

void WizardState::reset_remembered() {
  // A fresh WizardSettings supplies the first values, so they are written only in the struct.
  const WizardSettings first;
  settings.ollama_url = first.ollama_url;
  settings.parallel = first.parallel;
}

void ServerModelQueries::ask(const std::string& url, std::function<void(ServerAnswer)> deliver) {
  // Erasing a query joins its thread. Only those whose flag is set are erased, and setting it is
  // the last thing a thread's function does, so the join is brief and the caller does not wait for
  // a server.
  std::erase_if(queries_, [](const Query& q) { return q.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread owns copies of the address and the flag, since it can outlive the caller's string
  // and this call.
  std::jthread thread([done, url, deliver = std::move(deliver)](std::stop_token stop) {
    try {
      deliver(ask_server_models(url, stop));
    } catch (const Cancelled&) {
      // Going away: nobody is left to tell.
    }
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
  // The English rule is tried on all the names before the Spanish one, so "Response ID" wins even
  // when "ID de respuesta" stands before it.
  if (auto english = first([&](const std::string& lower) {
        return (holds(lower, "response") && holds(lower, "id")) || lower == "id";
      }))
    return english;
  return first(
      [&](const std::string& lower) { return holds(lower, "respuesta") && holds(lower, "id"); });
}

std::optional<std::size_t> comment_column(const std::vector<std::string>& names) {
  // The word is the outer loop, so it outranks position: of "Comentario" and "Comment", in that
  // order, the second is chosen.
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
  // The length is tested first, because stepping back five characters from the end of a shorter
  // name would leave the string. "Informe.XLSX" stays as typed; "Informe 16.12.2026" becomes
  // "Informe 16.12.2026.xlsx".
  if (name.size() < kExtension.size() || !std::equal(kExtension.begin(), kExtension.end(),
                                                     name.end() - kExtension.size(), same_letter))
    name += kExtension;
  return name;
}

}  // namespace mirelund
