// The main window with the program's own pages, as the program starts it.
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>
#include <algorithm>

#include "benchscope/controls/osc_knob.h"
#include "benchscope/shell/pages.h"
#include "tests/benchscope/shell/shell_fixture.h"

namespace shell_test {
namespace {

class RealPagesTest : public ShellTest {};

TEST_F(RealPagesTest, StartsAndClosesWithTheRealPages) {
    configure({{{"serial", "orvx2_000391"}}});
    auto o = options();
    o.pageFactory = bench::shell::createPages;
    auto& w = start(std::move(o));
    EXPECT_EQ(w.pages().size(), 5);
    EXPECT_TRUE(context->deviceOpen());
    EXPECT_TRUE(messages.empty());
    stop();
    EXPECT_NE(ini::IniFile(settingsFile()).ReadInteger("pos", "fmMainLeft", -9999), -9999);
}

// A stop never waits for the worker, so the spectrum may start while the
// oscilloscope's worker is still ending: the spectrum's worker waits for it
// and its run still gets its frame.
TEST_F(RealPagesTest, ASpectrumRunRightAfterAnOscilloscopeStopGetsItsFrame) {
    configure(
        {{{"serial", "orvx2_000392"},
          {"signals", {{"A", {{"type", "sine"}, {"amplitude", 1.0}, {"frequency", 1000}}}}}}});
    auto o = options();
    o.pageFactory = bench::shell::createPages;
    auto& w = start(std::move(o));
    ASSERT_TRUE(context->deviceOpen());
    bench::page::MeasuringPage* osc = w.pages()[0];
    bench::page::MeasuringPage* fft = w.pages()[1];
    QSignalSpy oscStopped(osc, &bench::page::MeasuringPage::runStopped);
    QSignalSpy fftStopped(fft, &bench::page::MeasuringPage::runStopped);

    osc->cyclicRunButton()->click();
    ASSERT_TRUE(osc->isRunning());
    QTest::qWait(100);
    osc->cyclicRunButton()->click();
    EXPECT_FALSE(osc->isRunning());
    EXPECT_EQ(oscStopped.count(), 1);

    fft->singleRunButton()->click();
    ASSERT_TRUE(fft->isRunning());
    ASSERT_TRUE(waitFor([&] { return fftStopped.count() == 1; }));
    EXPECT_FALSE(fft->isRunning());
    double mean = 0;
    EXPECT_TRUE(fft->channelMean(0, &mean));
    EXPECT_TRUE(messages.empty());
}

// Workshop laptops have small screens: the window opens within the screen,
// whatever placement was saved, and stays there while the user clicks from
// page to page (each page brings its own parameter panels).
TEST_F(RealPagesTest, TheWindowStaysOnTheScreenFromPageToPage) {
    configure({{{"serial", "orvx2_000393"}}});
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const std::string placements[] = {
        "",  // first start
        "[pos]\nfmMainLeft=10\nfmMainTop=-71\nfmMainWidth=1200\nfmMainHeight=1344\n",
        "[pos]\nfmMainLeft=-300\nfmMainTop=-21\nfmMainWidth=5000\nfmMainHeight=700\n",
    };
    for (const std::string& placement : placements) {
        SCOPED_TRACE(placement);
        writeSettings(placement);
        auto o = options();
        o.pageFactory = bench::shell::createPages;
        auto& w = start(std::move(o));
        QTest::qWait(50);
        auto describe = [&] {
            const QRect f = w.frameGeometry();
            return QStringLiteral("frame %1,%2 %3x%4 min %5x%6 in %7x%8")
                .arg(f.x())
                .arg(f.y())
                .arg(f.width())
                .arg(f.height())
                .arg(w.minimumSizeHint().width())
                .arg(w.minimumSizeHint().height())
                .arg(available.width())
                .arg(available.height())
                .toStdString();
        };
        EXPECT_TRUE(available.contains(w.frameGeometry())) << describe();
        QTabBar* tabs = w.pgcntrMain()->tabBar();
        for (int i : {1, 0, 2, 0, 1}) {
            QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(i).center());
            QTest::qWait(20);
            ASSERT_EQ(w.pgcntrMain()->currentIndex(), i);
            EXPECT_TRUE(available.contains(w.frameGeometry())) << "page " << i << " " << describe();
        }
        stop();
        // What was saved lies on the screen too.
        ini::IniFile saved(settingsFile());
        const QRect r(saved.ReadInteger("pos", "fmMainLeft", -9999),
                      saved.ReadInteger("pos", "fmMainTop", -9999),
                      saved.ReadInteger("pos", "fmMainWidth", 0),
                      saved.ReadInteger("pos", "fmMainHeight", 0));
        EXPECT_TRUE(available.contains(r));
    }
}

// A button of a tool bar of the main window, as the user sees it.
QWidget* toolButtonOf(bench::shell::TfmMain& w, const char* command) {
    QAction* a = w.command(QString::fromLatin1(command));
    for (QToolBar* bar : w.findChildren<QToolBar*>())
        if (QWidget* b = bar->widgetForAction(a); b && b->isVisible()) return b;
    return nullptr;
}

// "Сброс нуля" on a spectrum in decibels keeps the decibel axis.
TEST_F(RealPagesTest, ZeroResetKeepsADecibelSpectrum) {
    configure(
        {{{"serial", "orvx2_000394"},
          {"signals", {{"A", {{"type", "sine"}, {"amplitude", 1.0}, {"frequency", 1000}}}}}}});
    auto o = options();
    o.pageFactory = bench::shell::createPages;
    auto& w = start(std::move(o));
    ASSERT_TRUE(context->deviceOpen());
    QTabBar* tabs = w.pgcntrMain()->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(1).center());
    bench::page::MeasuringPage* fft = w.pages()[1];
    ASSERT_EQ(w.activePage(), fft);
    auto* db = fft->findChild<QToolButton*>(QStringLiteral("spbtFFTCh1dB"));
    ASSERT_NE(db, nullptr);
    QTest::mouseClick(db, Qt::LeftButton);
    ASSERT_TRUE(db->isChecked());
    QSignalSpy stopped(fft, &bench::page::MeasuringPage::runStopped);
    QTest::mouseClick(fft->singleRunButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return stopped.count() == 1; }));
    using Axis = bench::controls::ScopeChart::Axis;
    const QCPRange before = fft->chart()->axisRange(Axis::Left);
    EXPECT_NEAR(before.lower, -60.1, 1e-9);

    QWidget* reset = toolButtonOf(w, "tbResetZoom");
    ASSERT_NE(reset, nullptr);
    QTest::mouseClick(reset, Qt::LeftButton);
    const QCPRange after = fft->chart()->axisRange(Axis::Left);
    EXPECT_NEAR(after.lower, before.lower, 1e-9);
    EXPECT_NEAR(after.upper, before.upper, 1e-9);
    EXPECT_TRUE(db->isChecked());
    // Channel A's peak (1 V against 0.775 V: about +2 dB) stands on it.
    const auto* chart = fft->chart();
    double peak = -1e9;
    for (int id = 0; id < chart->seriesCount(); ++id)
        for (double y : chart->seriesY(id)) peak = std::max(peak, y);
    EXPECT_GT(peak, -3.0);
    EXPECT_LT(peak, after.upper);
}

// Without an instrument the run buttons say why nothing happens, and both
// analog pages offer the same gain positions.
TEST_F(RealPagesTest, NoInstrumentRunsSayWhyAndBothPagesShareTheGainRule) {
    configure(nlohmann::json::array());
    auto o = options();
    o.pageFactory = bench::shell::createPages;
    auto& w = start(std::move(o));
    ASSERT_FALSE(context->deviceOpen());
    QTabBar* tabs = w.pgcntrMain()->tabBar();
    const char* const knobs[] = {"knOscCh1", "knFFTCh1"};
    for (int page : {0, 1}) {
        SCOPED_TRACE(page);
        QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(page).center());
        bench::page::MeasuringPage* p = w.pages()[page];
        ASSERT_EQ(w.activePage(), p);
        for (QAbstractButton* run : {p->singleRunButton(), p->cyclicRunButton()}) {
            w.statusBar()->clearMessage();
            QTest::mouseClick(run, Qt::LeftButton);
            EXPECT_FALSE(p->isRunning());
            EXPECT_FALSE(run->isChecked());
            EXPECT_EQ(w.statusBar()->currentMessage(),
                      QStringLiteral("Прибор не подключен: измерение не запущено"));
        }
        // The gain knob turns from 2 V to 5 V per division with the wheel.
        // (The oscilloscope's knobs sit in its panel, docked in the window.)
        auto* knob = w.findChild<bench::controls::TDoubleKnob*>(QString::fromLatin1(knobs[page]));
        ASSERT_NE(knob, nullptr);
        EXPECT_EQ(knob->IndexMaxEnable(), -1);
        knob->SetCurValueReal(2.0);
        const QPointF at(knob->width() / 2.0, knob->height() / 2.0);
        QWheelEvent e(at, knob->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(knob, &e);
        EXPECT_DOUBLE_EQ(knob->GetCurValueReal(), 5.0);
    }
}

}  // namespace
}  // namespace shell_test
