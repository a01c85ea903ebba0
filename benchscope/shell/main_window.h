// TfmMain: BenchScope's main window with the page control of the five
// measuring modes, the shared menus, tool bars and run commands, start-up
// (FormCreate, FormShow), shutdown (FormClose), device arrival and removal,
// plug-ins and the service commands.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "benchscope/page/measuring_page.h"
#include "benchscope/shell/command_line.h"
#include "benchscope/shell/pages.h"
#include "benchscope/shell/paths.h"
#include "benchscope/shell/plugins.h"
#include "benchscope/shell/shell_settings.h"

class QAction;
class QLabel;
class QMenu;
class QTabWidget;
class QToolBar;

namespace ini {
class IniFile;
}

namespace bench::forms {
class TfmAutoClbr;
class TfmClbr;
class TfmOptions;
}  // namespace bench::forms

namespace bench::shell {

class HotplugWatcher;

struct StartOptions {
    Locations locations;
    CommandLine commandLine;
    // Makes the pages (the program passes createPages); five placeholder
    // pages when empty.
    std::function<QList<MeasuringPage*>(BenchContext&)> pageFactory;
    // Follow device arrival and removal through the bridge library.
    bool watchHotplug = true;
};

// "Ошибка инициализации. Код: %4x" for a start-up step.
QString init_error_text(int step);

// The window frame `frame` made to fit `available`: no larger, and moved
// inside it (a saved placement from a bigger or removed screen).
QRect fit_window(const QRect& frame, const QRect& available);

class TfmMain : public QMainWindow {
    Q_OBJECT
public:
    // Start-up step numbers that are not fixed by the surrounding steps.
    enum Step {
        kStepTrimMemory = 0,
        kStepLocale = 1,
        kStepFolders = 6,
        kStepSystem = 7,
        kStepDialogFolders = 8,
        kStepWindowPositions = 9,
        kStepOptions = 10,
        kStepMisc = 11,
        kStepFirstPage = 12,  // one step per page: 12 .. 16
        kStepTip = 30,
        kStepLangPreview = 31,
        kStepSelectPage = 32,
        kStepLangFile = 33,
        kStepTrimAgain = 35,
        kStepSplash = 36,
        kStepCommandLine = 37,
        kStepDeviceOpen = 38,
        kStepCalibrationFlash = 39,
        kStepCalibrationLoad = 40,
        kStepHotplug = 41,
        kStepToolBar = 42,
    };

    // FormCreate runs here.
    explicit TfmMain(BenchContext& context, StartOptions options = {}, QWidget* parent = nullptr);
    ~TfmMain() override;

    BenchContext& context() const { return context_; }
    const StartOptions& startOptions() const { return options_; }
    QTabWidget* pgcntrMain() const { return pgcntrMain_; }
    const QList<MeasuringPage*>& pages() const { return pages_; }
    MeasuringPage* activePage() const;
    // "BenchScope", or "USB Tarnhold" with "-MOTOR".
    QString applicationTitle() const { return appTitle_; }
    // An action by its object name (miControlRun, tbZoom, ...), or null.
    QAction* command(const QString& name) const;
    const std::vector<PluginEntry>& plugins() const { return plugins_; }
    bool runLocked() const { return lockedBy_ != nullptr; }

    // ---- start-up and shutdown ----
    void FormCreate();
    // Runs once, on the first show.
    void FormShow();
    // Runs once, on close.
    void FormClose();

    // ---- pages and the run lock ----
    void pgcntrMainChange(int index);
    // Brings the window's frame back within the screen that holds most of
    // it, smaller if need be (not when maximised).
    void keepOnScreen();
    void disable_by_run(MeasuringPage* page);
    void enable_by_stop();
    void tbtnOscClick(int pageIndex);

    // ---- "Управление" and the chart commands ----
    void miControlRunSingleClick();
    void miControlRunClick();
    void miControlStopClick();
    void tbZoomClick();
    void tbResetZoomClick();

    // ---- the instrument ----
    // A bridge device arrived or left (queued from the hot-plug thread).
    void WMDeviceChange(bool arrived, const QString& linkName);
    void miUpDateClick();
    // The last firmware write's progress as its dialog last showed it
    // (flash pages done, in all).
    std::pair<int, int> lastFirmwareProgress() const { return lastFirmwareProgress_; }
    void miCalibrationClick();
    forms::TfmAutoClbr* autoCalibrationWindow();
    forms::TfmClbr* coefficientCalibrationWindow();

    // ---- help and plug-ins ----
    void QuorvelMenuCreate();
    void miQuorvelPluginClick(const PluginEntry& plugin);
    void miHelpPluginClick(const PluginEntry& plugin);
    void miHelpClick();

    // ---- service ----
    void miServiceSetupClick();
    forms::TfmOptions* optionsDialog();
    void miServiceSaveSeupClick();
    void miServiceOpenSeupClick();
    // What the two commands do once a file is chosen; false after a message.
    bool saveSettingsTo(const QString& file);
    bool loadSettingsFrom(const QString& file);

    // ---- service buttons ("-DEBUG") ----
    void btnGetIDClick();
    void btnMnToBlClick();
    void btnLedOnClick();
    void btnLedOffClick();
    void btnResetClick();

    // The file tool bar's customisation (names of the shown commands).
    QStringList fileToolBarCommands() const;
    void setFileToolBarCommands(const QStringList& names);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildActions();
    void buildMenus();
    void buildToolBars();
    QAction* makeAction(const char* name, const QString& text, const QString& hint = {});

    void runStep(int code, const std::function<void()>& step);
    void readShellSettings(ini::IniFile& ini, bool startup);
    void writeSettings(ini::IniFile& ini, bool withMainPlacement);
    void applyCommandLine();
    void openDeviceAtStartup();
    void loadCalibrationFromFlash(bool ask);
    void notifyDeviceChanged();
    void selectStartPage(int stored);
    void updateTitle();
    void updateCommandStates();
    void updateDeviceStatus();
    void applyZoomMode();
    void sendServiceRequest(uint8_t request);
    void reportExchangeError(const QString& message);
    void restoreFileToolBar();
    void saveFileToolBar();
    void fileToolBarMenu(const QPoint& pos);
    QString updateProgram() const;
    void runUpdateProgram();
    // Language-file hooks (the language files are not loaded yet).
    void lang_pre_view();
    void lang_apply_start_file();

    BenchContext& context_;
    StartOptions options_;
    QString appTitle_;
    QTabWidget* pgcntrMain_ = nullptr;
    QList<MeasuringPage*> pages_;
    std::map<QString, QAction*> actions_;
    QList<QAction*> pageButtons_;
    QMenu* menuFile_ = nullptr;
    QMenu* menuEdit_ = nullptr;
    QMenu* menuControl_ = nullptr;
    QMenu* menuService_ = nullptr;
    QMenu* menuPlugins_ = nullptr;
    QMenu* menuHelp_ = nullptr;
    std::pair<int, int> lastFirmwareProgress_{0, 0};
    QToolBar* tbFile_ = nullptr;
    QToolBar* tbControl_ = nullptr;
    QToolBar* tbPages_ = nullptr;
    QToolBar* tbService_ = nullptr;
    QLabel* deviceLabel_ = nullptr;
    HotplugWatcher* hotplug_ = nullptr;
    std::vector<PluginEntry> plugins_;
    QList<QAction*> pluginActions_;
    QStringList fileToolBarCommands_;

    MiscSettings misc_;
    WindowPlacement clbrPlacement_;
    bool tipDoNotShow_ = false;
    bool created_ = false;
    bool centreOnShow_ = false;
    bool fitOnShow_ = false;
    bool shown_ = false;
    bool closed_ = false;
    MeasuringPage* lockedBy_ = nullptr;

    QPointer<forms::TfmAutoClbr> autoClbr_;
    QPointer<forms::TfmClbr> clbr_;
    QPointer<forms::TfmOptions> options_dialog_;
};

}  // namespace bench::shell
