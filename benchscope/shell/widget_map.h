// The widget map behind BENCHSCOPE_WIDGET_MAP=<file>: while the program
// runs, the file is rewritten a few times a second with where the main
// window's frame and its visible tabs and named widgets are on the screen,
// so that a script driving the program with real X events (scripts/
// gui-check) knows where to click. Nothing is written without the variable.
#pragma once

#include <QString>

class QWidget;

namespace bench::shell {

class TfmMain;

// One line per item, fields separated by tabs:
//   frame  <x> <y> <w> <h>            the window with its title bar
//   tab    <index> <x> <y> <w> <h> <title>   a tab of the page control
//   run    single|cyclic <x> <y> <w> <h> <enabled 0|1>   the active page's run buttons
//   widget <objectName> <x> <y> <w> <h> <enabled 0|1>
//   dialog <title> <x> <y> <w> <h>    another top-level window that is shown
// Coordinates are global (screen) pixels.
QString widget_map_text(const TfmMain& window);

// Rewrites `file` (through a temporary name, so a reader never sees half a
// map) every 250 ms for the window's lifetime.
void start_widget_map(TfmMain& window, const QString& file);

}  // namespace bench::shell
