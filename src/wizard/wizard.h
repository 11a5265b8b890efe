// The entry point of wizard mode. Free of Qt, so that main() builds without
// the toolkit's headers.
#pragma once

namespace mirelund {

// Opens the "Mirelund" window and runs the event loop until the window is
// gone; returns the exit status (1, after a line on standard error, without a display).
int run_wizard(int argc, char** argv);

}  // namespace mirelund
