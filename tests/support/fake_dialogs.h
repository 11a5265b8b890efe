// Scripted stand-ins for the wizard's dialogs: each answer is queued before
// the action that asks for it, and every call is recorded.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wizard/dialogs.h"

namespace mirelund::testing {

struct DialogCall {
  // "open_file", "save_file", "error", "warning", "ok_cancel", "save_leave_cancel"
  std::string kind;
  std::string title;
  std::string text;  // empty for the file dialogs
  std::vector<FileFilter> filters;
  std::string default_extension;
  std::string proposed_name;
};

class FakeDialogs : public Dialogs {
 public:
  // The next file dialog returns `path`, or is cancelled when it is nothing.
  void next_file(std::optional<std::string> path) { files_.push_back(std::move(path)); }
  // The next OK/Cancel question is answered OK (true) or Cancel.
  void next_answer(bool ok) { answers_.push_back(ok); }
  // The next Save / Leave without saving / Cancel question's answer.
  void next_save_choice(SaveChoice choice) { save_choices_.push_back(choice); }
  // The folder the file dialogs were last told to start in.
  const std::string& start_folder() const { return start_folder_; }
  // Runs while each box or dialog is "open", to look at the window then.
  std::function<void(const DialogCall&)> on_call;

  const std::vector<DialogCall>& calls() const { return calls_; }
  // Questions or file dialogs asked for without a scripted answer.
  int unscripted() const { return unscripted_; }

  std::optional<std::string> open_file(const std::string& title,
                                       const std::vector<FileFilter>& filters) override {
    record({"open_file", title, "", filters, "", ""});
    return next_path();
  }
  std::optional<std::string> save_file(const std::string& title,
                                       const std::vector<FileFilter>& filters,
                                       const std::string& default_extension,
                                       const std::string& proposed_name) override {
    record({"save_file", title, "", filters, default_extension, proposed_name});
    return next_path();
  }
  void error(const std::string& title, const std::string& text) override {
    record({"error", title, text, {}, "", ""});
  }
  void warning(const std::string& title, const std::string& text) override {
    record({"warning", title, text, {}, "", ""});
  }
  bool ok_cancel(const std::string& title, const std::string& text) override {
    record({"ok_cancel", title, text, {}, "", ""});
    if (answers_.empty()) {
      ++unscripted_;
      return false;
    }
    bool ok = answers_.front();
    answers_.pop_front();
    return ok;
  }

  SaveChoice save_leave_cancel(const std::string& title, const std::string& text) override {
    record({"save_leave_cancel", title, text, {}, "", ""});
    if (save_choices_.empty()) {
      ++unscripted_;
      return SaveChoice::cancel;
    }
    const SaveChoice choice = save_choices_.front();
    save_choices_.pop_front();
    return choice;
  }
  void start_in(const std::string& folder) override { start_folder_ = folder; }

 private:
  void record(DialogCall call) {
    calls_.push_back(std::move(call));
    if (on_call) on_call(calls_.back());
  }
  std::optional<std::string> next_path() {
    if (files_.empty()) {
      ++unscripted_;
      return std::nullopt;
    }
    auto path = files_.front();
    files_.pop_front();
    return path;
  }

  std::deque<std::optional<std::string>> files_;
  std::deque<bool> answers_;
  std::deque<SaveChoice> save_choices_;
  std::string start_folder_;
  std::vector<DialogCall> calls_;
  int unscripted_ = 0;
};

}  // namespace mirelund::testing
