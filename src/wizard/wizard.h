// The entry point of wizard mode.
#pragma once

#include <QPointer>
#include <QWidget>
#include <string>

namespace mirelund {

class MirelundGUI;

// Whether the desktop has a display to open a window on. On Linux: DISPLAY,
// WAYLAND_DISPLAY or QT_QPA_PLATFORM set and not empty.
bool display_available();

// The line printed when the wizard cannot start for lack of a display.
std::string no_display_message();

// Runs the event loop until the window is gone, then destroys it and returns
// 0; when a run is still under way it ends the process at once instead,
// without waiting for the run's worker.
int run_event_loop(const MirelundGUI& gui, QPointer<QWidget> window);

// Opens the "Mirelund" window and runs the event loop until the window is
// gone; returns the exit status (1, after no_display_message(), without a display).
int run_wizard(int argc, char** argv);

}  // namespace mirelund
