/*
 * Shows the wizard's questions as modal Qt dialogs and hands the answers back as standard C++
 * values, so that callers need no Qt types. Both file dialogs are set up in their own method, then
 * share name_filters for the type list and run for the wait and the chosen path. They open in the
 * folder last given to start_in, or where Qt chooses when none was given. Cancelling comes back as
 * an empty optional, false or SaveChoice::cancel.
 */
#include "wizard/dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include "wizard/look.h"
#include "wizard/mirelund_gui.h"

namespace mirelund {

namespace {

using look::q;

// Qt's name-filter strings: "Excel files (*.xlsx)". Qt matches "*.*" only
// against names that hold a dot, where the product means every file (as on
// Windows), so that one pattern becomes "*".
QStringList name_filters(const std::vector<FileFilter>& filters) {
  QStringList out;
  for (const auto& f : filters)
    out << q(f.name) + " (" + (f.pattern == "*.*" ? QString("*") : q(f.pattern)) + ")";
  return out;
}

std::optional<std::string> run(QFileDialog& dialog) {
  // The list is tested as well as the result, because first() may not be called on an empty list.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  // Qt hands every path over with slashes; messages show the system's own
  // separators (backslashes on Windows).
  return QDir::toNativeSeparators(dialog.selectedFiles().first()).toStdString();
}

}  // namespace

std::optional<std::string> QtDialogs::open_file(const std::string& title,
                                                const std::vector<FileFilter>& filters) {
  QFileDialog dialog(parent_, q(title));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters(name_filters(filters));
  if (!folder_.empty()) dialog.setDirectory(q(folder_));
  return run(dialog);
}

std::optional<std::string> QtDialogs::save_file(const std::string& title,
                                                const std::vector<FileFilter>& filters,
                                                const std::string& default_extension,
                                                const std::string& proposed_name) {
  QFileDialog dialog(parent_, q(title));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters(name_filters(filters));
  QString suffix = q(default_extension);
  // The extension arrives as ".xlsx" and is handed to Qt as "xlsx".
  if (suffix.startsWith('.')) suffix.remove(0, 1);
  dialog.setDefaultSuffix(suffix);
  // The folder is set before the name, so that the bare proposed name is taken within it.
  if (!folder_.empty()) dialog.setDirectory(q(folder_));
  dialog.selectFile(q(proposed_name));
  return run(dialog);
}

void QtDialogs::error(const std::string& title, const std::string& text) {
  QMessageBox::critical(parent_, q(title), q(text));
}

void QtDialogs::warning(const std::string& title, const std::string& text) {
  QMessageBox::warning(parent_, q(title), q(text));
}

bool QtDialogs::ok_cancel(const std::string& title, const std::string& text) {
  // Enter means OK, as the default button; Escape or closing the box counts as Cancel and gives
  // false.
  return QMessageBox::question(parent_, q(title), q(text), QMessageBox::Ok | QMessageBox::Cancel,
                               QMessageBox::Ok) == QMessageBox::Ok;
}

}  // namespace mirelund

namespace mirelund {

Dialogs::SaveChoice QtDialogs::save_leave_cancel(const std::string& title,
                                                 const std::string& text) {
  // Starts without buttons, since one of the three has its own wording and must be added by hand.
  // The pointers kept from addButton identify the answer later.
  QMessageBox box(QMessageBox::Warning, q(title), q(text), QMessageBox::NoButton, parent_);
  QPushButton* save = box.addButton(QMessageBox::Save);
  QPushButton* leave =
      box.addButton(MirelundGUI::tr("Leave without saving"), QMessageBox::DestructiveRole);
  box.addButton(QMessageBox::Cancel);
  box.setDefaultButton(save);
  box.exec();
  if (box.clickedButton() == save) return SaveChoice::save;
  if (box.clickedButton() == leave) return SaveChoice::leave;
  // Cancel, Escape and closing the box all end here, so only an explicit click on the other button
  // leaves without saving.
  return SaveChoice::cancel;
}

}  // namespace mirelund
