// The parameter and marker panels, and the markers on a chart, on the
// offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <cmath>
#include <numbers>
#include <vector>

#include "benchscope/analog/marker_panel.h"
#include "benchscope/analog/measure_panel.h"

// Failure messages show label texts as text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace bench::analog {
namespace {

using Ch = MeasurementPanel::Channel;
using Q = MeasurementPanel::Quantity;
using Field = MarkerReadoutWidget::Field;
using Axis = controls::ScopeChart::Axis;

// Builds a channel marked as shown, with only mean, deviation, RMS and frequency set.
ChannelParams shown(double mean, double deviation, double rms, double frequency) {
    ChannelParams c;
    c.shown = true;
    c.params.mean = mean;
    c.params.deviation = deviation;
    c.params.rms = rms;
    c.params.frequency = frequency;
    return c;
}

// A missing label yields a text that names it, so a wrong object name shows up as a readable
// mismatch rather than a null dereference.
QString text(const QWidget& w, const char* name) {
    const auto* l = w.findChild<QLabel*>(name);
    return l ? l->text() : QString("<no label %1>").arg(name);
}

// Oscilloscope page with labels lbOsc…Ch1, Ch2 and Calc. A mean of 0.001 V is shown as 1.00 mV. A
// zero frequency reads "не опред.". Channel B's Urms of 2.5 V is given in mV because it follows
// the unit of its Uv, which is 0. The calculated channel stays empty while it is neither shown nor
// visible.
TEST(MeasurementPanelTest, ShowsTheChannelsThatAreOnAndClearsTheOthers) {
    MeasurementPanel panel(MeasurementPanel::Page::Oscilloscope);
    FrameParams p;
    p.a = shown(0.001, std::sqrt(2.0), std::sqrt(2.0), 1000);
    p.b = shown(-2.5, 0, 2.5, 0);
    panel.showParams(p);
    EXPECT_EQ(text(panel, "lbOscUcCh1"), " 1.00 мВ");
    EXPECT_EQ(text(panel, "lbOscUvCh1"), " 1.41 В");
    EXPECT_EQ(text(panel, "lbOscUrmsCh1"), " 1.41 В");
    EXPECT_EQ(text(panel, "lbOscFCh1"), "1000.0 Гц");
    EXPECT_EQ(text(panel, "lbOscUcCh2"), "-2.50 В");
    EXPECT_EQ(text(panel, "lbOscUvCh2"), " 0.00 мВ");
    EXPECT_EQ(text(panel, "lbOscUrmsCh2"), "2500.00 мВ");
    EXPECT_EQ(text(panel, "lbOscFCh2"), "не опред.");
    EXPECT_EQ(text(panel, "lbOscUcCalc"), "");
    EXPECT_FALSE(panel.calculatedVisible());

    // Channel B switched off, C selected.
    p.b = {};
    // 5001 Hz is just above the 5000 Hz limit, so it switches to kHz.
    p.c = shown(1, 1, 1, 5001);
    // The calculated row is made visible before the params arrive, and its frequency label must
    // then not be hidden.
    panel.setCalculatedVisible(true);
    panel.showParams(p);
    EXPECT_EQ(text(panel, "lbOscUcCh2"), "");
    EXPECT_EQ(text(panel, "lbOscFCh2"), "");
    EXPECT_EQ(text(panel, "lbOscFCalc"), " 5.00 кГц");
    EXPECT_FALSE(panel.valueLabel(Ch::C, Q::F)->isHidden());

    // Clearing empties every label and resets the stored params to not shown.
    panel.clearParams();
    EXPECT_EQ(panel.valueText(Ch::A, Q::Uc), "");
    EXPECT_FALSE(panel.params().a.shown);
}

TEST(MeasurementPanelTest, VoltageUnitsSwitchWithHysteresisFromFrameToFrame) {
    MeasurementPanel panel;
    struct Step {
        double v;
        const char* uv;
        const char* urms;
    };
    // Uv decides the unit, Urms (here 2 × Uv) follows it.
    for (const Step& s :
         {Step{0.5, "500.00 мВ", "1000.00 мВ"}, Step{0.95, "950.00 мВ", "1900.00 мВ"},
          Step{1.2, " 1.20 В", " 2.40 В"}, Step{0.95, " 0.95 В", " 1.90 В"},
          Step{0.85, "850.00 мВ", "1700.00 мВ"}}) {
        SCOPED_TRACE(s.v);
        FrameParams p;
        // Mean and deviation are both v and RMS is 2v, so Uc goes through the same unit changes as
        // Uv.
        p.a = shown(s.v, s.v, 2 * s.v, 0);
        panel.showParams(p);
        EXPECT_EQ(panel.valueText(Ch::A, Q::Uv), s.uv);
        EXPECT_EQ(panel.valueText(Ch::A, Q::Urms), s.urms);
        EXPECT_EQ(panel.valueText(Ch::A, Q::Uc), s.uv);
    }
}

// aboutToShowParams is emitted before any label is written. The handler therefore still sees the
// empty Uc text, yet already gets the new mean of 3.
TEST(MeasurementPanelTest, AlarmHookRunsBeforeTheLabelsChange) {
    MeasurementPanel panel;
    QString seen;
    double seen_mean = 0;
    QObject::connect(&panel, &MeasurementPanel::aboutToShowParams, [&](const FrameParams& p) {
        seen = panel.valueText(Ch::A, Q::Uc);
        seen_mean = p.a.params.mean;
    });
    FrameParams p;
    p.a = shown(3, 0, 3, 0);
    panel.showParams(p);
    EXPECT_EQ(seen, "");
    EXPECT_EQ(seen_mean, 3);
    EXPECT_EQ(panel.valueText(Ch::A, Q::Uc), " 3.00 В");
}

// The spectrum page has no Urms labels and no C row, and none of its labels are named lbOsc. The
// shown channel C is simply not displayed. 0.2 V appears as 200.00 mV and 12000 Hz as 12.00 kHz.
TEST(MeasurementPanelTest, SpectrumPageHasNoRmsNorC) {
    MeasurementPanel panel(MeasurementPanel::Page::Spectrum);
    EXPECT_EQ(panel.valueLabel(Ch::A, Q::Urms), nullptr);
    EXPECT_EQ(panel.valueLabel(Ch::C, Q::Uc), nullptr);
    EXPECT_EQ(panel.findChild<QLabel*>("lbOscUcCh1"), nullptr);
    FrameParams p;
    p.a = shown(0, 1, 1, 800);
    p.b = shown(0.2, 0.1, 0.3, 12000);
    p.c = shown(1, 1, 1, 1);
    panel.showParams(p);
    EXPECT_EQ(text(panel, "lbFFTUcCh1"), " 0.00 мВ");
    EXPECT_EQ(text(panel, "lbFFTUvCh1"), " 1.00 В");
    EXPECT_EQ(text(panel, "lbFFTFCh1"), "800.0 Гц");
    EXPECT_EQ(text(panel, "lbFFTUcCh2"), "200.00 мВ");
    EXPECT_EQ(text(panel, "lbFFTFCh2"), "12.00 кГц");
}

// td = 5 µs gives 200 samples per 1 kHz period. An amplitude of 2 gives an RMS of 2/√2, shown as
// 1.41 V. Channel B is off, so its labels stay empty.
TEST(MeasurementPanelTest, UpdateMeasurementsMeasuresTheFrame) {
    const double td = 5e-6;
    std::vector<double> a(2000);  // ten whole periods
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = 2 * std::sin(2 * std::numbers::pi * 1000 * td * static_cast<double>(i) + 0.3);
    FrameView f;
    f.td = td;
    f.a_on = true;
    f.a = a;
    MeasurementPanel panel;
    updateMeasurements(panel, f);
    EXPECT_EQ(panel.valueText(Ch::A, Q::Urms), " 1.41 В");
    EXPECT_EQ(panel.valueText(Ch::A, Q::F), "1000.0 Гц");
    EXPECT_TRUE(panel.params().a.shown);
    EXPECT_EQ(panel.valueText(Ch::B, Q::Uc), "");
}

// ---- markers ----

TEST(MarkerReadoutWidgetTest, LabelsAndDifferenceColours) {
    // time1 maps to lbOscMarker1Time, time_diff to lbOscMarker2Sub1Time and diff_a to
    // lbOscMarker2Sub1VoltA. Fields left unset are empty.
    MarkerReadoutWidget w;
    MarkerReadout r;
    r.time1.text = " 1.00 мс";
    // The entries are the text, the colour and the numeric value.
    r.time_diff = {" 2.00 мс", DiffColour::Green, 2.0};
    r.diff_a = {"-1.00 В", DiffColour::Purple, -1.0};
    w.setReadout(r);
    EXPECT_EQ(text(w, "lbOscMarker1Time"), " 1.00 мс");
    EXPECT_EQ(text(w, "lbOscMarker2Sub1Time"), " 2.00 мс");
    EXPECT_EQ(text(w, "lbOscMarker2Sub1VoltA"), "-1.00 В");
    EXPECT_EQ(text(w, "lbOscMarker2Sub1VoltB"), "");
    for (const char* name : {"lbOscMarker2Time", "lbOscMarker1VoltA", "lbOscMarker1VoltB",
                             "lbOscMarker2VoltA", "lbOscMarker2VoltB"})
        EXPECT_NE(w.findChild<QLabel*>(name), nullptr) << name;
    // Green is drawn as (0, 128, 0) and purple as (128, 0, 128). A field with no colour uses the
    // palette's window text colour.
    EXPECT_EQ(w.textColor(Field::TimeDiff), QColor(0, 128, 0));
    EXPECT_EQ(w.textColor(Field::DiffA), QColor(128, 0, 128));
    EXPECT_EQ(w.textColor(Field::Time1), w.palette().color(QPalette::WindowText));

    // The spectrum page names its labels lbFFT…, and its time fields become frequency fields
    // ending in "Frec".
    MarkerReadoutWidget fft(MarkerReadoutWidget::Page::Spectrum);
    EXPECT_NE(fft.findChild<QLabel*>("lbFFTMarker2Sub1Frec"), nullptr);
    EXPECT_NE(fft.findChild<QLabel*>("lbFFTMarker2Sub1VoltB"), nullptr);
}

// Fixture: a shown, exposed chart with one ramp trace and markers that drive a readout view.
class ChartMarkersTest : public ::testing::Test {
protected:
    void SetUp() override {
        chart.resize(800, 500);
        chart.show();
        // Pixel positions used by drag come from the chart's geometry once it is shown.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&chart));
        // The XY tests place their markers on the top and right axes.
        chart.setAxisRange(Axis::Bottom, -2, 8);
        chart.setAxisRange(Axis::Left, -10, 10);
        chart.setAxisRange(Axis::Right, -4, 4);
        chart.setAxisRange(Axis::Top, -5, 5);
        // Channel A: a ramp of 1 V per ms from −2 ms, one sample per 0.1 ms.
        series_a = chart.addSeries("A", Qt::red);
        // The 101 samples run from −2 to 8 in steps of 0.1, with y equal to x, so every marker
        // value equals its time.
        std::vector<double> y(101);
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = -2.0 + 0.1 * static_cast<double>(i);
        chart.setSeriesData(series_a, -2.0, 0.1, y);
        markers = std::make_unique<ChartMarkers>(&chart, &view);
        // The second trace is −1, and in these tests channel B's fields stay empty.
        markers->setTraces(series_a, -1);
        // A multiplier of 1000 gives millisecond texts.
        markers->setTimeMultiplier(1000);
        chart.replot();
    }

    // Presses on the line's current pixel at the vertical centre of the plot area, moves in two
    // steps and releases at the target pixel.
    void drag(int line, double to_pixel) {
        const double from = chart.linePixel(line);
        const double y = chart.axisRect()->center().y();
        send(QEvent::MouseButtonPress, {from, y});
        send(QEvent::MouseMove, {(from + to_pixel) / 2, y});
        send(QEvent::MouseMove, {to_pixel, y});
        send(QEvent::MouseButtonRelease, {to_pixel, y});
    }
    // The left button is held on press and move and released on release. Only press and release
    // name it as the button that changed.
    void send(QEvent::Type type, QPointF pos) {
        const Qt::MouseButtons buttons =
            type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::LeftButton;
        const Qt::MouseButton changed = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent e(type, pos, chart.mapToGlobal(pos), changed, buttons, Qt::NoModifier);
        QApplication::sendEvent(&chart, &e);
    }

    controls::ScopeChart chart;
    MarkerReadoutWidget view;
    std::unique_ptr<ChartMarkers> markers;
    int series_a = -1;
};

// By default the markers sit at a quarter and three quarters of the axis: −2 + 0.25·10 = 0.5 and
// −2 + 0.75·10 = 5.5. Marker 3 has no line outside XY mode.
TEST_F(ChartMarkersTest, ReadOutAfterEveryPaint) {
    // A quarter and three quarters of −2 … 8 ms.
    EXPECT_DOUBLE_EQ(chart.lineValue(markers->markerLine(1)), 0.5);
    EXPECT_DOUBLE_EQ(chart.lineValue(markers->markerLine(2)), 5.5);
    EXPECT_EQ(markers->markerLine(3), -1);
    EXPECT_EQ(view.text(Field::Time1), " 0.50 мс");
    EXPECT_EQ(view.text(Field::Time2), " 5.50 мс");
    EXPECT_EQ(view.text(Field::TimeDiff), " 5.00 мс");
    EXPECT_EQ(view.text(Field::Volt1A), " 0.50 В");
    EXPECT_EQ(view.text(Field::Volt2A), " 5.50 В");
    EXPECT_EQ(view.text(Field::DiffA), " 5.00 В");
    EXPECT_EQ(view.text(Field::Volt1B), "");

    // A marker past the data has no value.
    markers->setMarkerValue(2, 8.5);
    // Markers keep their fraction of the axis, so after the wider range marker 2 lies still
    // further past the last sample at 8. Its value and A's difference become empty.
    chart.setAxisRange(Axis::Bottom, -2, 10);
    chart.replot();
    EXPECT_EQ(view.text(Field::Volt2A), "");
    EXPECT_EQ(view.text(Field::DiffA), "");
}

// The axis 0 … 4 puts the markers at its quarter and three quarters, 1.0 and 3.0. The ramp reads
// 3.0 V at 3.0.
TEST_F(ChartMarkersTest, MarkersKeepTheirPlaceWhenTheAxisChanges) {
    chart.setAxisRange(Axis::Bottom, 0, 4);
    chart.replot();
    EXPECT_DOUBLE_EQ(chart.lineValue(markers->markerLine(1)), 1.0);
    EXPECT_DOUBLE_EQ(chart.lineValue(markers->markerLine(2)), 3.0);
    EXPECT_EQ(view.text(Field::Time2), " 3.00 мс");
    EXPECT_EQ(view.text(Field::Volt2A), " 3.00 В");
}

// Pixel rounding makes the dropped place good to 0.05. With marker 2 at 1.0, past marker 1 at 0.5,
// the difference is positive and green.
TEST_F(ChartMarkersTest, DraggingAMarkerRefreshesTheReadout) {
    const int line = markers->markerLine(2);
    drag(line, chart.axis(Axis::Bottom)->coordToPixel(1.0));
    EXPECT_NEAR(chart.lineValue(line), 1.0, 0.05);
    EXPECT_EQ(view.text(Field::TimeDiff), markers->readout().time_diff.text.c_str());
    EXPECT_NEAR(*markers->readout().time2.value, 1.0, 0.05);
    EXPECT_EQ(view.textColor(Field::TimeDiff), QColor(0, 128, 0));
    // Past marker 1: the difference turns purple.
    drag(line, chart.axis(Axis::Bottom)->coordToPixel(0.0));
    EXPECT_EQ(view.textColor(Field::TimeDiff), QColor(128, 0, 128));
    // The dragged place is kept through a change of the axis.
    const double fraction = (chart.lineValue(line) + 2) / 10;
    chart.setAxisRange(Axis::Bottom, 0, 20);
    EXPECT_NEAR(chart.lineValue(line), fraction * 20, 1e-9);
}

// In XY mode markers 1 and 2 take a quarter and three quarters of the top axis (−2.5 and 2.5), and
// markers 3 and 4 of the right axis (−2 and 2). This gives DiffB = 2 − (−2) = 4. Leaving XY mode
// restores the times and drops marker 3.
TEST_F(ChartMarkersTest, XYModeShowsFourMarkers) {
    markers->setXYMode(true);
    chart.replot();
    for (int m = 1; m <= 4; ++m) EXPECT_TRUE(chart.lineVisible(markers->markerLine(m))) << m;
    EXPECT_DOUBLE_EQ(chart.lineValue(markers->markerLine(1)), -2.5);  // top axis −5 … 5
    EXPECT_DOUBLE_EQ(chart.lineValue(markers->markerLine(4)), 2.0);   // right axis −4 … 4
    EXPECT_EQ(view.text(Field::Time1), "");
    EXPECT_EQ(view.text(Field::Volt1A), "-2.50 В");
    EXPECT_EQ(view.text(Field::Volt2A), " 2.50 В");
    EXPECT_EQ(view.text(Field::Volt1B), "-2.00 В");
    EXPECT_EQ(view.text(Field::Volt2B), " 2.00 В");
    EXPECT_EQ(view.text(Field::DiffB), " 4.00 В");

    markers->setXYMode(false);
    chart.replot();
    EXPECT_EQ(view.text(Field::Time1), " 0.50 мс");
    EXPECT_EQ(markers->markerLine(3), -1);
}

// The oscilloscope page adds its own marker lines; in XY mode its markers
// 1 and 2 stay on the bottom axis, which then carries channel A.
TEST_F(ChartMarkersTest, TakesThePagesOwnLines) {
    // The fixture's markers are dropped first so that lines_before counts only chart lines. The
    // four added below must be the only new ones: given its own lines, ChartMarkers adds none.
    markers.reset();
    const int lines_before = chart.lineCount();
    ChartMarkers::Lines own;
    own.marker1 = chart.addLine(Qt::Vertical, Axis::Bottom, 0, Qt::magenta);
    own.marker2 = chart.addLine(Qt::Vertical, Axis::Bottom, 0, Qt::green);
    own.marker3 = chart.addLine(Qt::Horizontal, Axis::Right, 0, Qt::magenta);
    own.marker4 = chart.addLine(Qt::Horizontal, Axis::Right, 0, Qt::green);
    ChartMarkers m(&chart, &view, own);
    m.setTraces(series_a, -1);
    m.setTimeMultiplier(1000);
    EXPECT_EQ(chart.lineCount(), lines_before + 4);
    EXPECT_EQ(m.markerLine(1), own.marker1);
    EXPECT_TRUE(chart.lineVisible(own.marker1));
    EXPECT_FALSE(chart.lineVisible(own.marker3));
    // The own lines were added at 0 but are placed at a quarter and three quarters of −2 … 8,
    // which reads 0.5 ms and 5.5 V.
    chart.replot();
    EXPECT_EQ(view.text(Field::Time1), " 0.50 мс");
    EXPECT_EQ(view.text(Field::Volt2A), " 5.50 В");

    // In XY mode marker 1 stays on the bottom axis at 0.5 and marker 4 on the right axis at three
    // quarters of −4 … 4, which is 2.0.
    m.setXYMode(true);
    chart.replot();
    EXPECT_EQ(m.markerLine(1), own.marker1);
    EXPECT_EQ(m.markerLine(4), own.marker4);
    for (int id : {own.marker1, own.marker2, own.marker3, own.marker4})
        EXPECT_TRUE(chart.lineVisible(id)) << id;
    EXPECT_EQ(view.text(Field::Time1), "");
    EXPECT_EQ(view.text(Field::Volt1A), " 0.50 В");  // bottom axis −2 … 8
    EXPECT_EQ(view.text(Field::Volt2B), " 2.00 В");  // right axis −4 … 4

    m.setXYMode(false);
    EXPECT_TRUE(chart.lineVisible(own.marker1));
    EXPECT_TRUE(chart.lineVisible(own.marker2));
    EXPECT_FALSE(chart.lineVisible(own.marker4));
    // A marker moved in one mode is where it was in the other.
    m.setMarkerValue(2, 3.0);
    // 3.0 is half-way along −2 … 8. On −2 … 18 that half-way point is 8.0.
    chart.setAxisRange(Axis::Bottom, -2, 18);  // twice the span
    EXPECT_DOUBLE_EQ(chart.lineValue(own.marker2), 8.0);
}

}  // namespace
}  // namespace bench::analog
