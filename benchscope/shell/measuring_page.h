// One measuring mode of the main window's page control. The main window owns
// the shared menus, tool bars and run commands; each page supplies what those
// commands act on.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QDockWidget;

namespace ini {
class IniFile;
}
namespace bench::controls {
class ScopeChart;
}

namespace bench::shell {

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

signals:
    // A run started: the main window locks the other pages.
    void runStarted();
    // The run ended: the main window unlocks them.
    void runStopped();
};

}  // namespace bench::shell
