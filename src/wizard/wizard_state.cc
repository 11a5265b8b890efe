#include "wizard/wizard_state.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "analysis/model/ollama.h"
#include "analysis/text/text.h"

namespace mirelund {

WizardRunSettings WizardState::run_settings() const {
  return {settings.file_path.value_or(""),
          settings.sheet_name.value_or(""),
          settings.column_name.value_or(""),
          settings.id_column_name,
          static_cast<std::size_t>(std::max(settings.batch_size, 1)),
          settings.model,
          settings.ollama_url,
          settings.temp_folder,
          settings.window_folder,
          settings.group_column_name};
}

void WizardState::start_run() {
  start_time.reset();
  batch_sent_.clear();
  unanswered_notice.clear();
  analysed.reset();
}

void WizardState::apply_batch_plan(const std::vector<bool>& sent) { batch_sent_ = sent; }

ProgressView WizardState::apply_update(int current, int total, const std::string& message) {
  const auto now = clock();
  if (!start_time) {
    start_time = now;
    sent_seconds_ = 0;
    last_update_.reset();
  }
  const double elapsed = std::chrono::duration<double>(now - *start_time).count();
  // Batches answered from the journal take no time: the estimate counts only
  // those sent to the server, in time and in number.
  auto sent = [&](int batch) {  // 1-based
    return batch < 1 || static_cast<std::size_t>(batch) > batch_sent_.size() ||
           batch_sent_[static_cast<std::size_t>(batch - 1)];
  };
  if (last_update_ && sent(current))
    sent_seconds_ += std::chrono::duration<double>(now - *last_update_).count();
  last_update_ = now;

  ProgressView view;
  view.elapsed = "Elapsed: " + format_time(elapsed);
  if (current > 0 && total > 0) {
    int sent_done = 0, sent_total = 0;
    for (int k = 1; k <= total; ++k) {
      if (!sent(k)) continue;
      ++sent_total;
      if (k <= current) ++sent_done;
    }
    const int sent_left = sent_total - sent_done;
    if (sent_left == 0 || sent_done > 0) {
      const double remaining = sent_left == 0 ? 0 : sent_seconds_ / sent_done * sent_left;
      view.estimate = remaining > 0 ? "Estimated remaining: " + format_time(remaining)
                                    : "Estimated remaining: Almost done!";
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

void ServerModelQueries::ask(const std::string& url, std::function<void(ServerAnswer)> deliver) {
  std::erase_if(queries_, [](const Query& q) { return q.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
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
  if (auto english = first([&](const std::string& lower) {
        return (holds(lower, "response") && holds(lower, "id")) || lower == "id";
      }))
    return english;
  return first(
      [&](const std::string& lower) { return holds(lower, "respuesta") && holds(lower, "id"); });
}

std::optional<std::size_t> comment_column(const std::vector<std::string>& names) {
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
  if (name.size() < kExtension.size() || !std::equal(kExtension.begin(), kExtension.end(),
                                                     name.end() - kExtension.size(), same_letter))
    name += kExtension;
  return name;
}

}  // namespace mirelund
