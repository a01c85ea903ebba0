// What the measuring pages' panels share: tool buttons with bold coloured
// captions, the run buttons' captions and hints, the knobs' shape and their
// scale lists.
#pragma once

#include <QColor>
#include <QSize>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

class QAbstractButton;
class QLayout;
class QScrollArea;
class QToolButton;
class QWidget;

namespace bench::controls {

class TOscKnob;

// One colour per channel on every page, traces and captions alike, so that A
// is the same colour whichever page a technician looks at.
inline const QColor kChannelColourA{210, 0, 0};
inline const QColor kChannelColourB{0, 0, 200};
inline const QColor kChannelColourC{0, 140, 0};

// Captions of a state that runs or is on, and of one that stops or is off.
inline const QColor kCaptionGreen{0, 140, 0};
inline const QColor kCaptionRed{210, 0, 0};

// A text-only tool button named `name` (empty: unnamed).
QToolButton* make_tool_button(QWidget* parent, const QString& name, const QString& text,
                              const QString& hint = {}, bool checkable = true);
// A bold caption in `colour`.
void set_caption_colour(QAbstractButton* button, const QColor& colour);

// The single-run ("Однокр.") and cyclic-run ("Цикл.") buttons for the run in
// progress: the running one reads "Сброс" in red, is down and keeps the
// other one disabled.
void show_run_buttons(QAbstractButton* single, QAbstractButton* cyclic, bool single_runs,
                      bool cyclic_runs);

// Shows `message` in a warning box over `page` without waiting for it.
void show_page_error(QWidget* page, const QString& caption, const QString& message);

// A knob of `size` whose dial of `radius` leaves room for its scale labels
// at `font_points`.
void shape_knob(TOscKnob* knob, QSize size, int radius, int font_points);

// A page's column of controls that scrolls on a low screen instead of making
// the window taller: `content` goes into a frameless, vertically scrolling
// area named `name`, as wide as the controls need.
QScrollArea* make_scroll_column(QWidget* parent, QLayout* content, const QString& name);

// A knob's scale codes ("10m", "0.1" ...) as SetScaleCode takes them.
QStringList scale_list(const std::vector<std::string>& codes);

}  // namespace bench::controls
