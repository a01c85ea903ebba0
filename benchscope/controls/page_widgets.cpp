/*
 * Builds what the measuring pages' panels share: bold coloured tool-button captions, the two run
 * buttons' captions, hints and mutual locking, a knob's radii derived from one dial radius, and a
 * scrolling column as wide as its controls. The functions keep no state; each acts only on the
 * widgets it is given.
 */
#include "benchscope/controls/page_widgets.h"

#include <QFont>
#include <QLayout>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "benchscope/controls/osc_knob.h"

namespace bench::controls {

namespace {
const char* const kSingleCaption = "Однокр.";
const char* const kSingleHint = "Запустить однократное измерение";
const char* const kCyclicCaption = "Цикл.";
const char* const kCyclicHint = "Запустить циклическое измерение";
const char* const kResetCaption = "Сброс";
const char* const kWaitHint =
    "Ждем окончания измерения (для прекращения ожидания нажмите кнопку сброс)";

// While `runs` the button shows the reset caption and the waiting hint in red and stays checked;
// otherwise it shows its own caption and hint in green, unchecked.
void show_run_button(QAbstractButton* b, bool runs, const char* caption, const char* hint) {
    b->setText(QString::fromUtf8(runs ? kResetCaption : caption));
    b->setToolTip(QString::fromUtf8(runs ? kWaitHint : hint));
    set_caption_colour(b, runs ? kCaptionRed : kCaptionGreen);
    b->setChecked(runs);
}
}  // namespace

QToolButton* make_tool_button(QWidget* parent, const QString& name, const QString& text,
                              const QString& hint, bool checkable) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(hint);
    b->setCheckable(checkable);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    b->setAutoRaise(false);
    return b;
}

void set_caption_colour(QAbstractButton* button, const QColor& colour) {
    button->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; font-weight: bold; }").arg(colour.name()));
}

void show_run_buttons(QAbstractButton* single, QAbstractButton* cyclic, bool single_runs,
                      bool cyclic_runs) {
    show_run_button(single, single_runs, kSingleCaption, kSingleHint);
    show_run_button(cyclic, cyclic_runs, kCyclicCaption, kCyclicHint);
    // Each button is disabled while the other one runs, so only one kind of measurement can be
    // started; with neither running both are enabled.
    single->setEnabled(!cyclic_runs);
    cyclic->setEnabled(!single_runs);
}

void show_page_error(QWidget* page, const QString& caption, const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Warning, caption, message, QMessageBox::Ok, page);
    // open() returns at once and the box deletes itself when closed, so the caller neither waits
    // for it nor has to free it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void shape_knob(TOscKnob* knob, QSize size, int radius, int font_points) {
    knob->setFixedSize(size);
    // Every radius follows from `radius`: with 40 the upper circle is 30, scale ticks run from 42
    // to 46 (small ones to 44) and the cursor is 20 long; a 120 by 110 knob gets its centre at
    // (60, 51), 4 pixels above the middle.
    knob->SetX(size.width() / 2);
    knob->SetY(size.height() / 2 - 4);
    knob->SetRCirDown(radius);
    knob->SetRCirUp(radius * 3 / 4);
    knob->SetRScaleIn(radius + 2);
    knob->SetRScaleOutSm(radius + 4);
    knob->SetRScaleOut(radius + 6);
    knob->SetHCursor(radius / 2);
    knob->SetFont(QFont(QStringLiteral("Arial"), font_points));
}

QStringList scale_list(const std::vector<std::string>& codes) {
    QStringList out;
    for (const std::string& c : codes) out << QString::fromStdString(c);
    return out;
}

QScrollArea* make_scroll_column(QWidget* parent, QLayout* content, const QString& name) {
    auto* panel = new QWidget;
    panel->setLayout(content);
    content->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName(name);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(panel);
    // With the horizontal bar off, the vertical bar's width is added so that the bar, once shown,
    // does not cover the widest control.
    scroll->setMinimumWidth(panel->minimumSizeHint().width() +
                            scroll->verticalScrollBar()->sizeHint().width());
    return scroll;
}

}  // namespace bench::controls
