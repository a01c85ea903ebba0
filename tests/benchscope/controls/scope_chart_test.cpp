/*
 * Drives a shown ScopeChart widget with synthetic mouse events and checks its QCustomPlot axes and
 * graphs. A fixture sizes the chart, sets the bottom, left and right ranges and replots, so pixel
 * mapping is fixed before each test. The tests cover decimation of large frames, series kinds and
 * bad input, dragging of marker and trigger lines, rectangle zoom and clicks, zero reset, log and
 * divided axes, and rendering to an image and to SVG. Tolerances are derived from the axis rect
 * size, so every pixel-based check depends on the window being exposed first.
 */
#include "benchscope/controls/scope_chart.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

namespace bench::controls {
namespace {

using Axis = ScopeChart::Axis;

// On a release no buttons remain held, and on a move the changed button is NoButton, as in the
// events Qt itself delivers.
void send(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::LeftButton) {
    Qt::MouseButtons buttons =
        type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(button);
    Qt::MouseButton changed = type == QEvent::MouseMove ? Qt::NoButton : button;
    QMouseEvent e(type, pos, w->mapToGlobal(pos), changed, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// The midpoint move gives the chart at least one move before the final position, as a real drag
// would.
void drag(QWidget* w, QPointF from, QPointF to, Qt::MouseButton button = Qt::LeftButton) {
    send(w, QEvent::MouseButtonPress, from, button);
    send(w, QEvent::MouseMove, (from + to) / 2, button);
    send(w, QEvent::MouseMove, to, button);
    send(w, QEvent::MouseButtonRelease, to, button);
}

// Scans the points the graph actually holds after decimation, not the stored series. It returns
// -INFINITY for an empty graph.
double max_drawn(const ScopeChart& chart, int graph) {
    double m = -INFINITY;
    for (const QCPGraphData& p : *chart.graph(graph)->data()) m = std::max(m, p.value);
    return m;
}

class Chart : public ::testing::Test {
protected:
    void SetUp() override {
        chart.resize(800, 500);
        chart.show();
        // Without an exposed window the axis rect has no real size, and pixel(), x_pixel() and
        // column_limit() would be meaningless.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&chart));
        chart.setAxisRange(Axis::Bottom, 0, 10);
        chart.setAxisRange(Axis::Left, -10, 10);
        chart.setAxisRange(Axis::Right, -1, 1);
        chart.replot();
    }

    // Maps through the axes' current ranges, so it must be called after the ranges are set and
    // replotted.
    QPointF pixel(double x, double y, Axis vertical = Axis::Left) const {
        return {chart.axis(Axis::Bottom)->coordToPixel(x), chart.axis(vertical)->coordToPixel(y)};
    }
    // About a pixel in axis units: the tolerance of anything placed by the mouse.
    double x_pixel() const { return 1.5 * 10.0 / chart.axisRect()->width(); }
    // The span is passed in because the left axis spans 20 and the right axis spans 2. x_pixel
    // hard-codes the bottom span of 10.
    double y_pixel(double span) const { return 1.5 * span / chart.axisRect()->height(); }
    // About two drawn points per pixel column plus a little slack. It is the upper bound for any
    // decimated series.
    int column_limit() const { return 2 * chart.axisRect()->width() + 4; }

    ScopeChart chart;
};

// 263168 samples over 0..10 far exceed the axis width in pixels, so drawing must reduce them.
TEST_F(Chart, LargeFrameIsDecimatedAndKeepsItsPeak) {
    int a = chart.addSeries("A", Qt::red);
    const size_t n = 263'168;
    const double dx = 10.0 / n;
    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = std::sin(static_cast<double>(i) * 0.001);
    // The sine stays within ±1, so 9.5 is the drawn maximum only if decimation keeps this one
    // sample, at x ≈ 3.80.
    y[100'000] = 9.5;
    chart.setSeriesData(a, 0.0, dx, y);
    chart.replot();

    EXPECT_EQ(chart.seriesPointCount(a), n);
    // The stored frame stays complete and unchanged; only the drawn copy is reduced.
    EXPECT_EQ(chart.seriesY(a), y);
    EXPECT_DOUBLE_EQ(chart.seriesX(a, 5), 5 * dx);
    EXPECT_GT(chart.seriesDrawnCount(a), 0);
    EXPECT_LE(chart.seriesDrawnCount(a), column_limit());
    // The QCP graph holds exactly the decimated points.
    EXPECT_EQ(chart.graph(0)->dataCount(), chart.seriesDrawnCount(a));
    EXPECT_EQ(max_drawn(chart, 0), 9.5);

    // A narrower view is decimated again from the whole frame.
    chart.setAxisRange(Axis::Bottom, 3.7, 3.9);
    // The view 3.7..3.9 still contains the peak. Drawing starts near the view rather than at x =
    // 0, at most two samples before 3.7.
    chart.replot();
    EXPECT_LE(chart.seriesDrawnCount(a), column_limit());
    EXPECT_EQ(max_drawn(chart, 0), 9.5);
    EXPECT_GE(chart.graph(0)->data()->begin()->key, 3.7 - 2 * dx);
}

// The stream frame as the page hands it over: the chart draws about two
// points per pixel column, and a one-sample spike anywhere is among them.
TEST_F(Chart, SingleSampleSpikeOfAStreamFrameIsDrawn) {
    const int a = chart.addSeries("A", Qt::red);
    const size_t n = 263'167;
    // The step is chosen so that the last sample lands exactly on x = 10.
    const double dx = 10.0 / static_cast<double>(n - 1);
    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = std::sin(static_cast<double>(i) * 0.002);
    // The spike positions cover both ends, the middle and another point. Both signs are tried, so
    // each reduced column must keep its minimum as well as its maximum.
    for (size_t at : {size_t{0}, size_t{1}, size_t{131'583}, size_t{200'001}, n - 1}) {
        for (double spike : {-9.5, 9.5}) {
            SCOPED_TRACE(testing::Message() << "spike " << spike << " at " << at);
            std::vector<double> frame = y;
            frame[at] = spike;
            chart.setSeriesData(a, 0.0, dx, std::span<const double>(frame));
            chart.replot();
            EXPECT_LE(chart.seriesDrawnCount(a), column_limit());
            bool found = false;
            for (const QCPGraphData& p : *chart.graph(0)->data())
                found = found || (p.value == spike && std::fabs(p.key - at * dx) < dx / 2);
            EXPECT_TRUE(found);
        }
    }
}

TEST_F(Chart, SeriesKindsAndBadInput) {
    int a = chart.addSeries("A", Qt::red);
    // A Curve series uses the top axis for its keys and keeps points in the given order.
    int xy = chart.addSeries("XY", Qt::blue, Axis::Left, Axis::Top, ScopeChart::SeriesKind::Curve);
    int dots =
        chart.addSeries("P", Qt::black, Axis::Right, Axis::Bottom, ScopeChart::SeriesKind::Points);
    EXPECT_EQ(chart.seriesCount(), 3);

    // x out of order on a line series: drawn as given, not decimated.
    chart.setSeriesData(a, {3, 1, 2, 5}, {1, 2, 3});
    chart.setSeriesData(xy, {0, 1, 0, -1}, {1, 0, -1, 0});
    // A zero time step stores no points at all.
    chart.setSeriesData(dots, 0.0, 0.0, {1, 2, 3});  // no time step: nothing
    chart.replot();
    EXPECT_EQ(chart.seriesPointCount(a), 3u);
    EXPECT_EQ(chart.seriesDrawnCount(a), 3);
    EXPECT_EQ(chart.seriesDrawnCount(xy), 4);
    EXPECT_EQ(chart.seriesPointCount(dots), 0u);

    chart.setSeriesColor(a, Qt::darkGreen);
    EXPECT_EQ(chart.seriesColor(a), QColor(Qt::darkGreen));
    chart.setSeriesVisible(xy, false);
    EXPECT_FALSE(chart.seriesVisible(xy));

    // Clearing empties the data but keeps the series ids, so id a and graph 0 are still valid.
    chart.clearAllSeries();
    chart.replot();
    EXPECT_EQ(chart.seriesPointCount(a), 0u);
    EXPECT_EQ(chart.seriesDrawnCount(a), 0);
    EXPECT_EQ(chart.graph(0)->dataCount(), 0);

    // Unknown ids are ignored.
    chart.setSeriesData(42, {1}, {1});
    chart.setSeriesColor(-1, Qt::red);
    EXPECT_FALSE(chart.seriesColor(42).isValid());
    EXPECT_TRUE(std::isnan(chart.lineValue(7)));
}

TEST_F(Chart, DraggingAMarkerMovesItAndReportsTheValue) {
    int marker = chart.addLine(Qt::Vertical, Axis::Bottom, 2.0, Qt::magenta);
    QSignalSpy moved(&chart, &ScopeChart::lineMoved);
    QSignalSpy released(&chart, &ScopeChart::lineReleased);
    QSignalSpy zoomed(&chart, &ScopeChart::zoomChanged);
    chart.replot();

    // The press lands two pixels right of the line and still grabs it. For a vertical line only
    // the x of the release matters.
    drag(&chart, pixel(2.0, 0.0) + QPointF(2, 0), pixel(7.0, 3.0));
    EXPECT_NEAR(chart.lineValue(marker), 7.0, x_pixel());
    ASSERT_GE(moved.count(), 1);
    EXPECT_EQ(moved.last().at(0).toInt(), marker);
    EXPECT_EQ(moved.last().at(1).toDouble(), chart.lineValue(marker));
    ASSERT_EQ(released.count(), 1);
    EXPECT_EQ(released.first().at(1).toDouble(), chart.lineValue(marker));
    // A line drag neither zooms nor changes the range.
    EXPECT_EQ(zoomed.count(), 0);
    EXPECT_EQ(chart.axisRange(Axis::Bottom), QCPRange(0, 10));

    // Dragged past the plot it stops at the edge.
    drag(&chart, pixel(7.0, 0.0), QPointF(5000, 100));
    EXPECT_NEAR(chart.lineValue(marker), 10.0, x_pixel());
}

TEST_F(Chart, DraggingATriggerLineOnTheRightAxis) {
    int level = chart.addLine(Qt::Horizontal, Axis::Right, 0.5, Qt::blue, Qt::DotLine);
    QSignalSpy moved(&chart, &ScopeChart::lineMoved);
    chart.replot();
    drag(&chart, pixel(5.0, 0.5, Axis::Right), pixel(5.0, -0.25, Axis::Right));
    // The tolerance uses a span of 2 because the line lives on the right axis, range -1..1.
    EXPECT_NEAR(chart.lineValue(level), -0.25, y_pixel(2.0));
    ASSERT_GE(moved.count(), 1);
    EXPECT_EQ(moved.last().at(1).toDouble(), chart.lineValue(level));

    // Lines that cannot be dragged, or are hidden, are not grabbed: the press
    // starts a zoom rectangle instead.
    chart.setLineDraggable(level, false);
    drag(&chart, pixel(5.0, -0.25, Axis::Right), pixel(8.0, -0.75, Axis::Right));
    EXPECT_NEAR(chart.lineValue(level), -0.25, y_pixel(2.0));
    EXPECT_TRUE(chart.isZoomed());
}

TEST_F(Chart, RectangleZoomFollowsTheMode) {
    using Mode = ScopeChart::ZoomMode;
    struct Case {
        Mode mode;
        bool horizontal;
        bool vertical;
    };
    for (Case c : {Case{Mode::Both, true, true}, Case{Mode::Horizontal, true, false},
                   Case{Mode::Vertical, false, true}, Case{Mode::Off, false, false}}) {
        chart.setZoomMode(c.mode);
        QSignalSpy zoomed(&chart, &ScopeChart::zoomChanged);
        // The drag runs from (2, 6) to (6, -4) in bottom and left units.
        drag(&chart, pixel(2.0, 6.0), pixel(6.0, -4.0));
        QCPRange bottom = chart.axisRange(Axis::Bottom);
        QCPRange left = chart.axisRange(Axis::Left);
        QCPRange right = chart.axisRange(Axis::Right);
        if (c.horizontal) {
            EXPECT_NEAR(bottom.lower, 2.0, x_pixel());
            EXPECT_NEAR(bottom.upper, 6.0, x_pixel());
        } else {
            EXPECT_EQ(bottom, QCPRange(0, 10));
        }
        if (c.vertical) {
            EXPECT_NEAR(left.lower, -4.0, y_pixel(20));
            EXPECT_NEAR(left.upper, 6.0, y_pixel(20));
            // The other vertical axis zooms over the same pixels.
            EXPECT_NEAR(right.lower, -0.4, y_pixel(2));
            EXPECT_NEAR(right.upper, 0.6, y_pixel(2));
        } else {
            EXPECT_EQ(left, QCPRange(-10, 10));
        }
        EXPECT_EQ(chart.isZoomed(), c.mode != Mode::Off);
        // Each spy is made inside the loop, so the count is per mode: one signal per zoom and none
        // when zoom is off.
        EXPECT_EQ(zoomed.count(), c.mode != Mode::Off ? 1 : 0);

        // The reset restores the ranges the fixture set, so each mode starts from the same view.
        chart.zoomReset();
        EXPECT_EQ(chart.axisRange(Axis::Bottom), QCPRange(0, 10));
        EXPECT_EQ(chart.axisRange(Axis::Left), QCPRange(-10, 10));
        EXPECT_EQ(chart.axisRange(Axis::Right), QCPRange(-1, 1));
        EXPECT_FALSE(chart.isZoomed());
    }
}

TEST_F(Chart, AClickIsNotAZoom) {
    QSignalSpy clicked(&chart, &ScopeChart::chartClicked);
    QSignalSpy zoomed(&chart, &ScopeChart::zoomChanged);
    QPointF at = pixel(5.0, 0.0);
    // A one-pixel move between press and release still counts as a click.
    drag(&chart, at, at + QPointF(1, 1));
    // A right-button click is reported with its own button.
    drag(&chart, at, at, Qt::RightButton);
    ASSERT_EQ(clicked.count(), 2);
    EXPECT_EQ(clicked.at(0).at(0).value<Qt::MouseButton>(), Qt::LeftButton);
    EXPECT_EQ(clicked.at(1).at(0).value<Qt::MouseButton>(), Qt::RightButton);
    EXPECT_EQ(zoomed.count(), 0);
    EXPECT_FALSE(chart.isZoomed());
    // A thin rectangle is neither a click nor a zoom.
    drag(&chart, pixel(2.0, 0.0), pixel(6.0, 0.0));
    EXPECT_EQ(clicked.count(), 2);
    EXPECT_EQ(chart.axisRange(Axis::Bottom), QCPRange(0, 10));
}

TEST_F(Chart, ResetZeroKeepsEachVerticalSpan) {
    chart.setAxisRange(Axis::Left, -3, 7);
    chart.setAxisRange(Axis::Right, 0, 2);
    chart.setAxisLogarithmic(Axis::Extra1, true);
    chart.setAxisRange(Axis::Extra1, 1, 100);
    QSignalSpy zoomed(&chart, &ScopeChart::zoomChanged);
    // Centre keeps each vertical span and centres it on zero: -3..7 (span 10) becomes -5..5, and
    // 0..2 becomes -1..1. The bottom axis and the logarithmic Extra1 axis are untouched.
    chart.resetZero(ScopeChart::ZeroPlacement::Centre);
    EXPECT_EQ(chart.axisRange(Axis::Left), QCPRange(-5, 5));
    EXPECT_EQ(chart.axisRange(Axis::Right), QCPRange(-1, 1));
    EXPECT_EQ(chart.axisRange(Axis::Bottom), QCPRange(0, 10));
    EXPECT_EQ(chart.axisRange(Axis::Extra1), QCPRange(1, 100));
    // Bottom placement starts each span at zero: 0..10 and 0..2. Each resetZero call emits one
    // zoomChanged.
    chart.resetZero(ScopeChart::ZeroPlacement::Bottom);
    EXPECT_EQ(chart.axisRange(Axis::Left), QCPRange(0, 10));
    EXPECT_EQ(chart.axisRange(Axis::Right), QCPRange(0, 2));
    EXPECT_EQ(zoomed.count(), 2);
}

TEST_F(Chart, LogarithmicFrequencyAxis) {
    int s = chart.addSeries("FFT", Qt::red);
    chart.setAxisLogarithmic(Axis::Bottom, true);
    EXPECT_TRUE(chart.axisLogarithmic(Axis::Bottom));
    chart.setAxisRange(Axis::Bottom, 10, 100'000);
    // A lower bound of -60.1 keeps the -60 dB floor inside the view.
    chart.setAxisRange(Axis::Left, -60.1, 25);  // dB
    std::vector<double> db(100'001, -60.0);
    db[5'000] = 12.0;
    // Bin 0 has key 0, which cannot be placed on a log axis. Every drawn key must be positive,
    // while the 12 dB peak at bin 5000 survives decimation.
    chart.setSeriesData(s, 0.0, 1.0, db);  // bin 0 lies at 0 Hz
    chart.replot();
    EXPECT_GT(chart.seriesDrawnCount(s), 0);
    EXPECT_LE(chart.seriesDrawnCount(s), column_limit());
    for (const QCPGraphData& p : *chart.graph(0)->data()) EXPECT_GT(p.key, 0.0);
    EXPECT_EQ(max_drawn(chart, 0), 12.0);
}

TEST_F(Chart, FixedDivisions) {
    chart.setAxisDivisions(Axis::Left, 20);
    chart.setAxisDivisions(Axis::Bottom, 10);
    chart.replot();
    QVector<double> ticks = chart.axis(Axis::Left)->tickVector();
    // Twenty divisions of -10..10 give 21 ticks one unit apart, with 0 as tick 10.
    ASSERT_EQ(ticks.size(), 21);
    EXPECT_EQ(ticks[10], 0.0);
    EXPECT_EQ(chart.axis(Axis::Bottom)->tickVector().size(), 11);
}

TEST_F(Chart, RendersToImageAndSvg) {
    int a = chart.addSeries("A", QColor(255, 0, 0));
    chart.setSeriesWidth(a, 3);
    std::vector<double> y(10'000);
    for (size_t i = 0; i < y.size(); ++i) y[i] = 8 * std::sin(static_cast<double>(i) * 0.01);
    chart.setSeriesData(a, 0.0, 0.001, y);
    chart.replot();
    int width_before = chart.axisRect()->width();

    // The image has the requested 400×300 size, whatever the widget size is.
    QImage image = chart.renderImage(400, 300);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(400, 300));
    int red = 0;
    for (int yy = 0; yy < image.height(); ++yy) {
        for (int xx = 0; xx < image.width(); ++xx) {
            // Counts only exact (255, 0, 0) pixels, so the series colour must appear unblended in
            // the image.
            if (image.pixelColor(xx, yy) == QColor(255, 0, 0)) ++red;
        }
    }
    EXPECT_GT(red, 100);
    // The widget keeps its own layout for the mouse.
    EXPECT_EQ(chart.axisRect()->width(), width_before);

    QByteArray svg = chart.renderSvg(400, 300);
    EXPECT_TRUE(svg.contains("<svg"));
    // Either element is accepted for the drawn line.
    EXPECT_TRUE(svg.contains("polyline") || svg.contains("path"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString file = dir.filePath("chart.svg");
    EXPECT_TRUE(chart.saveSvg(file));
    EXPECT_GT(QFileInfo(file).size(), 100);
    // saveSvg returns false when the target folder does not exist.
    EXPECT_FALSE(chart.saveSvg(dir.filePath("missing/folder/chart.svg")));
}

}  // namespace
}  // namespace bench::controls
