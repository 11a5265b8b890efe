// Every message box and file dialog of the wizard goes through `Dialogs`, so
// that tests can script the answers instead of blocking on a modal window.
#pragma once

#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace mirelund {

// One entry of a file dialog's type list: a name and a glob pattern.
struct FileFilter {
  std::string name;     // "Excel files"
  std::string pattern;  // "*.xlsx"
};

// The modal dialogs the wizard shows. Every call blocks until the user has
// answered; texts, titles and paths are UTF-8.
class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // The path the user picked, or nothing when the dialog was cancelled.
  virtual std::optional<std::string> open_file(const std::string& title,
                                               const std::vector<FileFilter>& filters) = 0;
  // `default_extension` (".xlsx") is added to a name typed without one;
  // `proposed_name` is the file name the dialog starts with.
  virtual std::optional<std::string> save_file(const std::string& title,
                                               const std::vector<FileFilter>& filters,
                                               const std::string& default_extension,
                                               const std::string& proposed_name) = 0;
  virtual void error(const std::string& title, const std::string& text) = 0;
  virtual void warning(const std::string& title, const std::string& text) = 0;
  // True for OK, false for Cancel (or the box closed otherwise).
  virtual bool ok_cancel(const std::string& title, const std::string& text) = 0;
  // A question with Save, Leave without saving and Cancel (also the box
  // closed otherwise).
  enum class SaveChoice { save, leave, cancel };
  virtual SaveChoice save_leave_cancel(const std::string& title, const std::string& text) = 0;
  // The folder the next file dialogs start in.
  virtual void start_in(const std::string& folder) = 0;
};

// The real dialogs: Qt message boxes and the platform's file dialogs, modal
// over `parent`.
class QtDialogs : public Dialogs {
 public:
  explicit QtDialogs(QWidget* parent) : parent_(parent) {}

  std::optional<std::string> open_file(const std::string& title,
                                       const std::vector<FileFilter>& filters) override;
  std::optional<std::string> save_file(const std::string& title,
                                       const std::vector<FileFilter>& filters,
                                       const std::string& default_extension,
                                       const std::string& proposed_name) override;
  void error(const std::string& title, const std::string& text) override;
  void warning(const std::string& title, const std::string& text) override;
  bool ok_cancel(const std::string& title, const std::string& text) override;
  SaveChoice save_leave_cancel(const std::string& title, const std::string& text) override;
  void start_in(const std::string& folder) override { folder_ = folder; }

 private:
  QWidget* parent_;
  std::string folder_;
};

}  // namespace mirelund
