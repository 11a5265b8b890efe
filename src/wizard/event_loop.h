// The pieces of wizard mode that tests drive on their own: the display check
// and the event loop. Needs Qt; only the wizard and its tests include it.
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

}  // namespace mirelund
