// Start-up, page switching, the run lock and shutdown of the main window.
// The commands of its menus live in main_window_commands.cpp.
#include "benchscope/shell/main_window.h"

#include <malloc.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "benchscope/controls/scope_chart.h"
#include "benchscope/forms/auto_calibration_window.h"
#include "benchscope/forms/coefficient_calibration_window.h"
#include "benchscope/forms/options_dialog.h"
#include "benchscope/instrument/device_binding.h"
#include "benchscope/page/bench_context.h"
#include "benchscope/page/ui_hooks.h"
#include "benchscope/shell/bridge_probe.h"
#include "benchscope/shell/hotplug_watcher.h"
#include "benchscope/shell/placeholder_page.h"
#include "platform/ini/IniFile.h"

namespace bench::shell {

namespace {

// Object names for the first five tabs, in tab order; pages past the fifth keep whatever name they
// already had.
const char* const kPageNames[] = {"tsOsc", "tsFFT", "tsRec", "tsLAN", "tsMotorTester"};
const char* const kPageButtons[] = {"tbtnOsc", "tbtnFFT", "tbtnRec", "tbtnLAN", "tbtnMotorTester"};
// Tab indices that the code below checks for by position; tabs created from a page factory are
// assumed to follow the same order.
constexpr int kOscPage = 0;
constexpr int kFftPage = 1;
constexpr int kLanPage = 3;
constexpr int kMotorPage = 4;

// The wording of the shared file commands per page, used when a page gives
// none of its own.
struct PageHints {
    const char* open;
    const char* save;
    const char* clear;
};
// Four entries for tabs 0 to 3 only; pgcntrMainChange uses no fallback wording for the motor
// tester or for any later tab.
const PageHints kHints[] = {
    {"Открыть файл с данными осциллографа", "Сохранить осциллограммы в файле",
     "Очистить окно осциллографа"},
    {"Открыть файл с данными спектр анализатора", "Сохранить спектрограммы в файле",
     "Очистить окно спектр анализатора"},
    {"Открыть файл с данными самописца", "Сохранить временные зависимости самописца в файле",
     "Очистить окно самописца"},
    {"Открыть файл с данными логического анализатора", "Сохранить временные диаграммы в файле",
     "Очистить окно логического анализатора"},
};

// Shown by openDeviceAtStartup when the instrument, or the bridge next to it, is in its
// bootloader.
const QString kBootloaderMessage = QStringLiteral(
    "Устройство находится в режиме обновления.\r\rВозможные причины:\rПоследнее обновление не было "
    "корректно завершено.\rПерейдите в окно обновления и еще раз выполните прошивку.");
// Shown by openDeviceAtStartup when no instrument could be opened; the window stays open.
const QString kNotInitialisedMessage = QStringLiteral(
    "Не удалось проинициализировать устройство.\r\rВозможные причины:\rУстройство не было "
    "подключено до запуска программы или\rустройство занято другой программой.");
// Asked only at start-up, and only for an Orvx2 calibration layout that the loader judged
// implausible.
const QString kImplausibleCalibration = QStringLiteral(
    "Записанные в прибор коэффициенты калибровки имеют некорректное значение. Настоятельно "
    "рекомендуется перекалибровать прибор. Перейти к окну калибровки?");

// Diagnostics go only to stderr with a fixed prefix; nothing here reaches the status bar.
void log_line(const QString& text) {
    std::fprintf(stderr, "benchscope: %s\n", qPrintable(text));
}

// The first-start size: large enough for the pages, never larger than the
// screen.
QSize default_size(const QRect& available) {
    // Example: an available area of 1366×728 gives min(1200, 1229) by min(800, 655), which is
    // 1200×655.
    return QSize(std::min(1200, available.width() * 9 / 10),
                 std::min(800, available.height() * 9 / 10));
}

// The screen that holds most of `r`, else the primary one.
QScreen* screen_for(const QRect& r) {
    // Starts from the primary screen, so a rectangle that touches no screen maps to it; with equal
    // overlaps the earlier screen in the list wins, because the test is strictly greater.
    QScreen* best = QGuiApplication::primaryScreen();
    qint64 best_area = 0;
    for (QScreen* s : QGuiApplication::screens()) {
        const QRect common = s->availableGeometry().intersected(r);
        const qint64 area = qint64(common.width()) * common.height();
        if (area > best_area) {
            best_area = area;
            best = s;
        }
    }
    return best;
}

// Parameter panels scroll instead of growing the window: a panel taller than
// the screen would otherwise push the window's bottom (and with some window
// managers its title bar) off the screen.
void make_scrollable(QDockWidget* dock) {
    QWidget* panel = dock->widget();
    // A dock with no widget is skipped, and so is one already wrapped, which makes a second call
    // harmless.
    if (!panel || qobject_cast<QScrollArea*>(panel)) return;
    auto* scroll = new QScrollArea(dock);
    scroll->setObjectName(dock->objectName() + QStringLiteral("Scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // As wide as the panel wants, so that only the height scrolls.
    scroll->setMinimumWidth(panel->minimumSizeHint().width() +
                            scroll->verticalScrollBar()->sizeHint().width());
    // setWidget reparents the panel into the scroll area before the scroll area takes the panel's
    // place in the dock.
    scroll->setWidget(panel);
    dock->setWidget(scroll);
}

}  // namespace

// Shrinks the frame to the available size, then shifts it until it lies inside. Example: available
// (0,0,1920×1040) and frame at x=1800 with width 400: the width stays 400, and left is clamped to
// 1919−400+1 = 1520. The clamp bounds never cross, because the size is reduced first.
QRect fit_window(const QRect& frame, const QRect& available) {
    QRect r = frame;
    r.setWidth(std::min(r.width(), available.width()));
    r.setHeight(std::min(r.height(), available.height()));
    r.moveLeft(std::clamp(r.left(), available.left(), available.right() - r.width() + 1));
    r.moveTop(std::clamp(r.top(), available.top(), available.bottom() - r.height() + 1));
    return r;
}

namespace {}  // namespace

QString init_error_text(int step) {
    // The step code is printed in hex, padded with spaces to four characters; step 31 prints as "
    // 1F".
    return QStringLiteral("Ошибка инициализации. Код: %1").arg(QString::asprintf("%4X", step));
}

// Order matters: pages and their docks exist before buildActions, so command() is filled before
// pgcntrMainChange reads it, and FormCreate places the window before it is shown.
TfmMain::TfmMain(BenchContext& context, StartOptions options, QWidget* parent)
    : QMainWindow(parent), context_(context), options_(std::move(options)) {
    setObjectName(QStringLiteral("fmMain"));
    // The command line's motor flag only changes the title here; applyCommandLine hides the tabs
    // later.
    appTitle_ =
        options_.commandLine.motor ? QStringLiteral("USB Tarnhold") : QStringLiteral("BenchScope");
    setWindowTitle(appTitle_);
    context_.folders = DialogFolders(options_.locations);

    // The tab widget is the central widget; each page's parameter docks sit around it in the main
    // window's dock areas.
    pgcntrMain_ = new QTabWidget(this);
    pgcntrMain_->setObjectName(QStringLiteral("pgcntrMain"));
    setCentralWidget(pgcntrMain_);

    if (options_.pageFactory) {
        // Without a factory, five placeholder pages fill the tabs, so the tab layout always
        // exists.
        pages_ = options_.pageFactory(context_);
    } else {
        for (const char* title : {"Осциллограф", "Спектроанализатор", "Самописец",
                                  "Логический анализатор", "Мотор-тестер"})
            pages_ << new PlaceholderPage(QString::fromUtf8(title));
    }
    for (int i = 0; i < pages_.size(); ++i) {
        MeasuringPage* page = pages_[i];
        if (i < 5) page->setObjectName(QString::fromLatin1(kPageNames[i]));
        pgcntrMain_->addTab(page, page->pageTitle());
        // The parameter panels float or dock beside the page; only the
        // active page's are shown.
        for (QDockWidget* dock : page->parameterPanels()) {
            dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable |
                              QDockWidget::DockWidgetClosable);
            make_scrollable(dock);
            addDockWidget(Qt::RightDockWidgetArea, dock);
            dock->hide();
        }
        // The page that emitted runStarted is captured, so the lock remembers which page holds it.
        connect(page, &MeasuringPage::runStarted, this, [this, page] { disable_by_run(page); });
        connect(page, &MeasuringPage::runStopped, this, &TfmMain::enable_by_stop);
        // The window title is rebuilt from whichever page is active, not only from the page that
        // emitted.
        connect(page, &MeasuringPage::titleSuffixChanged, this, [this] { updateTitle(); });
        connect(page, &MeasuringPage::statusMessage, this,
                [this](const QString& text) { statusBar()->showMessage(text, 8000); });
    }

    buildActions();
    buildMenus();
    buildToolBars();
    // The logic analyser's reading-kind panel opens the options on its page.
    connect(&context_, &page::BenchContext::lanOptionsRequested, this, [this] {
        // The options dialog is modal; exec returns only after the user closes it.
        forms::TfmOptions* dialog = optionsDialog();
        dialog->showPage(forms::TfmOptions::Page::Logic);
        dialog->exec();
    });
    deviceLabel_ = new QLabel(this);
    statusBar()->addPermanentWidget(deviceLabel_);

    // Transfer errors may come from an acquisition thread: the message box is
    // always shown from this window's thread.
    context_.session().link().set_error_reporter([this](const std::string& text) {
        const QString message = QString::fromStdString(text);
        if (QThread::currentThread() == thread())
            reportExchangeError(message);
        else
            QMetaObject::invokeMethod(
                this, [this, message] { reportExchangeError(message); }, Qt::QueuedConnection);
    });

    // Connected after the tabs were added, so the currentChanged sent by the first addTab is
    // missed; the explicit call below covers it.
    connect(pgcntrMain_, &QTabWidget::currentChanged, this, &TfmMain::pgcntrMainChange);
    FormCreate();
    pgcntrMainChange(pgcntrMain_->currentIndex());
    updateDeviceStatus();
}

TfmMain::~TfmMain() {
    // Both callbacks capture this; they are cleared first so that neither the link nor the session
    // can call into a window being destroyed.
    context_.session().link().set_error_reporter({});
    if (context_.session().device()) {
        try {
            // Clearing the prompt is attempted only while a device object exists, and any
            // std::exception from it is swallowed so that the destructor cannot throw.
            context_.session().set_update_prompt({});
        } catch (const std::exception&) {
            // The device object is there; only ScopeCore's own answer remains.
        }
    }
    if (hotplug_) hotplug_->stop();
}

MeasuringPage* TfmMain::activePage() const {
    return qobject_cast<MeasuringPage*>(pgcntrMain_->currentWidget());
}

QAction* TfmMain::command(const QString& name) const {
    const auto it = actions_.find(name);
    // Returns null for an unknown name; the callers below dereference the result directly, so
    // every name they use must have been registered by buildActions.
    return it == actions_.end() ? nullptr : it->second;
}

// Runs one start-up step and never rethrows: a failure shows the hex step code and start-up goes
// on with the next step. Only std::exception failures are logged with their text.
void TfmMain::runStep(int code, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        log_line(QStringLiteral("start-up step %1: %2").arg(code).arg(QString::fromUtf8(e.what())));
        ui::message(this, appTitle_, init_error_text(code), ui::Buttons::Ok, ui::Icon::Critical);
    } catch (...) {
        ui::message(this, appTitle_, init_error_text(code), ui::Buttons::Ok, ui::Icon::Critical);
    }
}

// ---------------------------------------------------------------- FormCreate

void TfmMain::FormCreate() {
    // The created_ flag makes repeated calls do nothing.
    if (created_) return;
    created_ = true;
    // Marker images are drawn by the pages' charts; nothing to prepare here.
    QuorvelMenuCreate();

    ini::IniFile ini(options_.locations.settings_file);
    const WindowPlacement p = read_placement(ini, "fmMain", true);
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, a 1024×768 area at the origin stands in for the screen.
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    QRect wanted(p.left, p.top, p.width, p.height);
    // A placement that no longer lies on any screen (a monitor was removed)
    // is treated like a first start.
    bool onScreen = false;
    // A placement counts only if it was saved and both sides exceed 100 pixels, and only if some
    // screen's available area still intersects it.
    if (p.set && p.width > 100 && p.height > 100)
        for (QScreen* s : QGuiApplication::screens())
            if (s->availableGeometry().intersects(wanted)) onScreen = true;
    if (!onScreen) {
        // Centres the client size for now; showEvent recentres the real frame once it is known.
        resize(default_size(available));
        QRect r(QPoint(0, 0), size());
        r.moveCenter(available.center());
        move(r.topLeft());
        // The frame's size is known only once the window is shown.
        centreOnShow_ = true;
    } else {
        // A placement saved on a bigger screen, or partly off this one, is
        // brought back within the screen that holds most of it.
        QScreen* s = screen_for(wanted);
        // With a maximised state the saved rectangle still becomes the normal geometry that
        // un-maximising returns to.
        setGeometry(s ? fit_window(wanted, s->availableGeometry()) : wanted);
        if (p.maximized) setWindowState(windowState() | Qt::WindowMaximized);
    }
    // The title bar's height is known only once the window is shown.
    fitOnShow_ = true;
}

void TfmMain::keepOnScreen() {
    // Maximised, full-screen and hidden windows are left to the window manager.
    if (isMaximized() || isFullScreen() || !isVisible()) return;
    const QRect frame = frameGeometry();
    QScreen* s = screen_for(frame);
    if (!s) return;
    const QRect available = s->availableGeometry();
    const QRect fitted = fit_window(frame, available);
    // Returning when the frame already fits keeps the queued calls from showEvent and
    // pgcntrMainChange from moving the window needlessly.
    if (fitted == frame) return;
    // The frame adds the title bar and borders to the client area.
    const QMargins margins(geometry().left() - frame.left(), geometry().top() - frame.top(),
                           frame.right() - geometry().right(),
                           frame.bottom() - geometry().bottom());
    const QSize client(fitted.width() - margins.left() - margins.right(),
                       fitted.height() - margins.top() - margins.bottom());
    if (client != size()) resize(client.expandedTo(minimumSizeHint()).boundedTo(client));
    // The frame's top-left is moved, so the title bar lands inside the available area.
    move(fitted.topLeft());
}

// ------------------------------------------------------------------ FormShow

void TfmMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // One-shot flags set by FormCreate: centring uses the real frame size now that it exists.
    if (centreOnShow_) {
        centreOnShow_ = false;
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    if (fitOnShow_) {
        fitOnShow_ = false;
        // The window manager frames and places the window after the show,
        // and tells its title bar's height only then: look again later.
        QTimer::singleShot(0, this, &TfmMain::keepOnScreen);
        // The second look, after 500 ms, catches window managers that report the frame late.
        QTimer::singleShot(500, this, &TfmMain::keepOnScreen);
    }
    // FormShow runs once only, on the first show; later shows, for example after minimising, skip
    // it.
    if (!shown_) FormShow();
}

void TfmMain::FormShow() {
    if (shown_) return;
    shown_ = true;

    // Returns freed heap memory to the system before the settings and the device are loaded.
    runStep(kStepTrimMemory, [] { malloc_trim(0); });
    // Settings files always use "." as decimal separator (ini::IniFile), so
    // there is no locale separator to note and restore.
    runStep(kStepLocale, [] {});
    // The folders are rebuilt from the locations, then created on disk; failures are only logged,
    // so start-up continues without them.
    runStep(kStepFolders, [this] {
        context_.folders = DialogFolders(options_.locations);
        for (const std::string& failed : ensure_folders(options_.locations))
            log_line(
                QStringLiteral("cannot create the folder %1").arg(QString::fromStdString(failed)));
    });

    {
        // The ini object lives only for this block, so the file is read once for the system and
        // shell settings and released before the device is opened.
        ini::IniFile ini(options_.locations.settings_file);
        if (!ini.LoadError().empty()) log_line(QString::fromStdString(ini.LoadError()));
        // System settings are applied to the link and to the context before the device is opened,
        // so the open uses them.
        runStep(kStepSystem, [this, &ini] {
            const SystemSettings s = read_system_settings(ini);
            context_.session().link().set_settings(s.link);
            context_.waitResetTriggerMs = s.wait_reset_trigger_ms;
            context_.eightBit = s.eight_bit;
            context_.oldBoard = s.old_board;
        });
        readShellSettings(ini, true);
    }

    runStep(kStepTrimAgain, [] { malloc_trim(0); });
    runStep(kStepSplash, [] {});
    runStep(kStepCommandLine, [this] { applyCommandLine(); });
    // In setup mode the window closes right after the message, through a queued close so that
    // showEvent can finish first; the device is never opened.
    if (options_.commandLine.setup) {
        // The Windows program installed the USB driver here. This port needs
        // none; what it needs is access to the device node.
        ui::message(
            this, appTitle_,
            QStringLiteral("Установка драйвера не требуется.\rДля работы с прибором без прав "
                           "администратора установите правило udev 70-scopesuite.rules "
                           "(папка packaging/udev) в /etc/udev/rules.d/ и выполните\r"
                           "udevadm control --reload-rules"),
            ui::Buttons::Ok, ui::Icon::Information);
        QTimer::singleShot(0, this, &QWidget::close);
        return;
    }
    openDeviceAtStartup();
}

// Shared by start-up, where startup is true, and by loading a settings file later, where it is
// false; the groups are read in a fixed order.
void TfmMain::readShellSettings(ini::IniFile& ini, bool startup) {
    // At start-up each group is a numbered step; loading a settings file
    // reports the first failure instead.
    auto step = [this, startup](int code, const std::function<void()>& body) {
        // At start-up a failure shows a hex step code and the next group is still read; otherwise
        // the exception's own text is shown, and only std::exception is caught.
        if (startup) {
            runStep(code, body);
            return;
        }
        try {
            body();
        } catch (const std::exception& e) {
            ui::message(this, appTitle_, QString::fromUtf8(e.what()), ui::Buttons::Ok,
                        ui::Icon::Critical);
        }
    };
    step(kStepDialogFolders, [this, &ini] { context_.folders.read(ini); });
    step(kStepWindowPositions,
         [this, &ini] { clbrPlacement_ = read_placement(ini, "fmClbr", false); });
    step(kStepOptions, [this, &ini] {
        context_.options = read_analog_options(ini);
        // Emitted after every read, so listeners reload the options even when nothing changed.
        emit context_.optionsChanged();
    });
    step(kStepMisc, [this, &ini] {
        misc_ = read_misc_settings(ini);
        context_.deviceNumber = QString::fromStdString(misc_.device_number);
    });
    // The pages replay their handlers in tab order, so the time bases come in
    // the order oscilloscope, spectrum, recorder, logic analyser.
    for (int i = 0; i < pages_.size(); ++i)
        step(kStepFirstPage + std::min(i, 4), [this, &ini, i] { pages_[i]->loadSettings(ini); });
    step(kStepTip, [this, &ini] { tipDoNotShow_ = read_tip_do_not_show(ini); });
    // At start-up the page is chosen later, in openDeviceAtStartup, after the device and the
    // language.
    if (!startup) selectStartPage(misc_.active_page);
}

void TfmMain::applyCommandLine() {
    const CommandLine& cl = options_.commandLine;
    // Errors from parsing the command line are only logged; start-up goes on.
    for (const std::string& e : cl.errors) log_line(QString::fromStdString(e));
    context_.session().set_update_mode(cl.update_mode);
    tbService_->setVisible(cl.debug);
    tbService_->toggleViewAction()->setVisible(cl.debug);
    if (cl.motor) {
        // Motor mode hides the spectrum and logic-analyser tabs when they exist.
        for (int i : {kFftPage, kLanPage})
            if (i < pages_.size()) pgcntrMain_->setTabVisible(i, false);
        QApplication::setApplicationName(appTitle_);
    }
    context_.showPressureSensor = cl.motor || cl.all;
    // The calibration entry is only ever made visible here, never hidden.
    if (cl.clbr) command(QStringLiteral("miCalibration"))->setVisible(true);
    // The page buttons follow the tab visibility; a button with no matching page is hidden.
    for (int i = 0; i < pageButtons_.size(); ++i)
        pageButtons_[i]->setVisible(i < pages_.size() && pgcntrMain_->isTabVisible(i));
    updateTitle();
}

void TfmMain::openDeviceAtStartup() {
    auto& session = context_.session();
    bool opened = false;
    // The opened flag is written inside the step; if the step throws it stays false and the
    // no-instrument path below is taken.
    runStep(kStepDeviceOpen, [&] {
        // ScopeCore's firmware questions (an update it offers at open, or a
        // write from the service menu) in our own message boxes.
        session.set_update_prompt(
            [this](const std::string& text, const std::string& caption, bool yes_no) {
                QString t = QString::fromStdString(text);
                t.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
                // Any answer other than No counts as consent, so a dialog with only an Ok button
                // always returns true.
                return ui::message(this, QString::fromStdString(caption), t,
                                   yes_no ? ui::Buttons::YesNo : ui::Buttons::Ok,
                                   yes_no ? ui::Icon::Question : ui::Icon::Information) !=
                       ui::Answer::No;
            });
        // The prompt must be installed before device_open, because the open itself may ask about a
        // firmware update.
        opened = session.device_open(false);
    });
    // The session's registration note is checked whether or not the open succeeded.
    if (!session.registration_note().empty()) {
        const QString note = QString::fromStdString(session.registration_note());
        log_line(note);
        statusBar()->showMessage(note, 10000);
    }
    // Update mode 2 ends the program once the open returns; a queued close lets this call finish
    // first.
    if (options_.commandLine.update_mode == 2) {
        // The mandatory update happened inside the device library.
        QTimer::singleShot(0, this, &QWidget::close);
        return;
    }

    // a. arrival and removal; what the device is
    if (options_.watchHotplug)
        runStep(kStepHotplug, [this] {
            // The watcher is created once; a second call only restarts it. If start fails, only a
            // log line records it.
            if (!hotplug_) {
                hotplug_ = new HotplugWatcher(this);
                connect(hotplug_, &HotplugWatcher::deviceArrived, this,
                        [this](const QString& name) { WMDeviceChange(true, name); });
                connect(hotplug_, &HotplugWatcher::deviceRemoved, this,
                        [this](const QString& name) { WMDeviceChange(false, name); });
            }
            if (!hotplug_->start())
                log_line(QStringLiteral("device arrival and removal are not followed"));
        });
    // The serial number is read once, before the later steps, and is used for the bootloader test.
    const std::string serial = session.serial();
    // b. the calibration window's device number; the chart dialogs' language
    runStep(kStepLangPreview, [this] { lang_pre_view(); });
    // c. the last page
    runStep(kStepSelectPage, [this] { selectStartPage(misc_.active_page); });
    // d. the language file
    runStep(kStepLangFile, [this] { lang_apply_start_file(); });
    runStep(kStepToolBar, [this] { restoreFileToolBar(); });

    // e. an instrument waiting in its bootloader is not usable. The device
    // library refuses such an instrument, so look at the bridge as well.
    const bool bootloader =
        (opened && instrument::in_bootloader(serial)) || (!opened && bootloader_device_present());
    if (bootloader) {
        // The device is closed before the pages are told about the change, so they see no
        // instrument while the message box is up.
        session.device_close();
        notifyDeviceChanged();
        ui::message(this, appTitle_, kBootloaderMessage, ui::Buttons::Ok, ui::Icon::Critical);
        return;
    }
    // f. the tip dialog is not part of this port.
    if (opened) {
        // g. the calibration of this instrument
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        notifyDeviceChanged();
        // Passing true lets an implausible calibration lead to the question about the calibration
        // window.
        loadCalibrationFromFlash(true);
        if (context_.deviceKind().is_orvx2)
            command(QStringLiteral("miCalibration"))->setVisible(true);
        return;
    }
    // h. no instrument: the program stays usable for files.
    notifyDeviceChanged();
    ui::message(this, appTitle_, kNotInitialisedMessage, ui::Buttons::Ok, ui::Icon::Critical);
}

// Reading and loading are separate steps: if the flash read fails, flash stays empty and the
// erased block is loaded instead.
void TfmMain::loadCalibrationFromFlash(bool ask) {
    std::optional<instrument::CalibrationBlock> flash;
    runStep(kStepCalibrationFlash,
            [this, &flash] { flash = context_.session().calibration_flash(); });
    runStep(kStepCalibrationLoad, [this, &flash, ask] {
        const auto layout = instrument::calibration_layout(context_.deviceKind());
        const instrument::CalibrationBlock block =
            flash ? *flash : instrument::erased_calibration_block();
        // The raw block is kept in the context as well as the decoded coefficients.
        context_.calibrationBlock = block;
        const auto result =
            instrument::load_calibration(layout, block, context_.oldBoard, context_.calibration);
        emit context_.calibrationChanged();
        // Only the Orvx2 layout reacts to an implausible result; other layouts load silently
        // whatever the result.
        if (!result.plausible && layout == instrument::CalibrationLayout::Orvx2) {
            log_line(QStringLiteral(
                "the calibration in the instrument is implausible; reference values are used"));
            if (ask && ui::message(this, QStringLiteral("Калибровка"), kImplausibleCalibration,
                                   ui::Buttons::YesNo, ui::Icon::Question) == ui::Answer::Yes) {
                // The window is shown without blocking (show, then raise), so loading ends and
                // start-up continues.
                forms::TfmAutoClbr* w = autoCalibrationWindow();
                w->show();
                w->raise();
            }
        }
    });
}

// The context signal goes first, then each page in tab order, then the status label and the
// command states.
void TfmMain::notifyDeviceChanged() {
    emit context_.deviceChanged();
    for (MeasuringPage* page : pages_) page->deviceChanged();
    updateDeviceStatus();
    updateCommandStates();
}

void TfmMain::selectStartPage(int stored) {
    std::vector<bool> visible;
    for (int i = 0; i < pages_.size(); ++i) visible.push_back(pgcntrMain_->isTabVisible(i));
    // A result below zero means no tab qualifies, and the current tab is left as it is.
    const int index = choose_active_page(stored, visible);
    if (index < 0) return;
    if (pgcntrMain_->currentIndex() != index)
        pgcntrMain_->setCurrentIndex(index);  // runs pgcntrMainChange
    else
        pgcntrMainChange(index);
}

void TfmMain::lang_pre_view() {
    // Step 31: the chart dialogs' language ("strLangPreView"). Qt's own
    // dialogs follow the system locale; language files come later.
}

void TfmMain::lang_apply_start_file() {
    // Step 33: the language file named by "lang". Only the built-in Russian
    // texts exist so far.
}

// ------------------------------------------------------------- page switching

void TfmMain::pgcntrMainChange(int index) {
    // Does nothing while no tab holds a measuring page.
    MeasuringPage* page = activePage();
    if (!page) return;
    // 1. the shared commands' wording
    const PageHints* hints = index >= 0 && index < 4 ? &kHints[index] : nullptr;
    auto hint = [](const QString& own, const char* fallback) {
        return !own.isEmpty() ? own : fallback ? QString::fromUtf8(fallback) : QString();
    };
    const bool motor = index == kMotorPage;
    command(QStringLiteral("miFileOpen"))
        ->setStatusTip(hint(page->openHint(), hints ? hints->open : nullptr));
    // The tooltip copies the status tip just set, so both show the same text.
    command(QStringLiteral("miFileOpen"))
        ->setToolTip(command(QStringLiteral("miFileOpen"))->statusTip());
    command(QStringLiteral("miFileSave"))
        ->setStatusTip(hint(page->saveHint(), hints ? hints->save : nullptr));
    command(QStringLiteral("miFileSave"))
        ->setToolTip(command(QStringLiteral("miFileSave"))->statusTip());
    command(QStringLiteral("miEditClear"))
        ->setStatusTip(hint(page->clearHint(), hints ? hints->clear : nullptr));
    command(QStringLiteral("miEditClear"))
        ->setToolTip(command(QStringLiteral("miEditClear"))->statusTip());
    // The two save commands are hidden on the motor tester and shown again on every other page.
    command(QStringLiteral("miFileSavePCM"))->setVisible(!motor);
    command(QStringLiteral("miFileSaveText"))->setVisible(!motor);

    // 2. run buttons, chart, focus
    page->setFocus();
    // Exactly one page button is checked, the one whose position equals the tab index; an index of
    // −1 unchecks all of them.
    for (int i = 0; i < pageButtons_.size(); ++i) pageButtons_[i]->setChecked(i == index);

    // 3. title
    updateTitle();

    // 4. only this page's panels; vertical zoom off
    for (int i = 0; i < pages_.size(); ++i)
        for (QDockWidget* dock : pages_[i]->parameterPanels()) dock->setVisible(i == index);
    // Vertical zoom is switched off on every page change; horizontal zoom keeps its state.
    command(QStringLiteral("tbZoom"))->setChecked(false);
    applyZoomMode();
    // Another page's panels must not grow the window past the screen.
    QTimer::singleShot(0, this, &TfmMain::keepOnScreen);
    // 5. the recorder and motor tester recalculate in their own showEvent.
    updateCommandStates();
}

void TfmMain::updateTitle() {
    MeasuringPage* page = activePage();
    const QString suffix = page ? page->titleSuffix() : QString();
    // Example: the title "BenchScope" with the suffix "file.dat" becomes "BenchScope - file.dat".
    setWindowTitle(suffix.isEmpty() ? appTitle_ : appTitle_ + QStringLiteral(" - ") + suffix);
}

void TfmMain::tbtnOscClick(int pageIndex) {
    // An index outside the pages does nothing at all.
    if (pageIndex < 0 || pageIndex >= pages_.size()) return;
    if (!pgcntrMain_->isTabVisible(pageIndex) || !pgcntrMain_->isTabEnabled(pageIndex)) {
        // Keep the buttons showing the page that really is active.
        pgcntrMainChange(pgcntrMain_->currentIndex());
        return;
    }
    // Switching the tab runs pgcntrMainChange through currentChanged, which checks the matching
    // button.
    pgcntrMain_->setCurrentIndex(pageIndex);
}

// ------------------------------------------------------------------ run lock

void TfmMain::disable_by_run(MeasuringPage* page) {
    // Only the page that started the run stays selectable; every other tab and its button is
    // disabled until enable_by_stop.
    lockedBy_ = page;
    for (int i = 0; i < pages_.size(); ++i) {
        pgcntrMain_->setTabEnabled(i, pages_[i] == page);
        if (i < pageButtons_.size()) pageButtons_[i]->setEnabled(pages_[i] == page);
    }
    updateCommandStates();
}

void TfmMain::enable_by_stop() {
    lockedBy_ = nullptr;
    // Re-enables every tab and button no matter which page stopped, and clears the lock.
    for (int i = 0; i < pages_.size(); ++i) {
        pgcntrMain_->setTabEnabled(i, true);
        if (i < pageButtons_.size()) pageButtons_[i]->setEnabled(true);
    }
    updateCommandStates();
}

void TfmMain::updateCommandStates() {
    const bool locked = lockedBy_ != nullptr;
    MeasuringPage* page = activePage();
    // Run commands need a run button on the active page; Stop is enabled only while some page
    // holds the lock.
    const bool hasRun = page && (page->singleRunButton() || page->cyclicRunButton());
    command(QStringLiteral("miControlRunSingle"))->setEnabled(!locked && hasRun);
    command(QStringLiteral("miControlRun"))->setEnabled(!locked && hasRun);
    command(QStringLiteral("miControlStop"))->setEnabled(locked);

    using C = MeasuringPage::Command;
    const std::pair<const char*, C> fileCommands[] = {
        {"miFileOpen", C::Open},       {"miFileSave", C::Save},
        {"miFileSavePCM", C::SavePcm}, {"miFileSaveText", C::SaveText},
        {"miFileSaveEMF", C::SaveEmf}, {"miFileSaveBMP", C::SaveBmp},
        {"miFilePreview", C::Preview}, {"miFilePrint", C::Print},
        {"miEditCopyEMF", C::CopyEmf}, {"miEditCopyBMP", C::CopyBmp},
    };
    // Each file command needs the active page to handle that command, and no run may be in
    // progress.
    for (const auto& [name, cmd] : fileCommands)
        command(QString::fromLatin1(name))
            ->setEnabled(!locked && page && page->handlesCommand(cmd));
    command(QStringLiteral("miEditClear"))->setEnabled(!locked && page);
    command(QStringLiteral("miFileExit"))->setEnabled(!locked);
    // The service menu and every one of its actions are disabled during a run.
    menuService_->setEnabled(!locked);
    for (QAction* a : menuService_->actions()) a->setEnabled(!locked);
    // The running page's own locked actions are left as they are; every other page's are disabled
    // during a run.
    for (MeasuringPage* p : pages_)
        if (p != lockedBy_)
            for (QAction* a : p->lockedActions()) a->setEnabled(!locked);
}

// ------------------------------------------------------- control commands

namespace {
// Presses a run button the way a click does, unless it is already down.
void press(QAbstractButton* button) {
    if (!button || !button->isEnabled()) return;
    // A checkable button that is already down means a run is on; clicking it again would stop the
    // run.
    if (button->isCheckable() && button->isChecked()) return;
    button->click();
}
}  // namespace

void TfmMain::miControlRunSingleClick() {
    if (MeasuringPage* page = activePage()) press(page->singleRunButton());
}

void TfmMain::miControlRunClick() {
    if (MeasuringPage* page = activePage()) press(page->cyclicRunButton());
}

void TfmMain::miControlStopClick() {
    // Stop goes to the page holding the lock, even when another tab is showing.
    MeasuringPage* page = lockedBy_ ? lockedBy_ : activePage();
    if (!page) return;
    QAbstractButton* cyclic = page->cyclicRunButton();
    QAbstractButton* single = page->singleRunButton();
    // Releasing a checked run button stops the run the same way a click does; only a page with no
    // button down is stopped directly.
    if (cyclic && cyclic->isCheckable() && cyclic->isChecked())
        cyclic->click();
    else if (single && single->isCheckable() && single->isChecked())
        single->click();
    else if (page->isRunning())
        page->stopRun();
}

void TfmMain::applyZoomMode() {
    MeasuringPage* page = activePage();
    controls::ScopeChart* chart = page ? page->chart() : nullptr;
    if (!chart) return;
    const bool vertical = command(QStringLiteral("tbZoom"))->isChecked();
    const bool horizontal = command(QStringLiteral("tbZoomHoriz"))->isChecked();
    using Z = controls::ScopeChart::ZoomMode;
    // The two toggle actions combine into one of four modes; both checked gives Both.
    chart->setZoomMode(vertical && horizontal ? Z::Both
                       : vertical             ? Z::Vertical
                       : horizontal           ? Z::Horizontal
                                              : Z::Off);
}

void TfmMain::tbZoomClick() {
    applyZoomMode();
}

void TfmMain::tbResetZoomClick() {
    MeasuringPage* page = activePage();
    controls::ScopeChart* chart = page ? page->chart() : nullptr;
    // A page whose resetZero returns true has handled the reset itself, and the chart is left
    // alone.
    if (!chart || page->resetZero()) return;
    // The spectrum puts zero at the bottom, every other page at the centre.
    const bool spectrum = pages_.size() > kFftPage && page == pages_[kFftPage];
    chart->resetZero(spectrum ? controls::ScopeChart::ZeroPlacement::Bottom
                              : controls::ScopeChart::ZeroPlacement::Centre);
}

// ------------------------------------------------------------ the instrument

void TfmMain::WMDeviceChange(bool arrived, const QString& linkName) {
    auto& session = context_.session();
    try {
        if (arrived) {
            // An arrival is ignored while a link is already open, so a second instrument does not
            // replace the first.
            if (session.link_open()) return;
            if (!session.device_open(false)) return;
            // A device found in its bootloader is closed again without telling the pages, since
            // they were never told it opened.
            if (instrument::in_bootloader(session.serial())) {
                session.device_close();
                return;
            }
            // Another instrument may have come: its own calibration, without
            // asking (the question belongs to start-up).
            loadCalibrationFromFlash(false);
            if (context_.deviceKind().is_orvx2)
                command(QStringLiteral("miCalibration"))->setVisible(true);
            notifyDeviceChanged();
            return;
        }
        // A removal matters only when a link is open and the removed name matches its link;
        // otherwise nothing stops.
        if (!session.link_open()) return;
        if (!instrument::removal_concerns_link(linkName.toStdString(), session.link_name())) return;
        // Runs are stopped before the device is closed, so no acquisition reads from a closed
        // link.
        for (MeasuringPage* page : pages_)
            if (page->isRunning()) page->stopRun();
        session.device_close();
        notifyDeviceChanged();
    } catch (const std::exception& e) {
        // Only std::exception failures are caught and logged; any other exception leaves the
        // handler.
        log_line(QStringLiteral("device %1: %2")
                     .arg(arrived ? QStringLiteral("arrival") : QStringLiteral("removal"),
                          QString::fromUtf8(e.what())));
    }
}

void TfmMain::updateDeviceStatus() {
    // The label is created in the constructor after the first page signals are connected; this
    // guard covers calls made before that.
    if (!deviceLabel_) return;
    const auto& session = context_.session();
    deviceLabel_->setText(
        session.link_open()
            ? QStringLiteral("Прибор: %1").arg(QString::fromStdString(session.serial()))
            : QStringLiteral("Прибор не подключен"));
}

void TfmMain::reportExchangeError(const QString& message) {
    // Always a critical box with only Ok, titled with the program title.
    ui::message(this, appTitle_, message, ui::Buttons::Ok, ui::Icon::Critical);
}

// ---------------------------------------------------------------- FormClose

void TfmMain::closeEvent(QCloseEvent* event) {
    // FormClose runs before the base class handles the event; the event is never ignored, so
    // closing is never refused.
    FormClose();
    QMainWindow::closeEvent(event);
}

void TfmMain::FormClose() {
    // A window closed before its first show, or closed a second time, saves nothing; only the flag
    // is set.
    if (closed_ || !shown_) {
        closed_ = true;
        return;
    }
    closed_ = true;
    // The pages' threads must not outlive the window that owns their data.
    for (MeasuringPage* page : pages_) {
        try {
            if (page->isRunning()) page->stopRun();
        } catch (const std::exception& e) {
            log_line(QString::fromUtf8(e.what()));
        }
    }
    try {
        // The device is stopped after the pages' runs, and failures are only logged so that the
        // settings are still saved.
        context_.session().device_stop();
    } catch (const std::exception& e) {
        log_line(QString::fromUtf8(e.what()));
    }
    try {
        ini::IniFile ini(options_.locations.settings_file);
        // A settings write failure is both logged and shown; the toolbar and the watcher are still
        // handled after it.
        writeSettings(ini, true);
        ini.UpdateFile();
    } catch (const std::exception& e) {
        log_line(QStringLiteral("settings not saved: %1").arg(QString::fromUtf8(e.what())));
        ui::message(
            this, appTitle_,
            QStringLiteral("Не удалось сохранить настройки:\r%1").arg(QString::fromUtf8(e.what())),
            ui::Buttons::Ok, ui::Icon::Critical);
    }
    saveFileToolBar();
    if (hotplug_) hotplug_->stop();
}

void TfmMain::writeSettings(ini::IniFile& ini, bool withMainPlacement) {
    // Each group is written on its own: a failure is logged and the remaining groups are still
    // written.
    auto guarded = [](const char* what, const std::function<void()>& body) {
        try {
            body();
        } catch (const std::exception& e) {
            log_line(QStringLiteral("%1: %2").arg(QString::fromLatin1(what),
                                                  QString::fromUtf8(e.what())));
        }
    };
    guarded("dir", [&] { context_.folders.write(ini); });
    guarded("pos", [&] {
        if (withMainPlacement) {
            // While maximised, the normal geometry is stored, so a restart restores the
            // un-maximised size together with the maximised flag.
            const QRect r = isMaximized() ? normalGeometry() : geometry();
            WindowPlacement p;
            p.set = true;
            p.left = r.x();
            p.top = r.y();
            p.width = r.width();
            p.height = r.height();
            p.maximized = isMaximized();
            write_placement(ini, "fmMain", p, true);
        }
        // The automatic calibration window takes precedence over the coefficient one; when neither
        // is visible, the placement read at start-up is written back unchanged.
        if (autoClbr_ && autoClbr_->isVisible()) {
            const QRect r = autoClbr_->geometry();
            clbrPlacement_ = {true, r.x(), r.y(), r.width(), r.height(), false};
        } else if (clbr_ && clbr_->isVisible()) {
            const QRect r = clbr_->geometry();
            clbrPlacement_ = {true, r.x(), r.y(), r.width(), r.height(), false};
        }
        write_placement(ini, "fmClbr", clbrPlacement_, false);
    });
    guarded("misc", [&] {
        // The current tab index is stored, to be passed back through selectStartPage on the next
        // start.
        misc_.active_page = pgcntrMain_->currentIndex();
        misc_.device_number = context_.deviceNumber.toStdString();
        write_misc_settings(ini, misc_);
    });
    guarded("opt", [&] { write_analog_options(ini, context_.options); });
    guarded("tip", [&] { write_tip_do_not_show(ini, tipDoNotShow_); });
    // Pages save in tab order, each in its own guard, so one page's failure does not stop the
    // rest.
    for (MeasuringPage* page : pages_) guarded("page", [&] { page->saveSettings(ini); });
}

}  // namespace bench::shell
