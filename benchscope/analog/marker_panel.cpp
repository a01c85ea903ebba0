/*
 * Shows the marker read-out in a grid of labels and drives the marker lines on a ScopeChart.
 * MarkerReadoutWidget lays out nine value labels in Field order and copies texts and difference
 * colours into them from a MarkerReadout. ChartMarkers keeps one Line record per chart line,
 * holding its axis and its relative place. Depending on the mode, markers 1 to 4 map through time_
 * or xy_markers_ to indexes in that list. Drags update the place, axis range changes move the
 * lines back to it, and every replot recomputes the read-out. Lines must be added before
 * connectChart, which only subscribes to the axes of lines already held.
 */
#include "benchscope/analog/marker_panel.h"

#include <QGridLayout>
#include <QPalette>
#include <algorithm>
#include <cmath>

namespace bench::analog {

namespace {

// The names of the labels after the page prefix, in Field order.
constexpr std::array<const char*, MarkerReadoutWidget::kFieldCount> kOscNames = {
    "Marker1Time",  "Marker2Time",  "Marker2Sub1Time",  "Marker1VoltA",    "Marker1VoltB",
    "Marker2VoltA", "Marker2VoltB", "Marker2Sub1VoltA", "Marker2Sub1VoltB"};
constexpr std::array<const char*, MarkerReadoutWidget::kFieldCount> kFftNames = {
    "Marker1Frec",  "Marker2Frec",  "Marker2Sub1Frec",  "Marker1VoltA",    "Marker1VoltB",
    "Marker2VoltA", "Marker2VoltB", "Marker2Sub1VoltA", "Marker2Sub1VoltB"};

const QColor kMarkerLineColor(0xC0, 0x80, 0x00);

}  // namespace

// ---- read-out panel ----

MarkerReadoutWidget::MarkerReadoutWidget(Page page, QWidget* parent)
    : QWidget(parent), page_(page) {
    const bool osc = page == Page::Oscilloscope;
    setObjectName(osc ? "pnOscMarker" : "pnFFTMarker");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setHorizontalSpacing(8);
    grid->addWidget(new QLabel(osc ? "t" : "F", this), 0, 1, Qt::AlignCenter);
    grid->addWidget(new QLabel("A", this), 0, 2, Qt::AlignCenter);
    grid->addWidget(new QLabel("B", this), 0, 3, Qt::AlignCenter);
    grid->addWidget(new QLabel("М1", this), 1, 0);
    grid->addWidget(new QLabel("М2", this), 2, 0);
    grid->addWidget(new QLabel("М2-М1", this), 3, 0);

    // names and kCell both follow Field order, so labels_[i] is the label of Field i. Reordering
    // one array without the others puts texts in the wrong labels.
    const auto& names = osc ? kOscNames : kFftNames;
    const QString prefix = osc ? "lbOsc" : "lbFFT";
    // Row (marker 1, marker 2, difference) and column (axis, A, B) of each field.
    constexpr std::array<std::pair<int, int>, kFieldCount> kCell = {
        std::pair{1, 1}, std::pair{2, 1}, std::pair{3, 1}, std::pair{1, 2}, std::pair{1, 3},
        std::pair{2, 2}, std::pair{2, 3}, std::pair{3, 2}, std::pair{3, 3}};
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        auto* l = new QLabel(this);
        l->setObjectName(prefix + names[i]);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Sized for the widest expected text, so the grid does not shift as the numbers change.
        l->setMinimumWidth(l->fontMetrics().horizontalAdvance("-00000.00 мкс"));
        labels_[i] = l;
        grid->addWidget(l, kCell[i].first, kCell[i].second);
    }
    // The empty stretch row below keeps the filled rows packed at the top.
    grid->setRowStretch(4, 1);
}

QColor MarkerReadoutWidget::diffColor(DiffColour colour) {
    switch (colour) {
        case DiffColour::Green:
            return QColor(0x00, 0x80, 0x00);
        case DiffColour::Purple:
            return QColor(0x80, 0x00, 0x80);
        case DiffColour::None:
            break;
    }
    return {};
}

QColor MarkerReadoutWidget::textColor(Field field) const {
    return label(field)->palette().color(QPalette::WindowText);
}

void MarkerReadoutWidget::setReadout(const MarkerReadout& r) {
    readout_ = r;
    // Must list the fields in Field order to line up with labels_.
    const std::array<const MarkerText*, kFieldCount> texts = {&r.time1,   &r.time2,   &r.time_diff,
                                                              &r.volt1_a, &r.volt1_b, &r.volt2_a,
                                                              &r.volt2_b, &r.diff_a,  &r.diff_b};
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        QLabel* l = labels_[i];
        l->setText(QString::fromStdString(texts[i]->text));
        // Starting from the panel's palette each time returns a label to the normal colour when
        // its difference goes empty.
        QPalette pal = palette();
        if (texts[i]->colour != DiffColour::None)
            pal.setColor(QPalette::WindowText, diffColor(texts[i]->colour));
        l->setPalette(pal);
    }
}

// ---- markers on the chart ----

ChartMarkers::ChartMarkers(controls::ScopeChart* chart, MarkerReadoutWidget* view, QObject* parent)
    : ChartMarkers(chart, view, Axes{}, parent) {}

ChartMarkers::ChartMarkers(controls::ScopeChart* chart, MarkerReadoutWidget* view, Axes axes,
                           QObject* parent)
    : QObject(parent), chart_(chart), view_(view) {
    // Creates six separate lines: XY markers 1 and 2 are their own vertical lines on the XY
    // horizontal axis, not the time lines.
    time_ = {addOwnLine(Qt::Vertical, axes.time, 0.25), addOwnLine(Qt::Vertical, axes.time, 0.75)};
    xy_markers_ = {addOwnLine(Qt::Vertical, axes.xyHorizontal, 0.25),
                   addOwnLine(Qt::Vertical, axes.xyHorizontal, 0.75),
                   addOwnLine(Qt::Horizontal, axes.xyVertical, 0.25),
                   addOwnLine(Qt::Horizontal, axes.xyVertical, 0.75)};
    // Hides the four XY-only lines until XY mode is chosen.
    setXYMode(false);
    connectChart();
}

ChartMarkers::ChartMarkers(controls::ScopeChart* chart, MarkerReadoutWidget* view,
                           const Lines& lines, QObject* parent)
    : QObject(parent), chart_(chart), view_(view) {
    time_ = {adoptLine(lines.marker1, lines.time, 0.25),
             adoptLine(lines.marker2, lines.time, 0.75)};
    // Here XY markers 1 and 2 reuse the time lines, so those two lines stay visible and keep their
    // place in both modes.
    xy_markers_ = {time_[0], time_[1], adoptLine(lines.marker3, lines.xyVertical, 0.25),
                   adoptLine(lines.marker4, lines.xyVertical, 0.75)};
    setXYMode(false);
    connectChart();
}

int ChartMarkers::addOwnLine(Qt::Orientation orientation, Axis axis, double fraction) {
    const int id = chart_->addLine(orientation, axis, 0.0, kMarkerLineColor, Qt::DashLine);
    return adoptLine(id, axis, fraction);
}

int ChartMarkers::adoptLine(int id, Axis axis, double fraction) {
    // An id the chart does not have is skipped. The marker then maps to -1, has no line and reads
    // NaN.
    if (id < 0 || id >= chart_->lineCount()) return -1;
    lines_.push_back(Line{id, axis, fraction});
    place(lines_.back());
    // Returns the index into lines_, not the chart's line id.
    return static_cast<int>(lines_.size()) - 1;
}

void ChartMarkers::connectChart() {
    std::vector<QCPAxis*> axes;
    for (const Line& l : lines_) {
        QCPAxis* a = chart_->axis(l.axis);
        // Each axis is connected only once; followAxis then moves every line on that axis.
        if (std::find(axes.begin(), axes.end(), a) != axes.end()) continue;
        axes.push_back(a);
        connect(a, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
                [this, a] { followAxis(a); });
    }
    connect(chart_, &controls::ScopeChart::lineMoved, this, &ChartMarkers::lineMoved);
    // The release goes through the same handler, so the final drop point is stored as the
    // fraction.
    connect(chart_, &controls::ScopeChart::lineReleased, this, &ChartMarkers::lineMoved);
    connect(chart_, &QCustomPlot::afterReplot, this, &ChartMarkers::refresh);
}

void ChartMarkers::place(Line& line) {
    const QCPRange r = chart_->axisRange(line.axis);
    // Converts the stored fraction back to a value: a range of 0..10 with fraction 0.25 gives 2.5.
    chart_->setLineValue(line.id, r.lower + line.fraction * r.size());
}

void ChartMarkers::followAxis(QCPAxis* axis) {
    for (Line& l : lines_)
        if (chart_->axis(l.axis) == axis) place(l);
}

void ChartMarkers::lineMoved(int id, double value) {
    bool ours = false;
    for (Line& l : lines_) {
        if (l.id != id) continue;
        const QCPRange r = chart_->axisRange(l.axis);
        // A zero-size range or a non-finite value keeps the old fraction. The clamp keeps the
        // stored place within the axis range.
        if (r.size() > 0 && std::isfinite(value))
            l.fraction = std::clamp((value - r.lower) / r.size(), 0.0, 1.0);
        ours = true;
    }
    // Moves of other lines on the chart are ignored.
    if (ours) refresh();
}

// No refresh happens here; the new traces are read on the next replot or marker move.
void ChartMarkers::setTraces(int seriesA, int seriesB) {
    series_a_ = seriesA;
    series_b_ = seriesB;
}

void ChartMarkers::setTimeMultiplier(double multiplier) {
    units_.axis = time_unit_text(multiplier);
}

void ChartMarkers::setUnits(const MarkerUnits& units) {
    units_ = units;
}

void ChartMarkers::setXYMode(bool xy) {
    xy_ = xy;
    // Lines may serve both modes (a page's markers 1 and 2): each is shown
    // when the mode in force uses it.
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const int idx = static_cast<int>(i);
        bool used = false;
        // In time mode slot(3) and slot(4) are -1, so a line is shown only if a marker of the
        // current mode uses it.
        for (int m = 1; m <= 4; ++m) used = used || slot(m) == idx;
        chart_->setLineVisible(lines_[i].id, used);
    }
}

int ChartMarkers::slot(int marker) const {
    if (marker < 1 || marker > 4) return -1;
    if (xy_) return xy_markers_[static_cast<std::size_t>(marker - 1)];
    return marker <= 2 ? time_[static_cast<std::size_t>(marker - 1)] : -1;
}

int ChartMarkers::markerLine(int marker) const {
    const int s = slot(marker);
    return s < 0 ? -1 : lines_[static_cast<std::size_t>(s)].id;
}

void ChartMarkers::setMarkerValue(int marker, double value) {
    const int s = slot(marker);
    if (s < 0 || !std::isfinite(value)) return;
    Line& l = lines_[static_cast<std::size_t>(s)];
    chart_->setLineValue(l.id, value);
    const QCPRange r = chart_->axisRange(l.axis);
    // Unlike in lineMoved, the fraction is not clamped here, so a value outside the visible range
    // keeps its offset when the axis changes.
    if (r.size() > 0) l.fraction = (value - r.lower) / r.size();
}

double ChartMarkers::value(int marker) const {
    const int id = markerLine(marker);
    // Returns NaN for a marker without a line; marker_readout then leaves its labels empty.
    return id < 0 ? std::nan("") : chart_->lineValue(id);
}

EvenSeries ChartMarkers::trace(int series) const {
    EvenSeries s;
    if (series < 0) return s;
    const std::size_t n = chart_->seriesPointCount(series);
    if (n < 2) return s;
    // The span refers to this vector without copying it, so the returned series is only valid
    // while the vector is unchanged.
    const std::vector<double>& y = chart_->seriesY(series);
    s.x0 = chart_->seriesX(series, 0);
    // The step comes from the first two x values; value_at treats the trace as evenly spaced from
    // there.
    s.step = chart_->seriesX(series, 1) - s.x0;
    // The length is the smaller of the point count and the y vector's size.
    s.y = std::span<const double>(y.data(), std::min(n, y.size()));
    return s;
}

MarkerInputs ChartMarkers::inputs() const {
    MarkerInputs in;
    in.xy = xy_;
    if (xy_) {
        in.x1 = value(1);
        in.x2 = value(2);
        in.y3 = value(3);
        in.y4 = value(4);
    } else {
        in.t1 = value(1);
        in.t2 = value(2);
        in.a = trace(series_a_);
        in.b = trace(series_b_);
    }
    return in;
}

void ChartMarkers::refresh() {
    readout_ = marker_readout(inputs(), units_);
    // view_ may be null; readout_ and the signal are still updated.
    if (view_) view_->setReadout(readout_);
    emit readoutChanged();
}

}  // namespace bench::analog
