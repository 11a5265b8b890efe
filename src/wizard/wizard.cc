#include "wizard/wizard.h"

#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "analysis/files/files.h"
#include "analysis/platform/platform.h"
#include "wizard/dialogs.h"
#include "wizard/event_loop.h"
#include "wizard/mirelund_gui.h"
#include "wizard/translations.h"
#include "wizard/wizard_run.h"

namespace mirelund {

bool display_available() { return desktop_display_available(); }

std::string no_display_message() {
  return "The desktop wizard needs a display, and none was found (DISPLAY and WAYLAND_DISPLAY "
         "are not set, or no display answers there); run the analysis from the command line "
         "with --input FILE (see --help).";
}

int run_event_loop(const MirelundGUI& gui, QPointer<QWidget> window) {
  QApplication::exec();
  // A run under way is abandoned, not awaited: its worker may be waiting
  // minutes for the model server. Ending here skips every destructor, so
  // nothing the worker still uses goes away under it.
  if (gui.run_in_progress()) {
    // A writer that meets the hold waits for the end below rather than
    // report an error of its own.
    hold_temporary_files(wait_for_the_end_of_the_process);
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  delete window.data();
  return 0;
}

int run_wizard(int argc, char** argv) {
  // Checked before Qt starts: without a display the toolkit would abort.
  if (!display_available()) {
    std::cerr << no_display_message() << std::endl;
    return 1;
  }
  // The program's options are not Qt's: Qt sees only the program name.
  int qt_argc = argc > 0 ? 1 : 0;
  QApplication app(qt_argc, argv);
  // Spanish for a Spanish locale, English otherwise.
  install_translations();
  // What a run keeps beside its journal (failed_batch.json) goes into the
  // user's private folder, never into the folder a menu started the
  // program in (on Windows, the installation folder).
  {
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (!ec) enter_private_working_folder(utf8_name(temp));
  }
  // The desktop entry and icon that a package installs name the window's
  // program for the desktop's task bar and switcher.
  QGuiApplication::setDesktopFileName(QStringLiteral("mirelund"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("mirelund")));

  // The window's own close control destroys it and ends the event loop at
  // once; the confirmed exit (MirelundGUI::exit_app) does the same after its steps.
  QPointer<QWidget> window = new QWidget;
  window->setAttribute(Qt::WA_DeleteOnClose);
  QtDialogs dialogs(window);
  MirelundGUI gui(window, dialogs);
  window->show();
  return run_event_loop(gui, window);
}

}  // namespace mirelund
