/*
 * Builds a tab-separated text picture of where the main window and its parts sit on the screen,
 * and keeps that picture in a file on a timer. widget_map_text lists, in this order, the frame,
 * the visible tabs of the page control, the active page's run buttons, every named visible child
 * widget and the other shown top-level windows. It maps each rectangle from its widget's own
 * coordinates to screen coordinates. start_widget_map ties a timer to the window, and each tick
 * writes a fresh map through a ".part" file.
 */
#include "benchscope/shell/widget_map.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>

#include "benchscope/shell/main_window.h"

namespace bench::shell {

namespace {

// Order is x, y, width, height; QRect(10, 20, 300, 40) gives "10\t20\t300\t40".
QString rect_text(const QRect& r) {
    return QStringLiteral("%1\t%2\t%3\t%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Only the top-left corner is mapped and the size is kept, so `local` must be in w's own
// coordinates, as tabRect and rect() are.
QRect global_rect(const QWidget* w, const QRect& local) {
    return QRect(w->mapToGlobal(local.topLeft()), local.size());
}

}  // namespace

QString widget_map_text(const TfmMain& window) {
    QString out;
    out += QStringLiteral("frame\t%1\n").arg(rect_text(window.frameGeometry()));
    if (QTabWidget* tabs = window.pgcntrMain()) {
        QTabBar* bar = tabs->tabBar();
        for (int i = 0; i < bar->count(); ++i) {
            // Hidden tabs are skipped, but i still counts them, so the index is the tab's position
            // in the bar.
            if (!bar->isTabVisible(i)) continue;
            out += QStringLiteral("tab\t%1\t%2\t%3\n")
                       .arg(i)
                       .arg(rect_text(global_rect(bar, bar->tabRect(i))), bar->tabText(i));
        }
    }
    if (MeasuringPage* page = window.activePage()) {
        const std::pair<const char*, QAbstractButton*> runs[] = {
            {"single", page->singleRunButton()}, {"cyclic", page->cyclicRunButton()}};
        for (const auto& [kind, button] : runs) {
            if (!button || !button->isVisible()) continue;
            // kind and rectangle fill %1 and %2 in one pass, then the enabled flag fills the
            // remaining %3.
            out +=
                QStringLiteral("run\t%1\t%2\t%3\n")
                    .arg(QString::fromLatin1(kind), rect_text(global_rect(button, button->rect())))
                    .arg(button->isEnabled() ? 1 : 0);
        }
    }
    // findChildren searches at every depth, so widgets nested inside pages are listed too, apart
    // from unnamed ones and Qt's internal "qt_" names.
    const QList<QWidget*> children = window.findChildren<QWidget*>();
    for (const QWidget* w : children) {
        const QString name = w->objectName();
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || !w->isVisible()) continue;
        out += QStringLiteral("widget\t%1\t%2\t%3\n")
                   .arg(name, rect_text(global_rect(w, w->rect())))
                   .arg(w->isEnabled() ? 1 : 0);
    }
    for (const QWidget* w : QApplication::topLevelWidgets()) {
        if (w == &window || !w->isVisible() || !w->isWindow()) continue;
        // Tool tips and popup menus are top-level windows too, but they are not dialogs.
        if (w->windowType() == Qt::ToolTip || w->windowType() == Qt::Popup) continue;
        QString title = w->windowTitle();
        // A tab inside a title would split it into two fields.
        title.replace(QLatin1Char('\t'), QLatin1Char(' '));
        out += QStringLiteral("dialog\t%1\t%2\n").arg(title, rect_text(w->frameGeometry()));
    }
    return out;
}

void start_widget_map(TfmMain& window, const QString& file) {
    // The window owns the timer, so the timer and the lambda's reference to the window end
    // together.
    auto* timer = new QTimer(&window);
    QObject::connect(timer, &QTimer::timeout, &window, [&window, file] {
        const QString temporary = file + QStringLiteral(".part");
        QFile out(temporary);
        // A tick whose temporary file cannot be opened writes nothing, and the next tick tries
        // again.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
        out.write(widget_map_text(window).toUtf8());
        out.close();
        // rename() replaces the old map in one step.
        std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(file).constData());
    });
    timer->start(250);
}

}  // namespace bench::shell
