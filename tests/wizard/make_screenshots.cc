// Pictures of every wizard page, for looking at the pages as a user does:
//   make_screenshots [--lang=en|es] WORKBOOK OUT_DIR OLLAMA_URL SIZE... [STATE=URL...]
// writes OUT_DIR/SIZE-N-page.png for each page, built by MirelundGUI itself
// on the platform's display (scripts/screenshots runs it under Xvfb against
// the stand-in model server, slowed down so that a run is seen under way).
// SIZE is WIDTHxHEIGHT, or "default" for the window's own size. Each
// STATE=URL adds pictures at the first size of a server in that state:
// "missing" (a server without the chosen model) and "down" (no server) for
// the settings page, "down" also for the completion page of a run in which
// no comment was analysed, "faulty" (a server that fails some batches) for
// the completion page, and "cancelled" (a slow server) for the settings
// page that comes back after Cancel, and "stalled" (a server that never
// answers) for the time from Cancel to the settings page, printed on
// standard error. --lang=es shows the Spanish pages (English otherwise).
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QWidget>
#include <cstdio>

#include "fake_dialogs.h"
#include "scratch_settings.h"
#include "wizard/mirelund_gui.h"
#include "wizard/translations.h"

namespace {

void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QThread::msleep(20);
  }
}

// `text` as the page shows it, in the language installed.
bool click(QWidget* window, const char* source) {
  const QString text = mirelund::MirelundGUI::tr(source);
  for (QPushButton* b : window->findChildren<QPushButton*>())
    if (b->text() == text) {
      b->click();
      settle();
      return true;
    }
  std::fprintf(stderr, "no button \"%s\"\n", qPrintable(text));
  return false;
}

}  // namespace

// Until the settings page's line about the server has its answer.
void await_server_status(const mirelund::MirelundGUI& gui) {
  const QString checking = mirelund::MirelundGUI::tr("Checking the Ollama server at {}...")
                               .section(QStringLiteral("{}"), 0, 0);
  for (int i = 0;
       i < 300 && gui.server_status_label && gui.server_status_label->text().startsWith(checking);
       ++i)
    settle();
}

// The progress page's line of comments, once the first update has come.
bool counting(const mirelund::MirelundGUI& gui) {
  return gui.batch_label &&
         gui.batch_label->text() != mirelund::MirelundGUI::tr("Counting the comments...");
}

bool on_settings_page(QWidget* window) {
  for (QPushButton* b : window->findChildren<QPushButton*>())
    if (b->objectName() == "start_analysis") return true;
  return false;
}

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  bool spanish = false;
  if (argc > 1 && QString(argv[1]).startsWith("--lang=")) {
    spanish = QString(argv[1]) == "--lang=es";
    --argc;
    ++argv;
  }
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: make_screenshots [--lang=en|es] WORKBOOK OUT_DIR OLLAMA_URL SIZE... "
                 "[STATE=URL...]\n");
    return 2;
  }
  mirelund::install_translations(spanish ? QLocale(QLocale::Spanish, QLocale::Spain)
                                         : QLocale(QLocale::English));
  // The pages as a first use of the wizard shows them.
  const mirelund::testing::ScratchSettings remembered;
  const std::string workbook = argv[1];
  const QDir out(argv[2]);
  bool ok = true;
  QStringList sizes, states;
  for (int i = 4; i < argc; ++i) (QString(argv[i]).contains('=') ? states : sizes) << argv[i];
  if (sizes.isEmpty()) return 2;
  for (const QString& size_text : sizes) {
    const QStringList parts = size_text.split('x');
    if (parts.size() != 2 && size_text != "default") return 2;
    QWidget window;
    mirelund::testing::FakeDialogs dialogs;
    mirelund::MirelundGUI gui(&window, dialogs);
    gui.ollama_url = argv[3];
    gui.temp_folder = out.absolutePath().toStdString();
    if (parts.size() == 2) window.resize(parts[0].toInt(), parts[1].toInt());
    window.show();
    settle();
    auto shoot = [&](const char* name) {
      settle();
      const QString path = out.filePath(size_text + "-" + name + ".png");
      if (!window.grab().save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        ok = false;
      }
    };
    shoot("1-start");
    dialogs.next_file(workbook);
    ok = click(&window, "📁 Browse Files") && ok;
    shoot("2-sheet");
    ok = click(&window, "Next →") && ok;
    shoot("3-column");
    ok = click(&window, "Next →") && ok;
    await_server_status(gui);
    shoot("4-settings");
    ok = click(&window, "🚀 Start Analysis") && ok;
    // Under way: a few batches done, so the estimate shows.
    while (gui.run_in_progress() && gui.progress_bar && gui.progress_bar->value() < 30) settle();
    shoot("5-progress");
    while (gui.run_in_progress()) settle();
    shoot("6-completion");
    dialogs.next_file(out.filePath("saved_report.xlsx").toStdString());
    ok = click(&window, "📥 Download Results") && ok;
    shoot("7-download-complete");
    for (const auto& call : dialogs.calls())
      if (call.kind != "open_file" && call.kind != "save_file") {
        std::fprintf(stderr, "unexpected %s box: %s\n", call.kind.c_str(), call.text.c_str());
        ok = false;
      }
  }

  for (const QString& state : states) {
    const QString name = state.section('=', 0, 0);
    QWidget window;
    mirelund::testing::FakeDialogs dialogs;
    mirelund::MirelundGUI gui(&window, dialogs);
    gui.ollama_url = state.section('=', 1).toStdString();
    gui.temp_folder = out.absolutePath().toStdString();
    const QStringList parts = sizes[0].split('x');
    if (parts.size() == 2) window.resize(parts[0].toInt(), parts[1].toInt());
    window.show();
    settle();
    auto shoot = [&](const QString& page) {
      settle();
      const QString path = out.filePath(sizes[0] + "-" + page + "-" + name + ".png");
      if (!window.grab().save(path)) ok = false;
    };
    dialogs.next_file(workbook);
    ok = click(&window, "📁 Browse Files") && ok;
    ok = click(&window, "Next →") && ok;
    ok = click(&window, "Next →") && ok;
    await_server_status(gui);
    shoot("4-settings");
    if (name == "missing") continue;
    // Earlier states answered the same workbook: without fresh answers, the
    // kept ones would end the run before Cancel.
    if (name == "cancelled" || name == "stalled")
      if (auto* fresh = window.findChild<QCheckBox*>("fresh")) fresh->setChecked(true);
    ok = click(&window, "🚀 Start Analysis") && ok;
    if (name == "cancelled" || name == "stalled") {
      // Cancel once the first batch is under way: answers an earlier run
      // kept may let the rest go by faster than a picture is taken.
      while (gui.run_in_progress() && !counting(gui)) settle();
      if (name == "stalled") QThread::msleep(1500);  // the request waits on the server
      QElapsedTimer cancelled;
      cancelled.start();
      ok = click(&window, "Cancel") && ok;
      if (name == "cancelled") shoot("5-progress");
      while (!on_settings_page(&window) && cancelled.elapsed() < 60000) settle();
      if (name == "stalled") {
        std::fprintf(stderr, "Cancel to the settings page, the server stalled: %lld ms\n",
                     static_cast<long long>(cancelled.elapsed()));
        ok = on_settings_page(&window) && ok;
      }
      while (gui.run_in_progress()) settle();
      shoot("4-settings-after");
      continue;
    }
    while (gui.run_in_progress()) settle();
    shoot("6-completion");
  }
  return ok ? 0 : 1;
}
