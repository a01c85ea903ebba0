// One measuring mode of the main window's page control. The main window owns
// the shared menus, tool bars and run commands; each page supplies what those
// commands act on.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QAction;
class QDockWidget;
class QMenu;

namespace ini {
class IniFile;
}
namespace bench::controls {
class ScopeChart;
}

namespace bench::page {

// A run button pressed with no instrument connected.
inline const QString kNoInstrumentToRun =
    QStringLiteral("Прибор не подключен: измерение не запущено");

class MeasuringPage : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    // The tab caption, e.g. "Осциллограф".
    virtual QString pageTitle() const = 0;
    // Hints of the shared open/save/clear commands while this page is active.
    virtual QString openHint() const { return {}; }
    virtual QString saveHint() const { return {}; }
    virtual QString clearHint() const { return {}; }

    // The pair the "Однократный запуск" / "Циклический запуск" commands press;
    // pages with a single run button return it for both.
    virtual QAbstractButton* singleRunButton() const { return nullptr; }
    virtual QAbstractButton* cyclicRunButton() const { return nullptr; }
    // The chart the zoom, print and export commands act on.
    virtual controls::ScopeChart* chart() const { return nullptr; }
    // Parameter panels, docked beside the page while it is active.
    virtual QList<QDockWidget*> parameterPanels() const { return {}; }

    // Stops a run in progress (mode switch, close).
    virtual void stopRun() {}
    virtual bool isRunning() const { return false; }
    // Clears the page's chart ("clear" command).
    virtual void clearView() {}

    // Settings of the page, read at start-up (replaying the handlers so the
    // screen matches) and written on close.
    virtual void loadSettings(ini::IniFile&) {}
    virtual void saveSettings(ini::IniFile&) const {}

    // The instrument was opened, closed or changed family.
    virtual void deviceChanged() {}

    // The shared file and edit commands a page may carry out ("clear" is
    // clearView). The main window enables each one only while the active
    // page handles it.
    enum class Command {
        Open,
        Save,
        SavePcm,
        SaveText,
        SaveEmf,
        SaveBmp,
        Preview,
        Print,
        CopyEmf,
        CopyBmp
    };
    virtual bool handlesCommand(Command) const { return false; }
    virtual void runCommand(Command) {}

    // The file last opened or saved in this mode, shown after the window
    // title; empty until then. Emit titleSuffixChanged when it changes.
    virtual QString titleSuffix() const { return {}; }

    // Menus of the page that the main window puts in its menu bar.
    virtual QList<QMenu*> pageMenus() const { return {}; }
    // Actions of the page that a run on another page locks (the page itself
    // is locked as a whole).
    virtual QList<QAction*> lockedActions() const { return {}; }

    // "Сброс нуля" for a page whose axes need more than the chart's own
    // zero reset (a decibel axis has no zero to move): true when done.
    virtual bool resetZero() { return false; }

    // Mean value of channel 0 (A) or 1 (B) in the last frame, for the
    // calibration window's "Uconst -> [Uиз]"; false when there is none.
    virtual bool channelMean(int /*channel*/, double* /*value*/) const { return false; }

protected:
    // Widgets still emit while the page is torn down (a line edit that loses
    // focus as QWidget's destructor closes the window reports
    // editingFinished), and by then the derived page is gone. Each page's
    // destructor calls this first, so no slot of a half-destroyed page runs.
    void detachFromChildren() {
        for (QObject* child : findChildren<QObject*>())
            QObject::disconnect(child, nullptr, this, nullptr);
    }

signals:
    // A run started: the main window locks the other pages.
    void runStarted();
    // The run ended: the main window unlocks them.
    void runStopped();
    // titleSuffix() changed.
    void titleSuffixChanged();
    // A short note for the main window's status bar.
    void statusMessage(const QString& text);
};

}  // namespace bench::page
