// TfmMain: start-up, settings, page selection, the run lock and shutdown.
#include <QAction>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QScreen>
#include <QTabWidget>
#include <QToolBar>
#include <cstdlib>
#include <iterator>

#include "benchscope/forms/auto_calibration_window.h"
#include "benchscope/instrument/calibration.h"
#include "benchscope/shell/qt_translations.h"
#include "platform/com/registry.h"
#include "tests/benchscope/shell/shell_fixture.h"

namespace shell_test {
namespace {

namespace ins = bench::instrument;
using bench::shell::CommandLine;

// Empty subclass of ShellTest, so these tests share its helpers under their own suite name.
class MainWindowTest : public ShellTest {};

// On a first start the frame's centre must lie at most 2 pixels (Manhattan length) from the centre
// of the primary screen's available area, and the whole frame must fit inside that area; the
// streamed numbers only explain a failure.
TEST_F(MainWindowTest, FirstStartCentresTheWindow) {
    configure(nlohmann::json::array());
    auto& w = start();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((w.frameGeometry().center() - available.center()).manhattanLength(), 2)
        << available.x() << "," << available.y() << " " << available.width() << "x"
        << available.height() << " frame " << w.frameGeometry().x() << "," << w.frameGeometry().y()
        << " " << w.frameGeometry().width() << "x" << w.frameGeometry().height() << " min "
        << w.minimumSizeHint().width() << "x" << w.minimumSizeHint().height();
    EXPECT_TRUE(available.contains(w.frameGeometry()));
}

TEST_F(MainWindowTest, SettingsSurviveACloseAndANewStart) {
    configure(nlohmann::json::array());
    {
        // The inner scope keeps this reference from being used after stop(); the second start()
        // below returns a fresh one.
        auto& w = start();
        w.setGeometry(40, 50, 640, 480);
        w.pgcntrMain()->setCurrentIndex(2);
        // Each value goes to a different store: options, context fields, a per-dialog folder and a
        // page's own field (fake[0]->level), so the reload checks each of them.
        context->options.count_osc_sample_pipe = 16384;
        context->options.rec_hide_time = true;
        context->deviceNumber = QStringLiteral("000777");
        context->setDialogFolder("sdSaveFileData", QStringLiteral("/srv/measurements"));
        fake[0]->level = 1.25;
        stop();
    }
    // The settings file must exist after stop() for the second start to read these values back.
    ASSERT_TRUE(fs::exists(settingsFile()));
    auto& w = start();
    EXPECT_EQ(w.geometry(), QRect(40, 50, 640, 480));
    EXPECT_EQ(w.pgcntrMain()->currentIndex(), 2);
    EXPECT_EQ(context->options.count_osc_sample_pipe, 16384);
    EXPECT_TRUE(context->options.rec_hide_time);
    EXPECT_EQ(context->deviceNumber, QStringLiteral("000777"));
    EXPECT_EQ(context->dialogFolder("sdSaveFileData"), QStringLiteral("/srv/measurements"));
    // A folder that was never set keeps its default: odOpenClbr points at the koef subfolder of
    // the program folder.
    EXPECT_EQ(context->dialogFolder("odOpenClbr").toStdString(), programDir() + "/koef");
    EXPECT_DOUBLE_EQ(fake[0]->level, 1.25);
}

TEST_F(MainWindowTest, SettingsWrittenWithCommaDecimalsAreRead) {
    configure(nlohmann::json::array());
    // CRLF line ends and a decimal comma: -1,75 must read as -1.75, and geometry and the [system]
    // wait come from the same file.
    writeSettings(
        "[pos]\r\nfmMainLeft=30\r\nfmMainTop=40\r\nfmMainWidth=500\r\nfmMainHeight=400\r\n"
        "[main]\r\ntrigger_level_ch1=-1,75\r\n[system]\r\nwait_reset_trigger=450\r\n");
    auto& w = start();
    EXPECT_EQ(w.geometry(), QRect(30, 40, 500, 400));
    EXPECT_DOUBLE_EQ(fake[0]->level, -1.75);
    EXPECT_EQ(context->waitResetTriggerMs, 450);
    // stop() rewrites the file, so the check below sees what the program wrote, not the text the
    // test wrote.
    stop();
    // Written back with ".".
    ini::IniFile ini(settingsFile());
    EXPECT_EQ(ini.ReadString("main", "trigger_level_ch1", ""), "-1.75");
}

TEST_F(MainWindowTest, ActivePageIndexClampedAndHiddenPagesSkipped) {
    configure(nlohmann::json::array());
    struct Case {
        int stored;
        bool motor;
        int want;
    };
    // Without motor the stored index is clamped to the five pages 0..4 (99 gives 4, -2 gives 0);
    // with motor tabs 1 and 3 are hidden, so a stored 1 moves on to 2 and a stored 3 to 4, the
    // next visible page.
    for (const Case& c : {Case{3, false, 3}, Case{99, false, 4}, Case{-2, false, 0},
                          Case{1, true, 2}, Case{3, true, 4}}) {
        SCOPED_TRACE(::testing::Message() << c.stored << (c.motor ? " motor" : ""));
        // Plain LF line ends here, unlike the CRLF file above; each case writes a fresh file.
        writeSettings("[misc]\nActivePageIndex=" + std::to_string(c.stored) + "\n");
        CommandLine cl;
        cl.motor = c.motor;
        auto& w = start(cl);
        EXPECT_EQ(w.pgcntrMain()->currentIndex(), c.want);
        // The motor command line also retitles the window and shows the pressure sensor.
        if (c.motor) {
            EXPECT_FALSE(w.pgcntrMain()->isTabVisible(1));
            EXPECT_FALSE(w.pgcntrMain()->isTabVisible(3));
            EXPECT_EQ(w.windowTitle(), QStringLiteral("USB Tarnhold"));
            EXPECT_TRUE(context->showPressureSensor);
        }
        // Each case needs its own start so that the settings written at the top of the loop are
        // the ones read.
        stop();
    }
}

TEST_F(MainWindowTest, NoInstrumentShowsItsMessageAndCommandsStaySilent) {
    configure(nlohmann::json::array());
    // Exchange errors are switched on and debug is set, so the silence below comes from the
    // missing device, not from the settings.
    writeSettings("[system]\nshow_exchange_error=1\n");
    CommandLine cl;
    cl.debug = true;
    auto& w = start(cl);
    EXPECT_EQ(messageTexts(), std::vector<QString>{kNotInitialisedMessage});
    EXPECT_FALSE(context->deviceOpen());
    // The file's setting reaches the link's own settings even though no device is open.
    EXPECT_TRUE(context->session().link().settings().show_exchange_error);

    // Kept so the last check shows that btnGetIDClick wrote no identifier into the title.
    const QString title = w.windowTitle();
    w.btnGetIDClick();
    w.btnLedOnClick();
    w.btnLedOffClick();
    w.btnMnToBlClick();
    w.btnResetClick();
    // Direct calls on the closed link return 0 for both sending and reading and add no message.
    EXPECT_EQ(
        context->link().send_command(ins::CommandHeader::make(ins::request::kLedOn), nullptr, 0),
        0);
    uint8_t byte = 0;
    EXPECT_EQ(context->link().read_reply(&byte, 1), 0);
    // Still one message: five service commands and two link calls added none to the start-up one.
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(w.windowTitle(), title);
}

TEST_F(MainWindowTest, InstrumentInItsBootloaderShowsTheUpdateMessage) {
    // A device reported in its bootloader is left closed, both in the context and in the
    // simulator, and the user gets the update message instead.
    configure({{{"serial", "orvx2_000301"}, {"bootloader_mode", true}}});
    start();
    EXPECT_EQ(messageTexts(), std::vector<QString>{kBootloaderMessage});
    EXPECT_FALSE(context->deviceOpen());
    EXPECT_FALSE(sim::Bench::instance().status("orvx2_000301").open);
}

TEST_F(MainWindowTest, OpensEachFamilyWithItsCalibration) {
    struct Case {
        const char* serial;
        bool opens;
        bool orvx2;
    };
    for (const Case& c : {Case{"orvx2_000311", true, true}, Case{"orv25_000312", true, true},
                          Case{"oltde_000313", true, false}, Case{"ofull_000314", false, false}}) {
        SCOPED_TRACE(c.serial);
        configure({{{"serial", c.serial}}});
        // Cleared so one round's messages do not reach the next.
        messages.clear();
        auto& w = start();
        EXPECT_EQ(context->deviceOpen(), c.opens);
        if (!c.opens) {
            // ScopeCore's device component does not take this family.
            EXPECT_EQ(messageTexts(), std::vector<QString>{kNotInitialisedMessage});
            stop();
            continue;
        }
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(context->deviceKind().is_orvx2, c.orvx2);
        // The calibration menu item follows the layout: it is visible only for orvx2-layout
        // devices.
        EXPECT_EQ(w.command(QStringLiteral("miCalibration"))->isVisible(), c.orvx2);
        // The first page was told about the new device at least once.
        EXPECT_GT(fake[0]->deviceChanges, 0);
        // The tables come from the instrument's flash.
        const auto flash = sim::Bench::instance().calibration(c.serial);
        // The expected tables are rebuilt from the simulator's flash bytes with the same loader
        // and layout, then compared with both the tables and the raw block the program kept.
        ins::CalibrationBlock block{};
        std::copy(flash.begin(), flash.end(), block.begin());
        ins::CalibrationTables want;
        const auto result = ins::load_calibration(
            c.orvx2 ? ins::CalibrationLayout::Orvx2 : ins::CalibrationLayout::Older, block, false,
            want);
        // The flash calibration must pass the plausibility check, so this round covers the normal
        // load and not the reference fallback.
        EXPECT_TRUE(result.plausible);
        EXPECT_EQ(context->calibration, want);
        EXPECT_EQ(context->calibrationBlock, block);
        stop();
    }
}

TEST_F(MainWindowTest, ImplausibleCalibrationAsksToRecalibrate) {
    // Erased calibration flash; the queued Yes answers the recalibration question.
    configure({{{"serial", "orvx2_000321"}, {"calibration", {{"erased", true}}}}});
    answers.push_back(ui::Answer::Yes);
    auto& w = start();
    // Exactly one message, the Yes/No calibration question; Yes opens the auto-calibration window.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].caption, QStringLiteral("Калибровка"));
    EXPECT_EQ(messages[0].text, kImplausibleCalibration);
    EXPECT_EQ(messages[0].buttons, ui::Buttons::YesNo);
    EXPECT_TRUE(w.autoCalibrationWindow()->isVisible());
    // The reference values stand in for what the flash could not give.
    EXPECT_EQ(context->calibration, ins::orvx2_reference_tables(false));
}

TEST_F(MainWindowTest, AboutBoxNamesTheProgramAndTheFirmwareVersion) {
    configure({{{"serial", "orvx2_000323"}}});
    auto& w = start();
    // Start-up messages are cleared so the About box is messages[0].
    messages.clear();
    auto* about = w.findChild<QAction*>(QStringLiteral("miAbout"));
    ASSERT_NE(about, nullptr);
    about->trigger();
    ASSERT_EQ(messages.size(), 1u);
    // The text must hold the build's version and the firmware version that the session reports.
    EXPECT_TRUE(
        messages[0].text.contains(QStringLiteral("Версия программы: " BENCHSCOPE_TEST_VERSION)))
        << messages[0].text.toStdString();
    EXPECT_TRUE(messages[0].text.contains(
        QString::fromStdString("\"прошивки\": " + context->session().firmware_version())))
        << messages[0].text.toStdString();
}

TEST_F(MainWindowTest, ImplausibleCalibrationOfAnOlderDeviceUsesReferencesSilently) {
    // The same erased flash on an older-layout device: no question, only the older reference
    // tables.
    configure({{{"serial", "oltde_000322"}, {"calibration", {{"erased", true}}}}});
    start();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(context->calibration, ins::reference_tables(ins::CalibrationLayout::Older, false));
}

TEST_F(MainWindowTest, AFailingStartUpStepShowsItsCodeAndStartUpGoesOn) {
    configure({{{"serial", "orvx2_000331"}}});
    failLoadPage = 1;  // page 2's settings: step 13
    // Step 13 is shown in hexadecimal as D, and start-up goes on, so the device still opens.
    start();
    EXPECT_EQ(messageTexts(),
              std::vector<QString>{QStringLiteral("Ошибка инициализации. Код:    D")});
    EXPECT_TRUE(context->deviceOpen());
    // Both codes fill a four-character field after the colon and space: 13 gives "   D", 0x27
    // gives "  27".
    EXPECT_EQ(bench::shell::init_error_text(0x27),
              QStringLiteral("Ошибка инициализации. Код:   27"));
}

TEST_F(MainWindowTest, RunLockAndControlCommands) {
    configure(nlohmann::json::array());
    auto& w = start();
    // Before any run there is nothing to stop.
    EXPECT_FALSE(w.command(QStringLiteral("miControlStop"))->isEnabled());
    // A cyclic run presses the first page's cyclic button and takes the run lock.
    w.miControlRunClick();
    EXPECT_TRUE(fake[0]->cyclicRunButton()->isChecked());
    EXPECT_TRUE(w.runLocked());
    // Every page but the running first one is disabled, as are the listed commands, while tbtnStop
    // stays usable.
    for (int i = 1; i < 5; ++i) EXPECT_FALSE(w.pgcntrMain()->isTabEnabled(i)) << i;
    for (const char* name :
         {"miControlRunSingle", "miControlRun", "miFileOpen", "miFileExit", "miEditClear",
          "miServiceSetup", "miServiceSaveSeup", "miUpDate", "tbtnFFT"})
        EXPECT_FALSE(w.command(QString::fromLatin1(name))->isEnabled()) << name;
    EXPECT_TRUE(w.command(QStringLiteral("tbtnStop"))->isEnabled());
    // A second "Циклический запуск" does not release the button.
    w.miControlRunClick();
    EXPECT_TRUE(fake[0]->cyclicRunButton()->isChecked());

    // Stop releases the button and the lock and enables all five pages again.
    w.miControlStopClick();
    EXPECT_FALSE(fake[0]->cyclicRunButton()->isChecked());
    EXPECT_FALSE(w.runLocked());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(w.pgcntrMain()->isTabEnabled(i)) << i;
    EXPECT_TRUE(w.command(QStringLiteral("miFileOpen"))->isEnabled());   // the page handles it
    EXPECT_FALSE(w.command(QStringLiteral("miFileSave"))->isEnabled());  // it does not
    EXPECT_TRUE(w.command(QStringLiteral("miServiceSetup"))->isEnabled());

    // A single run goes through the same lock and stop.
    w.miControlRunSingleClick();
    EXPECT_TRUE(fake[0]->singleRunButton()->isChecked());
    w.miControlStopClick();
    EXPECT_FALSE(fake[0]->singleRunButton()->isChecked());
    // Five run and stop commands give four clicks: the repeated cyclic run is the one that did not
    // press the button again.
    EXPECT_EQ(fake[0]->clicks, 4);
}

TEST_F(MainWindowTest, PageChangeSetsHintsTitleAndZoom) {
    configure(nlohmann::json::array());
    auto& w = start();
    // Page 2 rewrites the status tips of Open and Clear to speak of the recorder.
    w.tbtnOscClick(2);
    EXPECT_EQ(w.pgcntrMain()->currentIndex(), 2);
    EXPECT_EQ(w.command(QStringLiteral("miFileOpen"))->statusTip(),
              QStringLiteral("Открыть файл с данными самописца"));
    EXPECT_EQ(w.command(QStringLiteral("miEditClear"))->statusTip(),
              QStringLiteral("Очистить окно самописца"));
    // Page 4 hides the PCM save item; its file suffix adds " - engine.dat" to the title, and page
    // 0 shows the bare title again.
    w.tbtnOscClick(4);
    EXPECT_FALSE(w.command(QStringLiteral("miFileSavePCM"))->isVisible());
    fake[4]->setSuffix(QStringLiteral("engine.dat"));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("BenchScope - engine.dat"));
    w.tbtnOscClick(0);
    EXPECT_EQ(w.windowTitle(), QStringLiteral("BenchScope"));

    // Zoom toggles set the chart's mouse zoom; a page change turns vertical off.
    using Z = bench::controls::ScopeChart::ZoomMode;
    auto* chart = fake[0]->chart();
    // From Horizontal, tbZoom toggles the vertical part and tbZoomHoriz the horizontal:
    // Horizontal, Both, Vertical, Off.
    EXPECT_EQ(chart->zoomMode(), Z::Horizontal);
    w.command(QStringLiteral("tbZoom"))->trigger();
    EXPECT_EQ(chart->zoomMode(), Z::Both);
    w.command(QStringLiteral("tbZoomHoriz"))->trigger();
    EXPECT_EQ(chart->zoomMode(), Z::Vertical);
    w.command(QStringLiteral("tbZoom"))->trigger();
    EXPECT_EQ(chart->zoomMode(), Z::Off);
    // miZoom is triggered before the round trip through page 1, so tbZoom ends unchecked whatever
    // miZoom set.
    w.command(QStringLiteral("miZoom"))->trigger();
    w.tbtnOscClick(1);
    w.tbtnOscClick(0);
    EXPECT_FALSE(w.command(QStringLiteral("tbZoom"))->isChecked());

    // "Сброс нуля": the spectrum keeps its zero at the bottom.
    auto* spectrum = fake[1]->chart();
    // The reset acts on the current page's chart, so each range is set before switching to that
    // page.
    spectrum->setAxisRange(bench::controls::ScopeChart::Axis::Left, -3, 7);
    w.tbtnOscClick(1);
    w.tbResetZoomClick();
    // From -3..7 the spectrum keeps its span of 10 and starts at 0, giving 0..10.
    EXPECT_DOUBLE_EQ(spectrum->axisRange(bench::controls::ScopeChart::Axis::Left).lower, 0);
    EXPECT_DOUBLE_EQ(spectrum->axisRange(bench::controls::ScopeChart::Axis::Left).upper, 10);
    chart->setAxisRange(bench::controls::ScopeChart::Axis::Left, -3, 7);
    w.tbtnOscClick(0);
    w.tbResetZoomClick();
    // The oscillogram's -3..7 resets to a lower bound of -5, unlike the spectrum's 0.
    EXPECT_DOUBLE_EQ(chart->axisRange(bench::controls::ScopeChart::Axis::Left).lower, -5);
}

TEST_F(MainWindowTest, ServiceButtonsAgainstTheSimulator) {
    configure({{{"serial", "orvx2_000341"}}});
    CommandLine cl;
    cl.debug = true;
    auto& w = start(cl);
    ASSERT_TRUE(context->deviceOpen());
    // Debug shows the service toolbar.
    EXPECT_FALSE(w.findChild<QToolBar*>(QStringLiteral("tbService"))->isHidden());
    w.btnGetIDClick();
    // GetID writes the identifier reply into the title.
    EXPECT_EQ(w.windowTitle(), QStringLiteral("In main application (ID=0xaa)"));
    w.btnLedOnClick();
    // The LED state is read back from the simulator, not from the window.
    EXPECT_TRUE(sim::Bench::instance().status("orvx2_000341").led);
    w.btnLedOffClick();
    EXPECT_FALSE(sim::Bench::instance().status("orvx2_000341").led);
    w.btnResetClick();
    // Reset on an open device raises no message.
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainWindowTest, ServiceButtonsHiddenWithoutDebug) {
    configure(nlohmann::json::array());
    auto& w = start();
    EXPECT_TRUE(w.findChild<QToolBar*>(QStringLiteral("tbService"))->isHidden());
}

TEST_F(MainWindowTest, ExchangeErrorsShownOnlyWhenAskedFor) {
    for (bool show : {false, true}) {
        SCOPED_TRACE(show);
        configure({{{"serial", "orvx2_000351"}}});
        // An empty string writes a settings file without the switch, so the off case relies on the
        // default.
        writeSettings(show ? "[system]\nshow_exchange_error=1\n" : "");
        messages.clear();
        auto& w = start();
        ASSERT_TRUE(context->deviceOpen());
        // A write error injected after opening makes the LED command fail.
        sim::Bench::instance().addLinkFault("orvx2_000351", {sim::LinkFaultKind::WriteError, 0, 1});
        w.btnLedOnClick();
        // Lets any queued error report reach messages before it is counted.
        QApplication::processEvents();
        if (show) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_TRUE(messages[0].text.startsWith(
                QStringLiteral("Во время обмена произошла ошибка.\rКод ошибки: ")))
                << messages[0].text.toStdString();
        } else {
            EXPECT_TRUE(messages.empty());
        }
        // Stopped before the next round reconfigures the bench.
        stop();
    }
}

TEST_F(MainWindowTest, ArrivalOpensAndRemovalOfTheLinkCloses) {
    configure(nlohmann::json::array());
    start();
    ASSERT_FALSE(context->deviceOpen());
    // Connected after start(), so the count holds only the changes caused by hot-plugging.
    int changes = 0;
    QObject::connect(context.get(), &bench::page::BenchContext::deviceChanged,
                     [&changes] { ++changes; });

    auto& bench = sim::Bench::instance();
    const std::string first = bench.addDevice({{"serial", "orvx2_000361"}});
    // The first device's arrival opens it and emits deviceChanged once.
    ASSERT_TRUE(waitFor([this] { return context->deviceOpen(); }));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(context->deviceKind().is_orvx2);

    // Another device comes and goes: the open one stays.
    const std::string second = bench.addDevice({{"serial", "orvx2_000362"}});
    // The second device's arrival and removal are both delivered and given time to be handled, so
    // the unchanged state below is not a race.
    bench.removeDevice(second);
    ASSERT_TRUE(bench.waitForEvents());
    QTest::qWait(50);
    QApplication::processEvents();
    EXPECT_TRUE(context->deviceOpen());
    EXPECT_EQ(changes, 1);

    // Unplugging the open device closes it, which is the second change.
    bench.unplug(first);
    ASSERT_TRUE(waitFor([this] { return !context->deviceOpen(); }));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(messages.size(), 1u);  // only the start-up message
}

// A synthetic image for the virtual instrument's bootloader, stamped with
// `version`.
std::string make_firmware_image(const fs::path& file, const std::string& version) {
    const std::string command =
        "python3 " + std::string(SCOPE_SOURCE_DIR) +
        "/tests/scopecore/firmware/make_image.py --family orvx2 --version " + version +
        " --date 01/12/26 " + file.string();
    // A failing script fails the calling test through EXPECT, but the path is still returned.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file.string();
}

TEST_F(MainWindowTest, FirmwareUpdateWritesTheChosenImageThroughScopeCore) {
    // The device reports firmware 2.5, so minor number 5 shows whether it was rewritten.
    configure(
        {{{"serial", "orvx2_000371"}, {"firmware", {{"version", "2.5"}, {"date", "15/03/12"}}}}});
    auto& w = start();
    ASSERT_TRUE(context->deviceOpen());
    QAction* item = w.command(QStringLiteral("miUpDate"));
    ASSERT_NE(item, nullptr);
    // Asked and refused: nothing happens.
    messages.clear();
    // No answer is queued here, so the question is the only message.
    item->trigger();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text,
              QStringLiteral("Вы действительно хотите перевести прибор в режим обновления?"));
    EXPECT_TRUE(context->deviceOpen());

    // Agreed, but no file chosen: nothing happens either.
    answers.push_back(ui::Answer::Yes);
    // With nextFile empty no file is chosen, and only the question is added.
    nextFile.clear();
    item->trigger();
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_TRUE(context->deviceOpen());

    // A file that is no image for this instrument: it keeps its firmware.
    const std::string junk = (dir_ / "junk.hex").string();
    std::ofstream(junk) << ":00000001FF\n";
    answers.push_back(ui::Answer::Yes);
    nextFile = QString::fromStdString(junk);
    item->trigger();
    // Question plus failure report make messages 3 and 4, with the failure text at index 3.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_TRUE(messages[3].text.startsWith(QStringLiteral("Прошивка не записана:\r")))
        << messages[3].text.toStdString();
    EXPECT_EQ(sim::Bench::instance().status("orvx2_000371").firmware.minor, 5);

    // The image: written page by page under the progress dialog, and the
    // instrument is back with its new version.
    const std::string image = make_firmware_image(dir_ / "orvx2-2.6.hex", "2.6");
    answers.push_back(ui::Answer::Yes);
    nextFile = QString::fromStdString(image);
    item->trigger();
    // Question plus success report, whose text quotes the version and date stamped into the image.
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[5].text.toStdString(),
              "Прошивка записана.\rВерсия прошивки прибора: 2.6 (01/12/26)");
    EXPECT_EQ(sim::Bench::instance().status("orvx2_000371").firmware.minor, 6);
    // The last progress report reached its total, so every page was written.
    const auto [done, total] = w.lastFirmwareProgress();
    EXPECT_GT(total, 0);
    EXPECT_EQ(done, total);
    EXPECT_TRUE(context->deviceOpen());
    // The chosen image's folder is kept for the next update dialog.
    EXPECT_EQ(context->dialogFolder("opdlgOpenUpDateFile").toStdString(), dir_.string());
}

TEST_F(MainWindowTest, FirmwareUpdateWithoutAnInstrumentSaysSo) {
    configure(nlohmann::json::array());
    auto& w = start();
    messages.clear();
    // Yes passes the question; the second message then says there is no device.
    answers.push_back(ui::Answer::Yes);
    w.command(QStringLiteral("miUpDate"))->trigger();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].text.startsWith(QStringLiteral("Прибор не подключен")));
}

// ScopeCore's own questions at open reach the user as our message boxes:
// an instrument with old firmware is offered the update of its image.
TEST_F(MainWindowTest, UpdateOfferedAtOpenIsAskedInOurMessageBox) {
    configure(
        {{{"serial", "orvx2_000391"}, {"firmware", {{"version", "2.5"}, {"date", "15/03/12"}}}}});
    // A 2.6 image in the folder named by SCOPE_FIRMWARE_DIR is newer than the device's 2.5, so
    // opening offers the update.
    const fs::path folder = dir_ / "firmware";
    fs::create_directories(folder);
    make_firmware_image(folder / "RCDATA_k2_usb15_enc.hex", "2.6");
    setenv("SCOPE_FIRMWARE_DIR", folder.c_str(), 1);
    // No refuses the offer.
    answers.push_back(ui::Answer::No);
    start();
    // Unset right after start so later tests do not see the folder.
    unsetenv("SCOPE_FIRMWARE_DIR");
    ASSERT_FALSE(messages.empty());
    // In the desktop's language (LANG), as ScopeCore words it.
    EXPECT_TRUE(messages[0].caption == QStringLiteral("Ошибка") ||
                messages[0].caption == QStringLiteral("Error"))
        << messages[0].caption.toStdString();
    EXPECT_EQ(messages[0].buttons, ui::Buttons::YesNo);
    EXPECT_TRUE(messages[0].text.contains(QStringLiteral("нуждается в обновлении прошивки")) ||
                messages[0].text.contains(QStringLiteral("needs to update the firmware")))
        << messages[0].text.toStdString();
    // The text shown carries no '\n'.
    EXPECT_FALSE(messages[0].text.contains(QLatin1Char('\n')));
    // Refused: the instrument keeps its firmware and is not used.
    EXPECT_FALSE(context->deviceOpen());
    EXPECT_EQ(sim::Bench::instance().status("orvx2_000391").firmware.minor, 5);
}

// A settings file that names an update program keeps the old way: the
// instrument waits in its bootloader for that program.
TEST_F(MainWindowTest, FirmwareUpdateProgramFromTheSettings) {
    configure({{{"serial", "orvx2_000372"}}});
    // The named program does not exist yet, so the first update attempt only reports it.
    const std::string program = programDir() + "/USBBootloader";
    writeSettings("[misc]\nUpdateProgram=" + program + "\n");
    auto& w = start();
    ASSERT_TRUE(context->deviceOpen());
    // No such program: the instrument is left alone.
    messages.clear();
    answers.push_back(ui::Answer::Yes);
    w.miUpDateClick();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].text.startsWith(QStringLiteral("Не найдена программа обновления:\r")));
    EXPECT_TRUE(context->deviceOpen());

    // The file now exists, so the update goes on and started records the launched program.
    std::ofstream(program) << "#!/bin/sh\n";
    answers.push_back(ui::Answer::Yes);
    w.miUpDateClick();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first.toStdString(), program);
    // The single argument is the hex image in the program folder's Hex subfolder.
    EXPECT_EQ(started[0].second,
              QStringList{QString::fromStdString(programDir() + "/Hex/osc_usb15_enc.hex")});
    // Handing over closes the device and hides the window, and the device is then found waiting in
    // its bootloader.
    EXPECT_FALSE(context->deviceOpen());
    EXPECT_FALSE(w.isVisible());
    ASSERT_TRUE(sim::Bench::instance().waitForEvents());
    EXPECT_EQ(sim::Bench::instance().status("orvx2_000372").mode, sim::Mode::Bootloader);
}

TEST_F(MainWindowTest, MandatoryUpdateModeClosesAfterTheOpen) {
    configure({{{"serial", "orvx2_000381"}}});
    CommandLine cl;
    // Update mode 2 is passed on to the session, and the window hides itself once the open is
    // done.
    cl.update_mode = 2;
    auto& w = start(cl);
    EXPECT_EQ(context->session().update_mode(), 2);
    ASSERT_TRUE(waitFor([&w] { return !w.isVisible(); }));
}

TEST_F(MainWindowTest, SettingsFileFromTheServiceMenu) {
    configure(nlohmann::json::array());
    auto& w = start();
    fake[0]->level = 3.5;
    context->options.count_fft_sample_pipe = 4096;
    // A name without an extension is saved as mine.ini.
    nextFile = QString::fromStdString((dir_ / "mine").string());
    w.miServiceSaveSeupClick();
    const fs::path saved = dir_ / "mine.ini";
    ASSERT_TRUE(fs::exists(saved));
    // The save dialog remembers that file's folder.
    EXPECT_EQ(context->dialogFolder("sdSaveSetup").toStdString(), dir_.string());

    // Replacing asks first; "No" keeps the file as it is.
    fake[0]->level = 9;
    nextFile = QString::fromStdString(saved.string());
    w.miServiceSaveSeupClick();
    // messages[0] is the start-up message and [1] the replace question, refused because no answer
    // is queued.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].text, QStringLiteral("Файл %1 уже существует.\rЗаменить?").arg(nextFile));
    // The file still holds 3.5, not the later 9.
    EXPECT_DOUBLE_EQ(ini::IniFile(saved.string()).ReadFloat("main", "trigger_level_ch1", 0), 3.5);

    fake[0]->level = 0;
    context->options.count_fft_sample_pipe = 8192;
    // Open reads the file that nextFile still names back into the page and the options.
    w.miServiceOpenSeupClick();
    EXPECT_DOUBLE_EQ(fake[0]->level, 3.5);
    EXPECT_EQ(context->options.count_fft_sample_pipe, 4096);

    nextFile = QString::fromStdString((dir_ / "missing.ini").string());
    // A missing file returns false and adds one message.
    EXPECT_FALSE(w.loadSettingsFrom(nextFile));
    EXPECT_EQ(messages.size(), 3u);
}

TEST_F(MainWindowTest, FileToolBarLayoutLivesInTheRegistry) {
    configure(nlohmann::json::array());
    auto& w = start();
    // Set as Print, Open, but stored under HKEY_CURRENT_USER as the comma-joined
    // "miFileOpen,miFilePrint" and read back in that order.
    w.setFileToolBarCommands({QStringLiteral("miFilePrint"), QStringLiteral("miFileOpen")});
    stop();
    std::string value;
    ASSERT_EQ(com::reg::getString(HKEY_CURRENT_USER, "Software\\Valtrek\\OrvexApp\\tbFileKey",
                                  "tbFileValue", &value),
              ERROR_SUCCESS);
    EXPECT_EQ(value, "miFileOpen,miFilePrint");
    auto& again = start();
    EXPECT_EQ(again.fileToolBarCommands(),
              (QStringList{QStringLiteral("miFileOpen"), QStringLiteral("miFilePrint")}));
}

TEST_F(MainWindowTest, HelpFileOrItsMessage) {
    configure(nlohmann::json::array());
    auto& w = start();
    messages.clear();
    w.miHelpClick();
    // Without the help file the message names the path that was searched.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text.toStdString(),
              "Не найден файл помощи:\r" + programDir() + "/benchscope.html");
    // Once the file exists it goes to opened instead of a message.
    std::ofstream(programDir() + "/benchscope.html") << "<html/>";
    w.miHelpClick();
    EXPECT_EQ(opened,
              std::vector<QString>{QString::fromStdString(programDir() + "/benchscope.html")});
}

// The build puts the program's own help beside it, in Russian, with the
// sections the help command leads to.
TEST(ShippedHelp, IsHtmlBesideTheProgram) {
    // BENCHSCOPE_SHIPPED_HELP names the built help file; it must be readable, declare Russian and
    // contain every listed anchor and section title.
    std::ifstream in(BENCHSCOPE_SHIPPED_HELP);
    ASSERT_TRUE(in.good()) << BENCHSCOPE_SHIPPED_HELP;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<html lang=\"ru\">"), std::string::npos);
    for (const char* section : {"id=\"osc\"", "id=\"fft\"", "id=\"lan\"", "Обновление ПО"})
        EXPECT_NE(text.find(section), std::string::npos) << section;
}

// Qt's own buttons speak the interface's language.
TEST(QtTranslations, DialogButtonsInRussian) {
    // An unknown language code loads nothing and returns false; "ru" must succeed and change the
    // standard button texts.
    EXPECT_FALSE(
        bench::shell::install_qt_translations(*QCoreApplication::instance(), QStringLiteral("xx")));
    ASSERT_TRUE(
        bench::shell::install_qt_translations(*QCoreApplication::instance(), QStringLiteral("ru")));
    QDialogButtonBox box(QDialogButtonBox::Yes | QDialogButtonBox::No | QDialogButtonBox::Cancel);
    EXPECT_TRUE(box.button(QDialogButtonBox::Yes)->text().contains(QStringLiteral("Да")));
    EXPECT_TRUE(box.button(QDialogButtonBox::Cancel)->text().contains(QStringLiteral("Отмена")));
}

}  // namespace
}  // namespace shell_test
