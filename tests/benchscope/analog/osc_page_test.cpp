// The oscilloscope page without an instrument: its handlers, drawing, view
// and settings, driven as the user (or the main window) drives them.
#include "benchscope/analog/osc_page.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>

#include "benchscope/controls/osc_knob.h"
#include "benchscope/controls/scope_chart.h"
#include "benchscope/page/bench_context.h"
#include "platform/ini/IniFile.h"

namespace bench::analog {
namespace {

using controls::ScopeChart;
using Axis = ScopeChart::Axis;

OscFrame sine_frame(int n, double td, double amplitude, double freq, int trigger, bool a_on,
                    bool b_on, double offset = 0) {
    OscFrame f;
    f.td = td;
    f.a_on = a_on;
    f.b_on = b_on;
    for (int i = 0; i < n; ++i) {
        const double t = (i - trigger) * td;
        f.a.push_back(offset + amplitude * std::sin(2 * std::numbers::pi * freq * t));
        f.b.push_back(0.5 * amplitude * std::cos(2 * std::numbers::pi * freq * t));
    }
    f.count_a = a_on ? n : 0;
    f.count_b = b_on ? n : 0;
    f.trigger_a = a_on ? trigger : 0;
    f.trigger_b = b_on ? trigger : 0;
    return f;
}

// Sends the press and the release straight to the chart at the same point with no move between
// them, so the chart sees a click and not a drag; the release carries no held buttons because the
// only one has just been let go.
void click_chart(ScopeChart* chart, QPoint at, Qt::MouseButton button) {
    QMouseEvent press(QEvent::MouseButtonPress, at, chart->mapToGlobal(at), button, button,
                      Qt::NoModifier);
    QApplication::sendEvent(chart, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, chart->mapToGlobal(at), button,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(chart, &release);
}

// Each test gets a fresh context and page; the context is declared first, so it is built before
// the page that takes it by reference and destroyed after it.
class OscPageTest : public ::testing::Test {
protected:
    // The window must be exposed and replotted before any test maps values to pixels, since the
    // axis rectangle has no real geometry until the layout has run; a failed wait ends the test
    // here.
    void SetUp() override {
        page.resize(1000, 640);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        chart()->replot();
    }

    const OscPage::Controls& ui() const { return page.controls(); }
    ScopeChart* chart() const { return page.controls().chOsc; }
    const OscPage::ChartItems& items() const { return page.chartItems(); }
    QCPRange range(Axis a) const { return chart()->axisRange(a); }
    // A click toggles the switch, so it is clicked only while B is off; clicking it while on would
    // switch B off instead.
    void switch_on_b() {
        if (!ui().sbOscOnCh[1]->isChecked()) ui().sbOscOnCh[1]->click();
    }

    page::BenchContext context;
    OscPage page{context};
};

TEST_F(OscPageTest, StartsAsAnIdleOscilloscope) {
    EXPECT_EQ(page.pageTitle(), QStringLiteral("Осциллограф"));
    EXPECT_EQ(page.singleRunButton()->text(), QStringLiteral("Однокр."));
    EXPECT_EQ(page.cyclicRunButton()->text(), QStringLiteral("Цикл."));
    EXPECT_EQ(ui().sbOscBufPipe->text(), QStringLiteral("Buf"));
    EXPECT_EQ(ui().sbOscOnCh[0]->text(), QStringLiteral("Включен"));
    EXPECT_EQ(ui().sbOscOnCh[1]->text(), QStringLiteral("Выключен"));
    EXPECT_EQ(ui().sbOscTriggerOn->text(), QStringLiteral("Выключена"));
    // The page's own panel, then the measurements and the marker read-outs.
    EXPECT_EQ(page.parameterPanels().size(), 3);
    EXPECT_EQ(page.pageMenus().size(), 1);
    EXPECT_FALSE(page.isRunning());
    // 20 divisions of 1 V on both channel axes, zero in the middle; 1 ms per
    // division.
    EXPECT_DOUBLE_EQ(range(Axis::Left).lower, -10.0);
    EXPECT_DOUBLE_EQ(range(Axis::Left).upper, 10.0);
    EXPECT_DOUBLE_EQ(range(Axis::Right).lower, -10.0);
    EXPECT_DOUBLE_EQ(page.timePerDivision(), 1e-3);
    // In buffer mode the frame holds 2764 samples; stream mode changes the capacity, as the later
    // tests show.
    EXPECT_EQ(page.frameCapacity(), 2764);
    // Before any frame the time axis spans the frame to come (trigger off).
    EXPECT_NEAR(range(Axis::Bottom).lower, 0, 1e-9);
    // With the trigger off the first sample sits at zero, so the upper end is the whole frame in
    // seconds times the unit multiplier, 1e3 for milliseconds.
    EXPECT_NEAR(range(Axis::Bottom).upper, 2764 * page.nominalPeriod() * 1e3, 1e-6);
    EXPECT_EQ(chart()->axis(Axis::Bottom)->label(), QStringLiteral("мс"));
    // No instrument: the input switches are hidden.
    EXPECT_FALSE(ui().sbOscInputCh[0]->isVisibleTo(&page));
}

// While A is the only channel on, a click on its switch is undone at once, and it stays checked
// with its text unchanged.
TEST_F(OscPageTest, TheOnlyChannelOnCannotBeSwitchedOff) {
    ui().sbOscOnCh[0]->click();
    EXPECT_TRUE(ui().sbOscOnCh[0]->isChecked());
    EXPECT_EQ(ui().sbOscOnCh[0]->text(), QStringLiteral("Включен"));

    switch_on_b();
    ui().sbOscOnCh[0]->click();
    EXPECT_FALSE(ui().sbOscOnCh[0]->isChecked());
    EXPECT_EQ(ui().sbOscOnCh[0]->text(), QStringLiteral("Выключен"));
    // The trigger moved to the channel that is on; A's source is disabled.
    EXPECT_TRUE(ui().sbOscTriggerSourceCh2->isChecked());
    EXPECT_FALSE(ui().sbOscTriggerSourceCh1->isEnabled());
    // B is now the only channel on, so the same rule keeps it on.
    ui().sbOscOnCh[1]->click();
    EXPECT_TRUE(ui().sbOscOnCh[1]->isChecked());
}

// Selecting the external source also switches the trigger on; stream mode then moves the source to
// the first channel that is on and disables the external choice.
TEST_F(OscPageTest, StreamModeMovesTheExternalSourceToAChannel) {
    ui().sbOscTriggerSourceExt->click();
    EXPECT_TRUE(ui().sbOscTriggerSourceExt->isChecked());
    // "Авто включение синхронизации" switched the trigger on.
    EXPECT_TRUE(ui().sbOscTriggerOn->isChecked());
    EXPECT_FALSE(ui().sbOscTriggerDif->isEnabled());

    ui().sbOscBufPipe->click();
    EXPECT_EQ(ui().sbOscBufPipe->text(), QStringLiteral("Pipe"));
    EXPECT_TRUE(ui().sbOscTriggerSourceCh1->isChecked());
    EXPECT_FALSE(ui().sbOscTriggerSourceExt->isEnabled());
    EXPECT_EQ(page.frameCapacity(), 8192);

    // With A off the source goes to B.
    ui().sbOscBufPipe->click();
    ui().sbOscTriggerSourceExt->click();
    switch_on_b();
    ui().sbOscOnCh[0]->click();
    ui().sbOscBufPipe->click();
    EXPECT_TRUE(ui().sbOscTriggerSourceCh2->isChecked());
}

// Feeds two frames in which B's samples are shifted by plus and minus half a sample period
// relative to A's, and checks where each trace lands on the time axis.
TEST_F(OscPageTest, DrawsBothChannelsAtTheirFramesTimeShifts) {
    switch_on_b();
    const double td = 10e-6;
    // B taken half a period after A (A first in each pair), then before it.
    for (const double shift : {0.5, -0.5}) {
        // 1382 samples at 10 µs with the trigger at 49, so sample 49 of A lies at time zero.
        OscFrame f = sine_frame(1382, td, 2, 1000, 49, true, true);
        f.time_shift_b = shift;
        page.showFrame(f);
        ASSERT_EQ(chart()->seriesPointCount(items().srA), 1382u);
        ASSERT_EQ(chart()->seriesPointCount(items().srB), 1382u);
        const double unit = page.timeUnit().multiplier;
        EXPECT_NEAR(chart()->seriesX(items().srA, 49), 0.0, 1e-12);
        // The shift is in sample periods: 0.5 places B's sample 49 at 0.5 × 10 µs, scaled into the
        // axis unit.
        EXPECT_NEAR(chart()->seriesX(items().srB, 49), shift * td * unit, 1e-12);
        EXPECT_NEAR(chart()->seriesX(items().srA, 50) - chart()->seriesX(items().srA, 49),
                    td * unit, 1e-12);
        // The plotted Y values are the page's processed trace A, not a copy taken elsewhere.
        EXPECT_EQ(chart()->seriesY(items().srA)[100], page.traceA()[100]);
    }
    EXPECT_EQ(page.framesDrawn(), 2);
}

// A has 1000 samples and B only 800, so C = A − B can be formed only where both exist.
TEST_F(OscPageTest, ChannelArithmeticFillsCOverTheSmallerCount) {
    switch_on_b();
    OscFrame f = sine_frame(1000, 1e-5, 2, 1000, 10, true, true);
    f.count_b = 800;
    page.showFrame(f);
    ui().miAnalogMath[static_cast<size_t>(MathOp::CAminusB)]->trigger();
    // C's length is the smaller of the two counts, 800.
    ASSERT_EQ(page.countC(), 800);
    for (int i : {0, 400, 799})
        EXPECT_DOUBLE_EQ(page.traceC()[static_cast<size_t>(i)],
                         f.a[static_cast<size_t>(i)] - f.b[static_cast<size_t>(i)]);
    EXPECT_TRUE(page.calcShown());
    EXPECT_TRUE(chart()->seriesVisible(items().srC));
    EXPECT_EQ(chart()->seriesPointCount(items().srC), 800u);

    ui().miAnalogMath[static_cast<size_t>(MathOp::CAplusB)]->trigger();
    EXPECT_DOUBLE_EQ(page.traceC()[5], f.a[5] + f.b[5]);
    // The operation that writes A − B into A itself leaves C empty and hidden.
    ui().miAnalogMath[static_cast<size_t>(MathOp::AminusB)]->trigger();
    EXPECT_EQ(page.countC(), 0);
    EXPECT_FALSE(chart()->seriesVisible(items().srC));
    EXPECT_DOUBLE_EQ(page.traceA()[5], f.a[5] - f.b[5]);
    // The raw frame is kept: switching back gives the samples as decoded.
    ui().miAnalogMath[static_cast<size_t>(MathOp::None)]->trigger();
    // Undoing the operation recomputes A from the stored raw frame, so the subtraction does not
    // pile up.
    EXPECT_DOUBLE_EQ(page.traceA()[5], f.a[5]);
}

// Inverting A flips the sign of its trigger level; inverting twice gives back the original 1.5.
TEST_F(OscPageTest, InversionNegatesTheTriggerLevel) {
    page.setTriggerLevel(OscPage::kChannelA, 1.5);
    ui().miAnalogMathInvA->trigger();
    EXPECT_DOUBLE_EQ(page.triggerLevel(OscPage::kChannelA), -1.5);
    EXPECT_DOUBLE_EQ(page.triggerLevel(OscPage::kChannelB), -2.0);
    ui().miAnalogMathInvA->trigger();
    EXPECT_DOUBLE_EQ(page.triggerLevel(OscPage::kChannelA), 1.5);
}

// The preset sets where zero sits as a percentage of the span measured down from the top: 50 keeps
// the −10..10 axis centred, while 10 puts zero 2 V below the top of a 20 V span, giving −18..2.
TEST_F(OscPageTest, ZeroPresetsAndGainKeepTheZeroLine) {
    page.miOscZeroCh1_10Click(OscPage::kChannelA, 50);
    EXPECT_NEAR(range(Axis::Left).lower, -10, 1e-9);
    EXPECT_NEAR(range(Axis::Left).upper, 10, 1e-9);
    page.miOscZeroCh1_10Click(OscPage::kChannelA, 10);
    EXPECT_NEAR(range(Axis::Left).lower, -18, 1e-9);
    EXPECT_NEAR(range(Axis::Left).upper, 2, 1e-9);

    // Halving the gain to 0.5 V per division halves the span to 10 V. Zero stays 10% below the
    // top, so the axis becomes −9..1.
    ui().knOscCh[0]->SetCurValueReal(0.5);  // the user turns the knob
    EXPECT_NEAR(range(Axis::Left).lower, -9, 1e-9);
    EXPECT_NEAR(range(Axis::Left).upper, 1, 1e-9);
    // The calculated trace's axis follows both gains.
    EXPECT_NEAR(range(Axis::Extra2).upper, 20 * 0.5 * 10 * 1.0 / 2, 1e-9);
    // Channel B is untouched.
    EXPECT_NEAR(range(Axis::Right).size(), 20, 1e-9);
}

// Shows a full frame, then steps the zoom combo with the buttons and checks that undo returns to
// the full view.
TEST_F(OscPageTest, ZoomComboButtonsAndUndo) {
    page.showFrame(sine_frame(2764, 5e-6, 2, 1000, 99, true, false));
    const QCPRange full = range(Axis::Bottom);
    EXPECT_TRUE(ui().sbOscZoomIn->isEnabled());
    // At the full view there is nothing to zoom out of and nothing to undo.
    EXPECT_FALSE(ui().sbOscZoomOut->isEnabled());
    EXPECT_FALSE(ui().sbOscZoomUndo->isEnabled());

    const double full_unit = page.timeUnit().multiplier;
    ui().sbOscZoomIn->click();
    EXPECT_EQ(ui().cbOscZoom->currentText(), QStringLiteral("2:1"));
    EXPECT_TRUE(ui().sbOscZoomOut->isEnabled());
    // In seconds: the unit may change with the window.
    const double unit = page.timeUnit().multiplier;
    const QCPRange zoomed = range(Axis::Bottom);
    // Dividing by each view's unit multiplier compares the spans in seconds: 2:1 halves the window
    // and keeps its centre.
    EXPECT_NEAR(zoomed.size() / unit, full.size() / full_unit / 2, 1e-12);
    EXPECT_NEAR(zoomed.center() / unit, full.center() / full_unit, 1e-12);
    // The time knob keeps the time base of the acquisition; the combo tells
    // the zoom.
    EXPECT_DOUBLE_EQ(ui().knOscTimeDiv->GetCurValueReal(), page.timePerDivision());

    ui().cbOscZoom->setCurrentIndex(ui().cbOscZoom->count() - 1);
    // At the deepest zoom, zooming in further is disabled.
    EXPECT_FALSE(ui().sbOscZoomIn->isEnabled());
    ui().sbOscZoomUndo->click();
    EXPECT_EQ(ui().cbOscZoom->currentIndex(), 0);
    EXPECT_NEAR(range(Axis::Bottom).size() / page.timeUnit().multiplier, full.size() / full_unit,
                1e-12);
    // After undo the history is empty, so undo disables itself.
    EXPECT_FALSE(ui().sbOscZoomUndo->isEnabled());
}

// With the trigger at index 0, the first sample is at time zero and the last at 2763 × 5 µs.
TEST_F(OscPageTest, ScrollBarMovesTheZoomedWindow) {
    page.showFrame(sine_frame(2764, 5e-6, 2, 1000, 0, true, false));
    // 4:1 shows a quarter of the frame, and the scroll bar's page step becomes 2500.
    ui().cbOscZoom->setCurrentIndex(3);  // 4:1
    EXPECT_EQ(ui().scbrOsc->pageStep(), 2500);
    ui().scbrOsc->setValue(0);
    EXPECT_NEAR(range(Axis::Bottom).lower, 0.0, 1e-9);
    // At the scroll bar's maximum the window's right edge lands exactly on the last sample.
    ui().scbrOsc->setValue(ui().scbrOsc->maximum());
    EXPECT_NEAR(range(Axis::Bottom).upper, 2763 * 5e-6 * page.timeUnit().multiplier, 1e-9);
}

// A left click zooms both the time axis and channel A's axis in by 1.24; a right click then
// doubles the time span.
TEST_F(OscPageTest, ClickZoomsTheChart) {
    page.showFrame(sine_frame(2764, 5e-6, 2, 1000, 99, true, false));
    chart()->replot();
    // Away from the zero, trigger and marker lines, which a press would grab.
    const QRect plot = chart()->axisRect()->rect();
    // Two thirds across and seven eighths down keeps the press off the draggable lines at the
    // centre and near the top.
    const QPoint centre(plot.left() + plot.width() * 2 / 3, plot.top() + plot.height() * 7 / 8);
    const double before = range(Axis::Bottom).size();
    const double left_before = range(Axis::Left).size();
    click_chart(chart(), centre, Qt::LeftButton);
    EXPECT_NEAR(range(Axis::Bottom).size(), before / 1.24, 1e-9 * before);
    EXPECT_NEAR(range(Axis::Left).size(), left_before / 1.24, 1e-9 * left_before);
    click_chart(chart(), centre, Qt::RightButton);
    EXPECT_NEAR(range(Axis::Bottom).size(), before / 1.24 * 2, 1e-9 * before);
    // The gain knob follows the span its axis shows.
    chart()->replot();
    // The knob reads volts per division, that is, the left span over its 20 divisions.
    EXPECT_NEAR(ui().knOscCh[0]->GetCurValueReal(), range(Axis::Left).size() / 20, 1e-4);
}

// In XY mode each point pairs A's sample (X) with B's sample (Y); the time-domain series and the
// zero and trigger lines are hidden, while the third marker stays shown.
TEST_F(OscPageTest, XYViewPlotsBAgainstA) {
    switch_on_b();
    page.showFrame(sine_frame(1000, 1e-5, 2, 1000, 49, true, true));
    ui().sbXY->click();
    EXPECT_EQ(ui().sbXY->text(), QStringLiteral("XY"));
    EXPECT_TRUE(page.xyMode());
    EXPECT_TRUE(chart()->seriesVisible(items().srXY));
    EXPECT_FALSE(chart()->seriesVisible(items().srA));
    EXPECT_FALSE(chart()->lineVisible(items().trigger[0]));
    EXPECT_FALSE(chart()->lineVisible(items().zero[0]));
    EXPECT_TRUE(chart()->lineVisible(items().marker3));
    ASSERT_EQ(chart()->seriesPointCount(items().srXY), 1000u);
    EXPECT_DOUBLE_EQ(chart()->seriesX(items().srXY, 7), page.traceA()[7]);
    EXPECT_DOUBLE_EQ(chart()->seriesY(items().srXY)[7], page.traceB()[7]);
    // The bottom axis copies channel A's range, so X and Y have the same scale.
    EXPECT_DOUBLE_EQ(range(Axis::Bottom).lower, range(Axis::Left).lower);
    EXPECT_DOUBLE_EQ(range(Axis::Bottom).upper, range(Axis::Left).upper);

    ui().sbXY->click();
    EXPECT_EQ(ui().sbXY->text(), QStringLiteral("T"));
    EXPECT_TRUE(chart()->seriesVisible(items().srA));
    EXPECT_FALSE(chart()->seriesVisible(items().srXY));
    // Back in time mode the axis starts at the first sample, which lies 49 sample periods before
    // the trigger.
    EXPECT_NEAR(range(Axis::Bottom).lower, -49 * 1e-5 * page.timeUnit().multiplier, 1e-9);
}

// 5 µs samples with the trigger at 99: the first sample is at −99 × 5 µs = −0.495 ms and the last
// at (2763 − 99) × 5 µs = 13.32 ms.
TEST_F(OscPageTest, TimeAxisUnitFollowsTheFrame) {
    page.showFrame(sine_frame(2764, 5e-6, 2, 1000, 99, true, false));
    EXPECT_EQ(page.timeUnit().multiplier, 1e3);
    EXPECT_EQ(chart()->axis(Axis::Bottom)->label(), QStringLiteral("мс"));
    EXPECT_NEAR(range(Axis::Bottom).lower, -0.495, 1e-9);
    EXPECT_NEAR(range(Axis::Bottom).upper, 2664 * 5e-3, 1e-9);
    // Zoomed far in the unit becomes microseconds and the series follow.
    ui().cbOscZoom->setCurrentIndex(ui().cbOscZoom->count() - 1);
    // In the deepest zoom the unit becomes µs, and sample 100, one period after the trigger, sits
    // at 5 µs.
    EXPECT_EQ(page.timeUnit().multiplier, 1e6);
    EXPECT_NEAR(chart()->seriesX(items().srA, 100), 5.0, 1e-9);
}

// Automatic range sizes the gain from the frame: a 2 V sine spans 4 V peak to peak, and 4 V over
// 20 divisions is 0.2 V per division.
TEST_F(OscPageTest, AutomaticRangeAndZero) {
    ui().sbOscAvtoRangeCh[0]->click();
    // Automatic zero can be switched on only once automatic range is on.
    EXPECT_TRUE(ui().sbOscAvtoZeroCh[0]->isEnabled());
    page.showFrame(sine_frame(2764, 5e-6, 2, 1000, 99, true, false));
    EXPECT_NEAR(ui().knOscCh[0]->GetCurValueReal(), 0.2, 2e-3);
    EXPECT_NEAR(range(Axis::Left).size(), 20 * ui().knOscCh[0]->GetCurValueReal(), 1e-9);

    // A small signal off zero: range and zero together centre it.
    ui().sbOscAvtoZeroCh[0]->click();
    // A 0.5 V sine on a 0.4 V offset runs from −0.1 to 0.9 V: a 1 V span, that is 0.05 V per
    // division, with zero placed so the signal fills the axis.
    page.showFrame(sine_frame(2764, 5e-6, 0.5, 1000, 99, true, false, 0.4));
    const double vdiv = ui().knOscCh[0]->GetCurValueReal();
    EXPECT_NEAR(vdiv, 0.05, 1e-3);
    const QCPRange r = range(Axis::Left);
    EXPECT_NEAR(r.lower, -0.1, 1e-3);
    EXPECT_NEAR(r.upper, 0.9, 1e-3);
    // Further away it stops at twenty divisions above zero.
    page.showFrame(sine_frame(2764, 5e-6, 0.5, 1000, 99, true, false, 0.6));
    EXPECT_NEAR(range(Axis::Left).upper, 20 * ui().knOscCh[0]->GetCurValueReal(), 1e-9);
}

// Checks the processing order before, smooth, filter, drawn. The hooks work on the page's copy of
// the samples, so the raw frame stays as received.
TEST_F(OscPageTest, SmoothingAndFilterHooksRunInOrder) {
    std::vector<std::string> calls;
    QObject::connect(&page, &OscPage::beforeProcessing, [&] { calls.push_back("before"); });
    QObject::connect(&page, &OscPage::frameDrawn, [&] { calls.push_back("drawn"); });
    page.setSmoothingHook([&](int ch, std::vector<double>& s, int& count, Smoothing setting) {
        calls.push_back("smooth " + std::to_string(ch) + " " + std::to_string(setting.levels) +
                        " " + std::to_string(setting.order));
        s[0] = 42;
        count = 1000;
    });
    double fs = 0;
    // The filter hook receives the sample rate, here 1 / 5 µs = 200 kHz, and returns success.
    page.setFilterHook([&](int ch, std::vector<double>&, int&, double f) {
        calls.push_back("filter " + std::to_string(ch));
        fs = f;
        return true;
    });
    const OscFrame f = sine_frame(2764, 5e-6, 2, 1000, 99, true, false);
    page.showFrame(f);  // level 0, box not checked: neither runs
    EXPECT_EQ(calls, (std::vector<std::string>{"before", "drawn"}));

    calls.clear();
    // Chooses smoothing level 2 for A and enables its filter, so both hooks run on the next frame.
    ui().miEvenning[0][2]->trigger();
    ui().chboxOscFiltrationOnCh[0]->setChecked(true);
    page.showFrame(f);
    EXPECT_EQ(calls, (std::vector<std::string>{"before", "smooth 0 2 5", "filter 0", "drawn"}));
    EXPECT_DOUBLE_EQ(fs, 1 / 5e-6);
    // The smoothing hook's count of 1000 shortens trace A, and its write to sample 0 shows in the
    // trace.
    EXPECT_EQ(page.countA(), 1000);
    EXPECT_EQ(page.traceA()[0], 42);
    EXPECT_EQ(page.frame().a[0], f.a[0]);  // the raw frame is untouched

    // A failing smoothing ends that frame's drawing with its message.
    QSignalSpy errors(&page, &OscPage::errorRaised);
    // A throwing hook is caught by the page. Its text is emitted through errorRaised, and the
    // frame is not counted as drawn.
    page.setSmoothingHook([](int, std::vector<double>&, int&, Smoothing) {
        throw std::runtime_error("Длина сигнала не может быть меньше длины фильтра");
    });
    const int drawn = page.framesDrawn();
    page.showFrame(f);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(),
              QStringLiteral("Длина сигнала не может быть меньше длины фильтра"));
    EXPECT_EQ(page.framesDrawn(), drawn);
}

// Switching B off with no acquisition running empties B's series at once and leaves A's series
// alone.
TEST_F(OscPageTest, ChannelSwitchedOffWhileIdleClearsItsTrace) {
    switch_on_b();
    page.showFrame(sine_frame(1000, 1e-5, 2, 1000, 49, true, true));
    ASSERT_GT(chart()->seriesPointCount(items().srB), 0u);
    ui().sbOscOnCh[1]->click();
    EXPECT_EQ(chart()->seriesPointCount(items().srB), 0u);
    EXPECT_GT(chart()->seriesPointCount(items().srA), 0u);
}

// No frame yet means no mean; once a frame is shown, only a channel that was on in it gives one.
TEST_F(OscPageTest, ChannelMeanOfTheLastFrame) {
    double mean = 0;
    EXPECT_FALSE(page.channelMean(OscPage::kChannelA, &mean));
    // 1000 samples at 10 µs cover exactly ten 1 kHz periods, so the sine averages out and the mean
    // is the 0.75 V offset.
    page.showFrame(sine_frame(1000, 1e-5, 2, 1000, 0, true, false, 0.75));
    ASSERT_TRUE(page.channelMean(OscPage::kChannelA, &mean));
    EXPECT_NEAR(mean, 0.75, 1e-9);  // ten whole periods
    EXPECT_FALSE(page.channelMean(OscPage::kChannelB, &mean));
}

// With no instrument, neither run button starts anything: the cyclic button springs back unchecked
// and keeps its label, and runStarted never fires.
TEST_F(OscPageTest, RunWithoutAnInstrumentDoesNothing) {
    QSignalSpy started(&page, &OscPage::runStarted);
    ui().sbOscRun->click();
    EXPECT_FALSE(page.isRunning());
    EXPECT_FALSE(ui().sbOscRun->isChecked());
    ui().sbOscRunSingle->click();
    EXPECT_FALSE(page.isRunning());
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(ui().sbOscRun->text(), QStringLiteral("Цикл."));
}

// Drags the vertical chart line `id` by `dx` pixels with the mouse.
void drag_line(ScopeChart* chart, int id, int dx) {
    // Replotting first makes the line's pixel position and the plot rectangle match the current
    // axes.
    chart->replot();
    const QRect plot = chart->axisRect()->rect();
    // High on the plot, clear of the zero and trigger lines.
    const QPoint from(static_cast<int>(std::lround(chart->linePixel(id))),
                      plot.top() + plot.height() / 6);
    const QPoint to = from + QPoint(dx, 0);
    // The intermediate move makes the chart see a drag in progress before the release.
    QTest::mousePress(chart, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(chart, from + QPoint(dx / 2, 0));
    QTest::mouseMove(chart, to);
    QTest::mouseRelease(chart, Qt::LeftButton, Qt::NoModifier, to);
}

// The trigger switch and the marker positions must survive a save into an INI file and a load into
// a new page.
TEST_F(OscPageTest, RestartKeepsTheTriggerSwitchAndTheMarkers) {
    const std::string path = std::string(std::getenv("HOME")) + "/osc_page_restart.ini";
    // Removing any earlier file means the load sees only what this test writes.
    std::remove(path.c_str());
    QTest::mouseClick(ui().sbOscTriggerOn, Qt::LeftButton);
    ASSERT_TRUE(ui().sbOscTriggerOn->isChecked());
    const double before = chart()->lineValue(items().marker1);
    drag_line(chart(), items().marker1, 60);
    const double moved = chart()->lineValue(items().marker1);
    ASSERT_GT(moved, before);
    // The marker is compared in seconds, since the other page may display in a different time
    // unit.
    const double seconds = moved / page.timeUnit().multiplier;
    {
        ini::IniFile f(path);
        page.saveSettings(f);
        f.UpdateFile();
    }
    page::BenchContext other_context;
    OscPage other(other_context);
    ini::IniFile f(path);
    other.loadSettings(f);
    const OscPage::Controls& o = other.controls();
    EXPECT_TRUE(o.sbOscTriggerOn->isChecked());
    EXPECT_EQ(o.sbOscTriggerOn->text(), QStringLiteral("Включена"));
    EXPECT_NEAR(o.chOsc->lineValue(other.chartItems().marker1) / other.timeUnit().multiplier,
                seconds, 1e-12);
    EXPECT_DOUBLE_EQ(o.chOsc->lineValue(other.chartItems().marker2),
                     chart()->lineValue(items().marker2));

    // Switched off again, it stays off.
    QTest::mouseClick(ui().sbOscTriggerOn, Qt::LeftButton);
    // This save goes only into the in-memory object f, which the third page then reads directly.
    page.saveSettings(f);
    OscPage third(other_context);
    third.loadSettings(f);
    EXPECT_FALSE(third.controls().sbOscTriggerOn->isChecked());
}

// Sets every persisted control on channel B, with A switched off, then checks that a new page
// restores each one.
TEST_F(OscPageTest, SettingsRoundTrip) {
    const std::string path = std::string(std::getenv("HOME")) + "/osc_page_settings.ini";
    std::remove(path.c_str());
    switch_on_b();
    ui().sbOscOnCh[0]->click();  // A off
    ui().knOscCh[1]->SetIndexSelectData(3);
    // After setting a knob index in code, its change handler is called explicitly so the page
    // applies the new value.
    page.knOscCh2Change();
    ui().knOscTimeDiv->SetIndexSelectData(7);
    page.knOscTimeDivChange();
    // Index 3 gives B 0.1 V per division, a 2 V span. Zero 30% below the top gives −1.4..0.6, as
    // checked after loading.
    page.miOscZeroCh1_10Click(OscPage::kChannelB, 30);
    page.setTriggerLevel(OscPage::kChannelB, -0.25);
    ui().sbOscAvtoRangeCh[1]->click();
    ui().sbOscAvtoZeroCh[1]->click();
    ui().miEvenning[1][3]->trigger();
    ui().miAnalogGetParamAfter->trigger();
    {
        ini::IniFile f(path);
        page.saveSettings(f);
        f.UpdateFile();
    }

    page::BenchContext other_context;
    OscPage other(other_context);
    ini::IniFile f(path);
    other.loadSettings(f);
    const OscPage::Controls& o = other.controls();
    EXPECT_FALSE(o.sbOscOnCh[0]->isChecked());
    EXPECT_TRUE(o.sbOscOnCh[1]->isChecked());
    EXPECT_EQ(o.sbOscOnCh[0]->text(), QStringLiteral("Выключен"));
    EXPECT_TRUE(o.sbOscTriggerSourceCh2->isChecked());
    EXPECT_EQ(o.knOscCh[1]->IndexSelectData(), 3);
    EXPECT_EQ(o.knOscTimeDiv->IndexSelectData(), 7);
    // Time-base index 7 corresponds to 5 ms per division.
    EXPECT_DOUBLE_EQ(other.timePerDivision(), 5e-3);
    const QCPRange r = o.chOsc->axisRange(Axis::Right);
    EXPECT_NEAR(r.lower, -1.4, 1e-9);
    EXPECT_NEAR(r.upper, 0.6, 1e-9);
    EXPECT_DOUBLE_EQ(other.triggerLevel(OscPage::kChannelB), -0.25);
    EXPECT_TRUE(o.sbOscAvtoRangeCh[1]->isChecked());
    EXPECT_TRUE(o.sbOscAvtoZeroCh[1]->isChecked());
    EXPECT_TRUE(o.sbOscAvtoZeroCh[1]->isEnabled());
    EXPECT_TRUE(o.miEvenning[1][3]->isChecked());
    EXPECT_EQ(other.smoothing(OscPage::kChannelB).levels, 3);
    EXPECT_FALSE(other.parametersBeforeProcessing());
}

// Options reach the page only through the context's optionsChanged signal; the reset-trigger wait
// arrives in the page's own option field.
TEST_F(OscPageTest, OptionsComeFromTheShell) {
    context.options.count_osc_sample_pipe = 16384;
    context.options.count_osc_pass_sample_pipe = 200;
    context.waitResetTriggerMs = 500;
    emit context.optionsChanged();
    EXPECT_EQ(page.options().count_osc_sample_pipe, 16384);
    EXPECT_EQ(page.options().wait_reset_trigger, 500);
    ui().sbOscBufPipe->click();
    EXPECT_EQ(page.frameCapacity(), 16384);
    // In stream mode both the capacity and the pretrigger count come from the shell's options, and
    // the acquisition settings carry the same values.
    EXPECT_EQ(page.frameTriggerPosition(), 200);
    const instrument::OscSettings s = page.acquisitionSettings();
    EXPECT_TRUE(s.stream);
    EXPECT_EQ(s.capacity, 16384);
    EXPECT_EQ(s.pretrigger, 200);
}

// acquisitionSettings reads the live controls; the differential level text passes through
// verbatim, decimal comma included.
TEST_F(OscPageTest, AcquisitionSettingsReadTheControls) {
    switch_on_b();
    ui().sbOscTriggerSourceCh2->click();
    ui().sbOscTriggerEdgeFailling->click();
    page.setTriggerLevel(OscPage::kChannelB, 0.75);
    ui().sbOscTriggerDif->click();
    ui().edOscTriggerDif->setText(QStringLiteral("1,5"));
    ui().miAnalogAllAxis->trigger();
    const instrument::OscSettings s = page.acquisitionSettings();
    EXPECT_TRUE(s.a.on);
    EXPECT_TRUE(s.b.on);
    EXPECT_TRUE(s.trigger.on);
    EXPECT_EQ(s.trigger.source, instrument::TriggerSource::ChannelB);
    EXPECT_EQ(s.trigger.edge, instrument::TriggerEdge::Falling);
    EXPECT_EQ(s.trigger.kind, instrument::TriggerKind::Differential);
    EXPECT_DOUBLE_EQ(s.trigger.level_b, 0.75);
    EXPECT_EQ(s.trigger.differential_text, "1,5");
    EXPECT_EQ(s.range_rule, instrument::RangeRule::WholeAxis);
    // A's gain and the time base are still at their defaults of 1 V and 1 ms per division.
    EXPECT_DOUBLE_EQ(s.a.volts_per_div, 1.0);
    EXPECT_DOUBLE_EQ(s.time_per_div, 1e-3);
    // Differential kind: the level box is live and the markers are hidden.
    EXPECT_TRUE(ui().edOscTriggerDif->isEnabled());
    EXPECT_FALSE(chart()->lineVisible(items().trigger[1]));
}

}  // namespace
}  // namespace bench::analog
