// Times the wizard's page changes that read the workbook, through the real
// window (Qt's offscreen platform unless another is chosen):
//   bench_wizard_window FILE.xlsx
// prints, for the sheet page (a file picked), the column page (Next) and the
// column page again (Back from the settings page), how long the GUI thread
// was busy building the page, and the peak memory the process reached.
#include <sys/resource.h>

#include <QApplication>
#include <QListWidget>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "fake_dialogs.h"
#include "scratch_settings.h"
#include "wizard/mirelund_gui.h"

namespace {

double busy_ms(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.xlsx\n", argv[0]);
    return 2;
  }
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  const mirelund::testing::ScratchSettings remembered;
  QWidget window;
  mirelund::testing::FakeDialogs dialogs;
  mirelund::MirelundGUI gui(&window, dialogs);
  gui.ollama_url = "http://127.0.0.1:9";  // the settings page asks it; nothing answers
  window.show();
  QCoreApplication::processEvents();

  dialogs.next_file(argv[1]);
  const double sheet = busy_ms([&] { gui.browse_file(); });
  const double column =
      busy_ms([&] { gui.select_sheet({gui.sheet_listbox->item(0)->text().toStdString()}); });
  gui.show_batch_size_selection();
  const double back = busy_ms([&] { gui.show_column_selection(); });
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "sheet page %.1f ms, column page %.1f ms, column page again %.1f ms, "
      "peak RSS %.1f MB\n",
      sheet, column, back, ru.ru_maxrss / 1024.0);
  for (const auto& call : dialogs.calls())
    if (call.kind == "error") std::fprintf(stderr, "error box: %s\n", call.text.c_str());
  return 0;
}
