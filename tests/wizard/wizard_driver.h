// Drives a wizard window in tests: the window, its MirelundGUI, the scripted
// dialogs, and ways to find and press what a page shows.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <memory>
#include <string>

#include "fake_dialogs.h"
#include "wizard/mirelund_gui.h"

namespace mirelund::testing {

// The window, its MirelundGUI and the scripted dialogs of one test.
struct Wizard {
  Wizard() {
    gui = std::make_unique<MirelundGUI>(window, dialogs);
    gui->state().clock = [this] { return std::chrono::steady_clock::now() + ahead; };
    window->show();
    QApplication::setActiveWindow(window);
    (void)QTest::qWaitForWindowActive(window);
    settle();
  }
  ~Wizard() {
    gui.reset();
    delete window.data();
  }

  // Moves the wizard's clock on by a second: the page on show has been read,
  // and takes Return and Enter.
  void a_moment_later() { ahead += std::chrono::seconds(1); }

  // Lets the layouts place the widgets of a freshly built page.
  static void settle() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }

  QPushButton* button(const QString& text) const {
    for (QPushButton* b : window->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  // Clicks the button that shows `text`; false when the page has none.
  bool click(const QString& text) {
    QPushButton* b = button(text);
    if (!b) return false;
    QTest::mouseClick(b, Qt::LeftButton);
    settle();
    return true;
  }
  bool shows(const QString& text) const {
    for (QLabel* l : window->findChildren<QLabel*>())
      if (l->text() == text) return true;
    return false;
  }
  QStringList labels() const {
    QStringList out;
    for (QLabel* l : window->findChildren<QLabel*>()) out << l->text();
    return out;
  }
  QListWidget* list(const char* name) const { return window->findChild<QListWidget*>(name); }
  static QStringList entries(QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
  }
  static int selected(QListWidget* list) {
    auto items = list->selectedItems();
    return items.isEmpty() ? -1 : list->row(items.first());
  }

  // Start page -> sheet page with the workbook at `path`.
  void browse(const std::string& path) {
    dialogs.next_file(path);
    click("📁 Browse Files");
  }

  QPointer<QWidget> window = new QWidget;
  FakeDialogs dialogs;
  std::unique_ptr<MirelundGUI> gui;
  std::chrono::steady_clock::duration ahead{};
};

inline std::string page_heading(const Wizard& w) {
  for (const char* heading :
       {"Mirelund", "Select Sheet", "Select Column Containing Patient Comments",
        "Configure Analysis", "Analyzing Comments...", "Analysis Complete!",
        "No comment was analysed", "Download Complete"})
    if (w.shows(heading)) return heading;
  return "(no page)";
}

}  // namespace mirelund::testing
