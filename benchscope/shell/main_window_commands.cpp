// The main window's menus and tool bars and the commands behind them that
// belong to the shell: service, firmware update, help, plug-ins, settings
// files, calibration windows and the "-DEBUG" service buttons.
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QProgressDialog>
#include <QStyle>
#include <QToolBar>
#include <algorithm>
#include <cstdio>

#include "benchscope/forms/auto_calibration_window.h"
#include "benchscope/forms/coefficient_calibration_window.h"
#include "benchscope/forms/options_dialog.h"
#include "benchscope/instrument/device_binding.h"
#include "benchscope/instrument/requests.h"
#include "benchscope/page/bench_context.h"
#include "benchscope/page/ui_hooks.h"
#include "benchscope/shell/main_window.h"
#include "platform/com/registry.h"
#include "platform/ini/IniFile.h"

namespace bench::shell {

namespace {

// Registry key under HKEY_CURRENT_USER where restoreFileToolBar and saveFileToolBar keep the file
// tool bar's layout, as one comma-joined list of command names stored in the value named by
// kToolBarValue.
constexpr const char* kToolBarKey = "Software\\Valtrek\\OrvexApp\\tbFileKey";
constexpr const char* kToolBarValue = "tbFileValue";
// The file tool bar's commands in their order; the customisation keeps the
// shown ones.
const char* const kFileToolBar[] = {"miFileOpen",    "miFileSave",    "miFileSaveEMF",
                                    "miFileSaveBMP", "miFilePreview", "miFilePrint",
                                    "miEditCopyEMF", "miEditCopyBMP", "miEditClear"};
// Description and pattern pairs separated by '|', passed to ui::save_file and ui::open_file by
// both settings commands; the *.INI pattern matches the ".ini" extension that
// miServiceSaveSeupClick appends.
const char* const kSettingsFilter = "Файл настроек (*.ini)|*.INI|Все файлы (*.*)|*.*";

// Reports failures that get no message box, such as a failed device stop before a firmware write
// or a tool bar layout that could not be saved, as one stderr line prefixed "benchscope:".
void log_line(const QString& text) {
    std::fprintf(stderr, "benchscope: %s\n", qPrintable(text));
}

// Doubles each '&' so that a plug-in name shows its ampersands in a menu instead of Qt taking the
// next character as a mnemonic: "R&D" becomes "R&&D".
QString escape_ampersands(QString text) {
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

// The window owns the action, and it is registered in actions_ under its object name, which is how
// command() finds it later; a second action with the same name replaces the first in the map. A
// non-empty hint serves as both the status-bar tip and the tooltip.
QAction* TfmMain::makeAction(const char* name, const QString& text, const QString& hint) {
    auto* a = new QAction(text, this);
    a->setObjectName(QString::fromLatin1(name));
    if (!hint.isEmpty()) {
        a->setStatusTip(hint);
        a->setToolTip(hint);
    }
    actions_[a->objectName()] = a;
    return a;
}

// Must run after pages_ is filled, because the page buttons are built from it, and before
// buildMenus and buildToolBars, which fetch every action by name through command().
void TfmMain::buildActions() {
    QStyle* st = style();
    makeAction("miFileOpen", QStringLiteral("&Открыть..."))
        ->setIcon(st->standardIcon(QStyle::SP_DialogOpenButton));
    makeAction("miFileSave", QStringLiteral("&Сохранить..."))
        ->setIcon(st->standardIcon(QStyle::SP_DialogSaveButton));
    makeAction("miFileSavePCM", QStringLiteral("Сохранить в формате PCM..."));
    makeAction("miFileSaveText", QStringLiteral("Сохранить в текстовом формате..."));
    makeAction("miFileSaveEMF", QStringLiteral("Сохранить рисунок (EMF)..."));
    makeAction("miFileSaveBMP", QStringLiteral("Сохранить рисунок (BMP)..."));
    makeAction("miFilePreview", QStringLiteral("Предварительный просмотр..."));
    makeAction("miFilePrint", QStringLiteral("&Печать..."));
    makeAction("miFileExit", QStringLiteral("В&ыход"));
    makeAction("miEditCopyEMF", QStringLiteral("Копировать рисунок (EMF)"));
    makeAction("miEditCopyBMP", QStringLiteral("Копировать рисунок (BMP)"));
    makeAction("miEditClear", QStringLiteral("Очистить"))
        ->setIcon(st->standardIcon(QStyle::SP_DialogResetButton));

    makeAction("miControlRunSingle", QStringLiteral("Однократный запуск"),
               QStringLiteral("Однократный запуск"))
        ->setIcon(st->standardIcon(QStyle::SP_MediaSeekForward));
    makeAction("miControlRun", QStringLiteral("Циклический запуск"),
               QStringLiteral("Циклический запуск"))
        ->setIcon(st->standardIcon(QStyle::SP_MediaPlay));
    makeAction("miControlStop", QStringLiteral("Останов"), QStringLiteral("Останов"))
        ->setIcon(st->standardIcon(QStyle::SP_MediaStop));
    // The tool buttons and the menu items are the same commands.
    actions_[QStringLiteral("tbtnRunSingle")] = command(QStringLiteral("miControlRunSingle"));
    // Aliases, like the line above: "tbtnRun" and "miControlRun" name one QAction, so enabling or
    // checking it under either name affects both the tool button and the menu item.
    actions_[QStringLiteral("tbtnRun")] = command(QStringLiteral("miControlRun"));
    actions_[QStringLiteral("tbtnStop")] = command(QStringLiteral("miControlStop"));

    QAction* zoom = makeAction("tbZoom", QStringLiteral("Масштабирование по вертикали"),
                               QStringLiteral("Масштабирование по вертикали"));
    zoom->setCheckable(true);
    QAction* zoomH = makeAction("tbZoomHoriz", QStringLiteral("Масштабирование по горизонтали"),
                                QStringLiteral("Масштабирование по горизонтали"));
    zoomH->setCheckable(true);
    // Horizontal zoom starts checked and vertical unchecked; both toggles are wired to the same
    // handler below.
    zoomH->setChecked(true);
    makeAction("tbResetZoom", QStringLiteral("Сброс нуля"), QStringLiteral("Сброс нуля"));
    // Short tool-button faces; the menus and hints keep the full names.
    const std::pair<const char*, const char*> faces[] = {
        {"miFileSaveEMF", "EMF"},  {"miFileSaveBMP", "BMP"},       {"miFilePreview", "Просмотр"},
        {"miFilePrint", "Печать"}, {"miEditCopyEMF", "Копия EMF"}, {"miEditCopyBMP", "Копия BMP"},
    };
    // Text-only tool buttons show iconText, so each of these gets a short face. The tooltip is the
    // menu text with its '&' removed, so "&Печать..." shows as "Печать...".
    for (const auto& [name, face] : faces) {
        QAction* a = command(QString::fromLatin1(name));
        a->setIconText(QString::fromUtf8(face));
        a->setToolTip(a->text().remove(QLatin1Char('&')));
    }
    zoom->setIconText(QStringLiteral("↕"));
    zoomH->setIconText(QStringLiteral("↔"));
    command(QStringLiteral("tbResetZoom"))->setIconText(QStringLiteral("0"));
    // More aliases: the menu names reach the same three zoom actions as the tool bar names, so
    // command() finds them under either name.
    actions_[QStringLiteral("miZoom")] = zoom;
    actions_[QStringLiteral("miZoomHoriz")] = zoomH;
    actions_[QStringLiteral("miResetZoom")] = command(QStringLiteral("tbResetZoom"));

    makeAction("miServiceSetup", QStringLiteral("Настройка…"));
    // Calibration starts hidden, so its Service menu entry stays out of sight until the action is
    // made visible.
    makeAction("miCalibration", QStringLiteral("Калибровка..."))->setVisible(false);
    makeAction("miServiceSaveSeup", QStringLiteral("Сохранить настройки..."));
    makeAction("miServiceOpenSeup", QStringLiteral("Загрузить настройки..."));
    makeAction("miUpDate", QStringLiteral("&Обновление ПО"));
    makeAction("miHelp", QStringLiteral("&Помощь"));
    makeAction("miAbout", QStringLiteral("О программе..."));

    // Commands for the service tool bar, which buildToolBars builds hidden.
    makeAction("btnGetID", QStringLiteral("Get ID"));
    makeAction("btnMnToBl", QStringLiteral("MnToBl"));
    makeAction("btnLedOn", QStringLiteral("Led=On"));
    makeAction("btnLedOff", QStringLiteral("Led=Off"));
    makeAction("btnReset", QStringLiteral("Reset"));

    // Connects a registered action to a member handler that takes no arguments; the inner lambda
    // drops the checked flag that triggered carries.
    auto on = [this](const char* name, void (TfmMain::*handler)()) {
        connect(command(QString::fromLatin1(name)), &QAction::triggered, this,
                [this, handler] { (this->*handler)(); });
    };
    connect(command(QStringLiteral("miFileExit")), &QAction::triggered, this, &QWidget::close);
    // The page is looked up when the click happens, so Clear always acts on the page showing at
    // that moment, and does nothing while there are no pages.
    connect(command(QStringLiteral("miEditClear")), &QAction::triggered, this, [this] {
        if (MeasuringPage* page = activePage()) page->clearView();
    });
    using C = MeasuringPage::Command;
    // These commands are forwarded to the active page only if it reports handling that command. A
    // page that cannot, for example, export PCM ignores the item.
    const std::pair<const char*, C> fileCommands[] = {
        {"miFileOpen", C::Open},       {"miFileSave", C::Save},
        {"miFileSavePCM", C::SavePcm}, {"miFileSaveText", C::SaveText},
        {"miFileSaveEMF", C::SaveEmf}, {"miFileSaveBMP", C::SaveBmp},
        {"miFilePreview", C::Preview}, {"miFilePrint", C::Print},
        {"miEditCopyEMF", C::CopyEmf}, {"miEditCopyBMP", C::CopyBmp},
    };
    for (const auto& [name, cmd] : fileCommands) {
        // Before C++20 a lambda cannot capture a structured binding, so the command is copied into
        // a plain variable first.
        const C c = cmd;
        connect(command(QString::fromLatin1(name)), &QAction::triggered, this, [this, c] {
            MeasuringPage* page = activePage();
            if (page && page->handlesCommand(c)) page->runCommand(c);
        });
    }
    on("miControlRunSingle", &TfmMain::miControlRunSingleClick);
    on("miControlRun", &TfmMain::miControlRunClick);
    on("miControlStop", &TfmMain::miControlStopClick);
    on("tbZoom", &TfmMain::tbZoomClick);
    on("tbZoomHoriz", &TfmMain::tbZoomClick);
    on("tbResetZoom", &TfmMain::tbResetZoomClick);
    on("miServiceSetup", &TfmMain::miServiceSetupClick);
    on("miCalibration", &TfmMain::miCalibrationClick);
    on("miServiceSaveSeup", &TfmMain::miServiceSaveSeupClick);
    on("miServiceOpenSeup", &TfmMain::miServiceOpenSeupClick);
    on("miUpDate", &TfmMain::miUpDateClick);
    on("miHelp", &TfmMain::miHelpClick);
    on("btnGetID", &TfmMain::btnGetIDClick);
    on("btnMnToBl", &TfmMain::btnMnToBlClick);
    on("btnLedOn", &TfmMain::btnLedOnClick);
    on("btnLedOff", &TfmMain::btnLedOffClick);
    on("btnReset", &TfmMain::btnResetClick);
    // The firmware version is asked for only while a device is open; with no device, or an empty
    // answer, question marks are shown. arg(a, b, c) fills %1, %2 and %3 in that order, so the
    // program version (%3) appears in the text before the firmware version (%2).
    connect(command(QStringLiteral("miAbout")), &QAction::triggered, this, [this] {
        const std::string version =
            context_.deviceOpen() ? context_.session().firmware_version() : std::string();
        ui::message(this, QStringLiteral("О программе"),
                    QStringLiteral("%1\rПрограмма для USB-осциллографа с логическим анализатором.\r"
                                   "Версия программы: %3\r\r"
                                   "Установленная версия \"прошивки\": %2")
                        .arg(appTitle_,
                             version.empty() ? QString::fromLatin1("?.? (?"
                                                                   "?/?"
                                                                   "?/?"
                                                                   "?)")
                                             : QString::fromStdString(version),
                             QStringLiteral(BENCHSCOPE_VERSION)));
    });

    // Page tool buttons, one per page.
    static const char* const kButtons[] = {"tbtnOsc", "tbtnFFT", "tbtnRec", "tbtnLAN",
                                           "tbtnMotorTester"};
    // Short faces in the same order as kButtons; index i picks the name, the face and the page
    // together.
    static const char* const kFaces[] = {"Осц.", "Спектр", "Самоп.", "ЛА", "Мотор"};
    // A QActionGroup is exclusive by default, so checking one page button unchecks the others.
    auto* group = new QActionGroup(this);
    // Stops at five because each name table holds five entries: pages beyond five get no button,
    // and with fewer pages fewer buttons are made.
    for (int i = 0; i < pages_.size() && i < 5; ++i) {
        QAction* a = makeAction(kButtons[i], pages_[i]->pageTitle(), pages_[i]->pageTitle());
        a->setIconText(QString::fromUtf8(kFaces[i]));
        a->setCheckable(true);
        group->addAction(a);
        // i is captured by value, so each button switches to its own page index.
        connect(a, &QAction::triggered, this, [this, i] { tbtnOscClick(i); });
        pageButtons_.append(a);
    }
}

// Menu bar order: File, Edit, Control, then each page's own menus in page order, then Service,
// Plugins and Information.
void TfmMain::buildMenus() {
    QMenuBar* bar = menuBar();
    menuFile_ = bar->addMenu(QStringLiteral("&Файл"));
    menuFile_->setObjectName(QStringLiteral("miFile"));
    for (const char* n : {"miFileOpen", "miFileSave", "miFileSavePCM", "miFileSaveText",
                          "miFileSaveEMF", "miFileSaveBMP"})
        menuFile_->addAction(command(QString::fromLatin1(n)));
    menuFile_->addSeparator();
    menuFile_->addAction(command(QStringLiteral("miFilePreview")));
    menuFile_->addAction(command(QStringLiteral("miFilePrint")));
    menuFile_->addSeparator();
    menuFile_->addAction(command(QStringLiteral("miFileExit")));

    menuEdit_ = bar->addMenu(QStringLiteral("&Правка"));
    menuEdit_->setObjectName(QStringLiteral("miEdit"));
    for (const char* n : {"miEditCopyEMF", "miEditCopyBMP", "miEditClear"})
        menuEdit_->addAction(command(QString::fromLatin1(n)));

    menuControl_ = bar->addMenu(QStringLiteral("&Управление"));
    menuControl_->setObjectName(QStringLiteral("miControl"));
    for (const char* n : {"miControlRunSingle", "miControlRun", "miControlStop"})
        menuControl_->addAction(command(QString::fromLatin1(n)));
    menuControl_->addSeparator();
    for (const char* n : {"tbZoom", "tbZoomHoriz", "tbResetZoom"})
        menuControl_->addAction(command(QString::fromLatin1(n)));

    // Every page's menus are added at once, between Control and Service, whichever page is active.
    for (MeasuringPage* page : pages_)
        for (QMenu* m : page->pageMenus()) bar->addMenu(m);

    menuService_ = bar->addMenu(QStringLiteral("&Сервис"));
    menuService_->setObjectName(QStringLiteral("miService"));
    menuService_->addAction(command(QStringLiteral("miServiceSetup")));
    menuService_->addAction(command(QStringLiteral("miCalibration")));
    menuService_->addSeparator();
    menuService_->addAction(command(QStringLiteral("miServiceSaveSeup")));
    menuService_->addAction(command(QStringLiteral("miServiceOpenSeup")));
    menuService_->addSeparator();
    menuService_->addAction(command(QStringLiteral("miUpDate")));

    // Hidden until QuorvelMenuCreate finds at least one plug-in with a program to run.
    menuPlugins_ = bar->addMenu(QStringLiteral("П&лагины"));
    menuPlugins_->setObjectName(QStringLiteral("miQuorvel"));
    menuPlugins_->menuAction()->setVisible(false);

    menuHelp_ = bar->addMenu(QStringLiteral("&Информация"));
    menuHelp_->setObjectName(QStringLiteral("miInfo"));
    menuHelp_->addAction(command(QStringLiteral("miHelp")));
    menuHelp_->addSeparator();
    menuHelp_->addAction(command(QStringLiteral("miAbout")));
}

// Builds four tool bars from actions that already exist. The file bar's content can be customised
// and is rebuilt by setFileToolBarCommands, while the other three are fixed.
void TfmMain::buildToolBars() {
    tbFile_ = addToolBar(QStringLiteral("Файл"));
    tbFile_->setObjectName(QStringLiteral("tbFile"));
    tbFile_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tbFile_, &QWidget::customContextMenuRequested, this, &TfmMain::fileToolBarMenu);
    // Seeded with all nine file commands, so every one is shown unless restoreFileToolBar later
    // reads a saved layout.
    for (const char* n : kFileToolBar) fileToolBarCommands_ << QString::fromLatin1(n);
    setFileToolBarCommands(fileToolBarCommands_);

    tbControl_ = addToolBar(QStringLiteral("Управление"));
    tbControl_->setObjectName(QStringLiteral("tbControl"));
    for (const char* n : {"tbtnRunSingle", "tbtnRun", "tbtnStop"})
        tbControl_->addAction(command(QString::fromLatin1(n)));
    tbControl_->addSeparator();
    for (const char* n : {"tbZoom", "tbZoomHoriz", "tbResetZoom"})
        tbControl_->addAction(command(QString::fromLatin1(n)));

    tbPages_ = addToolBar(QStringLiteral("Режимы"));
    tbPages_->setObjectName(QStringLiteral("tbPages"));
    tbPages_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    for (QAction* a : pageButtons_) tbPages_->addAction(a);

    tbService_ = addToolBar(QStringLiteral("Сервис"));
    tbService_->setObjectName(QStringLiteral("tbService"));
    tbService_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    for (const char* n : {"btnGetID", "btnMnToBl", "btnLedOn", "btnLedOff", "btnReset"})
        tbService_->addAction(command(QString::fromLatin1(n)));
    // The service bar starts hidden; hiding its toggle action as well keeps it out of the window's
    // tool-bar popup menu, so the user cannot switch it on from there.
    tbService_->setVisible(false);
    tbService_->toggleViewAction()->setVisible(false);
}

// ---------------------------------------------------- file tool bar customisation

QStringList TfmMain::fileToolBarCommands() const {
    return fileToolBarCommands_;
}

// Rebuilds the bar from scratch, always in kFileToolBar order and only with known names, so
// unknown or repeated names drop out. Example: {"miFilePrint", "miFileOpen", "bogus"} gives Open,
// then Print, and stores just those two.
void TfmMain::setFileToolBarCommands(const QStringList& wanted) {
    // fileToolBarCommands_ is cleared on the next line, so without this copy a call that passes
    // the member itself would see an empty list and empty the bar.
    const QStringList names = wanted;  // may be fileToolBarCommands_ itself
    fileToolBarCommands_.clear();
    tbFile_->clear();
    for (const char* n : kFileToolBar) {
        const QString name = QString::fromLatin1(n);
        if (!names.contains(name)) continue;
        fileToolBarCommands_ << name;
        tbFile_->addAction(command(name));
    }
}

// Lists all nine file commands with their current shown state. One click toggles a single command,
// and the new layout is written to the registry at once.
void TfmMain::fileToolBarMenu(const QPoint& pos) {
    QMenu menu(this);
    for (const char* n : kFileToolBar) {
        const QString name = QString::fromLatin1(n);
        // The label is the menu text without '&', so the command name travels in the item's data
        // instead.
        QAction* item = menu.addAction(command(name)->text().remove(QLatin1Char('&')));
        item->setCheckable(true);
        item->setChecked(fileToolBarCommands_.contains(name));
        item->setData(name);
    }
    QAction* chosen = menu.exec(tbFile_->mapToGlobal(pos));
    // Escape, or a click outside the menu, leaves the layout untouched.
    if (!chosen) return;
    QStringList names = fileToolBarCommands_;
    const QString name = chosen->data().toString();
    // A checkable item toggles before exec returns, so isChecked already holds the new state.
    // Appending a name is enough, because setFileToolBarCommands puts it back in its fixed place.
    if (chosen->isChecked())
        names << name;
    else
        names.removeAll(name);
    setFileToolBarCommands(names);
    saveFileToolBar();
}

// If the value cannot be read, the default layout of all nine commands stays. Empty parts between
// commas are skipped, and names go through the same filter as the context menu's changes.
void TfmMain::restoreFileToolBar() {
    std::string value;
    if (com::reg::getString(HKEY_CURRENT_USER, kToolBarKey, kToolBarValue, &value) != ERROR_SUCCESS)
        return;
    setFileToolBarCommands(
        QString::fromStdString(value).split(QLatin1Char(','), Qt::SkipEmptyParts));
}

// A failed save is only logged; the bar keeps its current layout for this session.
void TfmMain::saveFileToolBar() {
    const LONG rc = com::reg::setString(HKEY_CURRENT_USER, kToolBarKey, kToolBarValue,
                                        fileToolBarCommands_.join(QLatin1Char(',')).toStdString());
    if (rc != ERROR_SUCCESS)
        log_line(QStringLiteral("the tool bar layout was not saved (error %1)").arg(rc));
}

// ------------------------------------------------------------------- plug-ins

void TfmMain::QuorvelMenuCreate() {
    // Drops the items of an earlier scan so the method can run again without duplicates.
    // deleteLater waits until control returns to the event loop, so an action whose triggered
    // signal is still being delivered is not destroyed under it.
    for (QAction* a : pluginActions_) {
        menuPlugins_->removeAction(a);
        menuHelp_->removeAction(a);
        a->deleteLater();
    }
    pluginActions_.clear();
    plugins_ = discover_plugins(options_.locations.plugin_folders());
    // Plug-in help items are inserted right before About, after the separator, in discovery order.
    QAction* before = command(QStringLiteral("miAbout"));
    bool anyProgram = false;
    for (const PluginEntry& p : plugins_) {
        const QString caption = escape_ampersands(QString::fromStdString(p.name));
        // A plug-in adds a Plugins item if it names a program and a help item if it names a help
        // file, possibly both; both items use the same escaped name.
        if (!p.executable.empty()) {
            auto* run = new QAction(caption, this);
            run->setObjectName(QStringLiteral("miQuorvelPlugin"));
            // The entry is captured by copy, so the item keeps its data after a later scan
            // replaces plugins_.
            connect(run, &QAction::triggered, this, [this, p] { miQuorvelPluginClick(p); });
            menuPlugins_->addAction(run);
            pluginActions_ << run;
            anyProgram = true;
        }
        if (!p.help_file.empty()) {
            auto* help = new QAction(caption, this);
            help->setObjectName(QStringLiteral("miHelpPlugin"));
            connect(help, &QAction::triggered, this, [this, p] { miHelpPluginClick(p); });
            menuHelp_->insertAction(before, help);
            pluginActions_ << help;
        }
    }
    // Plug-ins that only have help leave the Plugins menu hidden.
    menuPlugins_->menuAction()->setVisible(anyProgram);
}

void TfmMain::miQuorvelPluginClick(const PluginEntry& plugin) {
    const QString program = QString::fromStdString(plugin.executable);
    // A missing program file ends the command with no message; only a failed start is reported.
    if (program.isEmpty() || !QFileInfo(program).isFile()) return;
    // The program itself, with no shell between: folder names may hold any
    // character.
    if (!ui::start_program(program, {}, QString::fromStdString(plugin.folder)))
        ui::message(this, appTitle_,
                    QStringLiteral("Не удалось запустить программу:\r%1").arg(program),
                    ui::Buttons::Ok, ui::Icon::Critical);
}

// The help file is handed to the desktop's default handler; a missing file, or no file named at
// all, gets a message instead.
void TfmMain::miHelpPluginClick(const PluginEntry& plugin) {
    const QString file = QString::fromStdString(plugin.help_file);
    if (file.isEmpty() || !QFileInfo(file).isFile()) {
        ui::message(this, appTitle_, QStringLiteral("Не найден файл помощи:\r%1").arg(file),
                    ui::Buttons::Ok, ui::Icon::Critical);
        return;
    }
    ui::open_document(file);
}

void TfmMain::miHelpClick() {
    // Our own help is HTML, opened by the desktop's browser; a help file in
    // another format that the desktop opens serves as well.
    const QString html = QString::fromStdString(options_.locations.program_file("benchscope.html"));
    // Tries the HTML, PDF and CHM help in that order and opens the first that exists; when none
    // exists, the message names the HTML path.
    for (const char* name : {"benchscope.html", "benchscope.pdf", "benchscope.chm"}) {
        const QString file = QString::fromStdString(options_.locations.program_file(name));
        if (QFileInfo(file).isFile()) {
            if (!ui::open_document(file))
                ui::message(this, appTitle_,
                            QStringLiteral("Не удалось открыть файл помощи:\r%1").arg(file),
                            ui::Buttons::Ok, ui::Icon::Critical);
            return;
        }
    }
    ui::message(this, appTitle_, QStringLiteral("Не найден файл помощи:\r%1").arg(html),
                ui::Buttons::Ok, ui::Icon::Critical);
}

// ------------------------------------------------------------ firmware update

QString TfmMain::updateProgram() const {
    return QString::fromStdString(misc_.update_program);
}

// Asks for confirmation, then either hands over to the configured update program or writes a
// chosen .hex file itself: it stops every running page and the device, writes with a progress
// dialog and reports one of three outcomes.
void TfmMain::miUpDateClick() {
    if (ui::message(this, windowTitle(),
                    QStringLiteral("Вы действительно хотите перевести прибор в режим обновления?"),
                    ui::Buttons::YesNo, ui::Icon::Question) != ui::Answer::Yes)
        return;
    // An update program named in the settings ("UpdateProgram") is run
    // instead, with the instrument waiting in its bootloader.
    if (!updateProgram().isEmpty()) {
        runUpdateProgram();
        return;
    }
    auto& session = context_.session();
    // An open link is required only on the built-in path; runUpdateProgram deals with a closed
    // link itself.
    if (!session.link_open()) {
        ui::message(this, appTitle_,
                    QStringLiteral("Прибор не подключен: обновлять нечего.\rПодключите прибор и "
                                   "повторите команду."),
                    ui::Buttons::Ok, ui::Icon::Warning);
        return;
    }
    const QString file = ui::open_file(
        this, {QStringLiteral("Файл прошивки"), context_.dialogFolder("opdlgOpenUpDateFile"),
               QStringLiteral("Прошивка (*.hex)|*.HEX|Все файлы (*.*)|*.*")});
    if (file.isEmpty()) return;
    // The folder is remembered only once a file has been chosen.
    context_.setDialogFolder("opdlgOpenUpDateFile", QFileInfo(file).absolutePath());
    // The instrument is about to leave its program: nothing may be measuring.
    for (MeasuringPage* page : pages_)
        if (page->isRunning()) page->stopRun();
    // If stopping the device fails, the error is logged and the write is still attempted.
    try {
        session.device_stop();
    } catch (const std::exception& e) {
        log_line(QString::fromUtf8(e.what()));
    }

    // A null cancel text means the dialog has no cancel button. The range is 0..1 until the first
    // progress callback sets the real total.
    QProgressDialog progress(QStringLiteral("Запись прошивки в прибор. Не отключайте прибор."),
                             QString(), 0, 1, this);
    progress.setObjectName(QStringLiteral("dlgFirmwareProgress"));
    progress.setWindowTitle(QStringLiteral("Обновление прошивки"));
    // Not modal: a modal dialog runs the event loop on every step, and the
    // hot-plug handler must not close the device under the write.
    progress.setWindowModality(Qt::NonModal);
    // With both off, reaching the maximum neither hides nor resets the dialog, so value() and
    // maximum() still hold the last step when they are read below.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    // Shows the dialog at once instead of after QProgressDialog's default delay.
    progress.setMinimumDuration(0);
    progress.setValue(0);
    progress.show();
    progress.repaint();
    bool written = false;
    QString failure;
    try {
        written = session.upload_firmware(file.toStdString(), [&progress](int done, int total) {
            // Keeps the maximum at 1 or more, since a 0..0 range would turn the bar into a busy
            // indicator. done is clamped into the range: done 7 with total 5 shows 5 of 5, and
            // total 0 shows 0 of 1.
            progress.setMaximum(std::max(total, 1));
            progress.setValue(std::clamp(done, 0, std::max(total, 1)));
            // The write blocks this thread; the dialog still repaints.
            progress.repaint();
        });
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // Recorded before the dialog closes, for lastFirmwareProgress; a finished write of 120 pages
    // leaves {120, 120}.
    lastFirmwareProgress_ = {progress.value(), progress.maximum()};
    progress.close();
    // Runs whatever the outcome, so the rest of the window sees the link state the write left
    // behind.
    notifyDeviceChanged();
    // Three outcomes: written and linked again (shows the new version), written but not linked, or
    // not written (shows the exception text or a general reason, together with the file).
    if (written && session.link_open()) {
        ui::message(this, appTitle_,
                    QStringLiteral("Прошивка записана.\rВерсия прошивки прибора: %1")
                        .arg(QString::fromStdString(session.firmware_version())),
                    ui::Buttons::Ok, ui::Icon::Information);
    } else if (written) {
        ui::message(this, appTitle_,
                    QStringLiteral("Прошивка записана, но прибор не подключился снова.\r"
                                   "Переподключите прибор."),
                    ui::Buttons::Ok, ui::Icon::Warning);
    } else {
        ui::message(
            this, appTitle_,
            QStringLiteral("Прошивка не записана:\r%1\r\rФайл: %2")
                .arg(failure.isEmpty() ? QStringLiteral("файл не подходит к прибору или обмен с "
                                                        "прибором прервался")
                                       : failure,
                     file),
            ui::Buttons::Ok, ui::Icon::Critical);
    }
}

// Checks the updater exists, puts the instrument in its bootloader if it is not there yet, closes
// the device, then starts the updater from the program folder with the firmware image as its only
// argument; once the updater starts, the window closes.
void TfmMain::runUpdateProgram() {
    const QString program = updateProgram();
    const QString image =
        QString::fromStdString(options_.locations.program_file("Hex/osc_usb15_enc.hex"));
    // Checked before the instrument leaves its main program: without the
    // update program it would be stranded in its bootloader.
    if (!QFileInfo(program).isFile()) {
        ui::message(this, appTitle_,
                    QStringLiteral("Не найдена программа обновления:\r%1").arg(program),
                    ui::Buttons::Ok, ui::Icon::Critical);
        return;
    }
    auto& session = context_.session();
    try {
        // Sends main-to-bootloader only to an open link whose serial is not already a
        // bootloader's. The device is then closed so the updater can open it; errors are logged
        // and the launch still goes ahead.
        if (session.link_open() && !instrument::in_bootloader(session.serial()))
            session.link().send_command(
                instrument::CommandHeader::make(instrument::request::kMainToBootloader), nullptr,
                0);
        session.device_close();
    } catch (const std::exception& e) {
        log_line(QString::fromUtf8(e.what()));
    }
    notifyDeviceChanged();
    // If the launch fails, the device stays as it was left above and the window stays open.
    if (!ui::start_program(program, {image},
                           QString::fromStdString(options_.locations.program_dir))) {
        ui::message(this, appTitle_,
                    QStringLiteral("Не удалось запустить программу:\r%1").arg(program),
                    ui::Buttons::Ok, ui::Icon::Critical);
        return;
    }
    // Closing goes through closeEvent, as a user's close would.
    close();
}

// ------------------------------------------------------------ service buttons

void TfmMain::sendServiceRequest(uint8_t request) {
    // A command header with no payload (null, length 0); no reply is read, and any exception
    // becomes a message box.
    try {
        context_.session().link().send_command(instrument::CommandHeader::make(request), nullptr,
                                               0);
    } catch (const std::exception& e) {
        ui::message(this, appTitle_, QString::fromUtf8(e.what()), ui::Buttons::Ok,
                    ui::Icon::Critical);
    }
}

// Sends identify with instrument::kIdentifyValue and reads a one-byte reply. Only when exactly one
// byte arrives does the window title change to its text; appTitle_ stays as it was, so later
// messages keep the usual caption.
void TfmMain::btnGetIDClick() {
    try {
        auto& link = context_.session().link();
        link.send_command(instrument::CommandHeader::make(instrument::request::kIdentify,
                                                          instrument::kIdentifyValue),
                          nullptr, 0);
        uint8_t id = 0;
        if (link.read_reply(&id, 1) == 1)
            setWindowTitle(QString::fromStdString(instrument::identify_text(id)));
    } catch (const std::exception& e) {
        ui::message(this, appTitle_, QString::fromUtf8(e.what()), ui::Buttons::Ok,
                    ui::Icon::Critical);
    }
}

void TfmMain::btnMnToBlClick() {
    sendServiceRequest(instrument::request::kMainToBootloader);
}
void TfmMain::btnLedOnClick() {
    sendServiceRequest(instrument::request::kLedOn);
}
void TfmMain::btnLedOffClick() {
    sendServiceRequest(instrument::request::kLedOff);
}

// Reset stops the device session here rather than sending a service request.
void TfmMain::btnResetClick() {
    try {
        context_.session().device_stop();
    } catch (const std::exception& e) {
        ui::message(this, appTitle_, QString::fromUtf8(e.what()), ui::Buttons::Ok,
                    ui::Icon::Critical);
    }
}

// ------------------------------------------------------- calibration windows

forms::TfmAutoClbr* TfmMain::autoCalibrationWindow() {
    // Created on first use and reused afterwards; the QPointer turns null if the window is
    // deleted, and the next call then builds a new one. The saved placement is applied only on
    // creation.
    if (!autoClbr_) {
        autoClbr_ = new forms::TfmAutoClbr(context_, this);
        autoClbr_->setExtraButtonsVisible(options_.commandLine.clbr);
        if (clbrPlacement_.set)
            autoClbr_->setGeometry(clbrPlacement_.left, clbrPlacement_.top, clbrPlacement_.width,
                                   clbrPlacement_.height);
    }
    return autoClbr_;
}

forms::TfmClbr* TfmMain::coefficientCalibrationWindow() {
    if (!clbr_) {
        clbr_ = new forms::TfmClbr(context_, this);
        // Channel means come from the first page only; the answer is false when there are no pages
        // or that page gives no mean.
        clbr_->setMeanSource([this](int channel, double* value) {
            return !pages_.isEmpty() && pages_.front()->channelMean(channel, value);
        });
        if (clbrPlacement_.set)
            clbr_->setGeometry(clbrPlacement_.left, clbrPlacement_.top, clbrPlacement_.width,
                               clbrPlacement_.height);
    }
    return clbr_;
}

void TfmMain::miCalibrationClick() {
    // The device kind decides which of the two calibration windows opens; both start from the same
    // saved placement.
    QWidget* w = context_.deviceKind().is_orvx2
                     ? static_cast<QWidget*>(autoCalibrationWindow())
                     : static_cast<QWidget*>(coefficientCalibrationWindow());
    w->show();
    w->raise();
    w->activateWindow();
}

// ------------------------------------------------------------------- options

forms::TfmOptions* TfmMain::optionsDialog() {
    // Created once and reused; the spectrum page is hidden when the program runs with "-MOTOR".
    if (!options_dialog_) {
        options_dialog_ = new forms::TfmOptions(context_, this);
        options_dialog_->setSpectrumVisible(!options_.commandLine.motor);
    }
    return options_dialog_;
}

void TfmMain::miServiceSetupClick() {
    forms::TfmOptions* dialog = optionsDialog();
    const int index = pgcntrMain_->currentIndex();
    // Maps the current tab to an options page: 0 oscilloscope, 1 spectrum, 2 recorder, and any
    // other index, including 3, 4 or -1, logic.
    dialog->showPage(index == 0   ? forms::TfmOptions::Page::Oscilloscope
                     : index == 1 ? forms::TfmOptions::Page::Spectrum
                     : index == 2 ? forms::TfmOptions::Page::Recorder
                                  : forms::TfmOptions::Page::Logic);
    dialog->exec();
    // The pages replay their time bases on optionsChanged.
}

// ------------------------------------------------------------- settings files

void TfmMain::miServiceSaveSeupClick() {
    QString file = ui::save_file(
        this, {QStringLiteral("Сохранить настройки"), context_.dialogFolder("sdSaveSetup"),
               QString::fromUtf8(kSettingsFilter)});
    if (file.isEmpty()) return;
    // A case-insensitive substring test: "setup" becomes "setup.ini", while "a.INI.bak" is left as
    // it is.
    if (!file.toUpper().contains(QStringLiteral(".INI"))) file += QStringLiteral(".ini");
    // An existing file is replaced only after a Yes; the folder is remembered only after that
    // answer.
    if (QFileInfo::exists(file) &&
        ui::message(this, appTitle_, QStringLiteral("Файл %1 уже существует.\rЗаменить?").arg(file),
                    ui::Buttons::YesNo, ui::Icon::Question) != ui::Answer::Yes)
        return;
    context_.setDialogFolder("sdSaveSetup", QFileInfo(file).absolutePath());
    saveSettingsTo(file);
}

void TfmMain::miServiceOpenSeupClick() {
    const QString file = ui::open_file(
        this, {QStringLiteral("Загрузить настройки"), context_.dialogFolder("odOpenSetup"),
               QString::fromUtf8(kSettingsFilter)});
    if (file.isEmpty()) return;
    context_.setDialogFolder("odOpenSetup", QFileInfo(file).absolutePath());
    loadSettingsFrom(file);
}

// Opens the file, erases every section it holds, writes all settings including the main window's
// placement, then writes the file out. Any exception, a load error included, ends in a message and
// false.
bool TfmMain::saveSettingsTo(const QString& file) {
    try {
        ini::IniFile ini(file.toStdString());
        // A load error becomes an exception so that it reaches the same message as other failures.
        if (!ini.LoadError().empty()) throw ini::IniError(ini.LoadError());
        // Replacing the file: nothing of its old contents stays.
        for (const std::string& section : ini.ReadSections()) ini.EraseSection(section);
        writeSettings(ini, true);
        ini.UpdateFile();
        return true;
    } catch (const std::exception& e) {
        ui::message(this, appTitle_, QString::fromUtf8(e.what()), ui::Buttons::Ok,
                    ui::Icon::Critical);
        return false;
    }
}

// Fails with a message when the file is missing or does not load. Otherwise the shell settings are
// applied; no exception is caught here.
bool TfmMain::loadSettingsFrom(const QString& file) {
    if (!QFileInfo(file).isFile()) {
        ui::message(this, appTitle_, QStringLiteral("Файл %1 не найден.").arg(file),
                    ui::Buttons::Ok, ui::Icon::Critical);
        return false;
    }
    ini::IniFile ini(file.toStdString());
    if (!ini.LoadError().empty()) {
        ui::message(this, appTitle_, QString::fromStdString(ini.LoadError()), ui::Buttons::Ok,
                    ui::Icon::Critical);
        return false;
    }
    // startup is false: the settings are applied to the running window rather than as part of
    // start-up.
    readShellSettings(ini, false);
    return true;
}

}  // namespace bench::shell
