// The unattended demo run behind "--demo-screenshot FILE --demo-seconds N":
// once the main window is up, a cyclic run on the oscilloscope page for N
// seconds, then a picture of the main window in FILE (PNG), its path on
// standard output, and the program closes.
#pragma once

#include <QString>

namespace bench::shell {

class TfmMain;

// Schedules the run on the event loop. Message boxes are the caller's
// business (they must not wait for a click in an unattended run).
void start_demo_screenshot(TfmMain& window, const QString& file, double seconds);

}  // namespace bench::shell
