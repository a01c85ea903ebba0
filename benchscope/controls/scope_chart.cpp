/*
 * Plots instrument series on a QCustomPlot with six axes, draggable marker lines and rubber-band
 * zoom. Series keep their full data in their own vectors; setSeriesData only stores it and marks
 * the series dirty, and after each layout pass refreshDecimation hands each graph a copy fitted to
 * the visible key range and the plot's pixel width, skipping series whose data, range, width and
 * scale are unchanged. The mouse handlers decide per press whether it drags a line, draws a zoom
 * band or is a click. applyZoom saves every axis range on the first zoom so zoomReset can restore
 * them.
 */
#include "benchscope/controls/scope_chart.h"

#include <QBuffer>
#include <QFile>
#include <QMouseEvent>
#include <QSvgGenerator>
#include <algorithm>
#include <cmath>

namespace bench::controls {
namespace {

constexpr int kAxisCount = 6;
const QColor kGridColor(160, 160, 160);

// Ticks that split the range into a fixed number of equal divisions, as the
// instrument's screen does (ten per time axis, twenty per volts axis).
class DivisionTicker : public QCPAxisTicker {
public:
    explicit DivisionTicker(int divisions) : divisions_(divisions) { setTickCount(divisions); }

protected:
    // The step is the range over the division count: 0 to 10 ms in ten divisions gives 1 ms; no
    // sub-ticks are drawn.
    double getTickStep(const QCPRange& range) override { return range.size() / divisions_; }
    int getSubTickCount(double) override { return 0; }
    QVector<double> createTickVector(double, const QCPRange& range) override {
        QVector<double> ticks;
        ticks.reserve(divisions_ + 1);
        for (int i = 0; i <= divisions_; ++i) {
            // The ends exactly: a tick a rounding error outside the range is dropped.
            double t = i == divisions_ ? range.upper : range.lower + range.size() * i / divisions_;
            // Sums of steps leave 1e-17 where zero is meant.
            if (std::fabs(t) < range.size() * 1e-9) t = 0.0;
            ticks << t;
        }
        return ticks;
    }

private:
    int divisions_;
};

// QCustomPlot keeps the pixmaps of 16 tick labels per axis; a volts axis of
// twenty divisions has 21, so every replot would lay out and render all its
// labels again. The cache is not exposed: reached through pointers to its
// protected members.
struct AxisPainterAccess : QCPAxis {
    static constexpr auto painter = &AxisPainterAccess::mAxisPainter;
};
struct LabelCacheAccess : QCPAxisPainterPrivate {
    static constexpr auto cache = &LabelCacheAccess::mLabelCache;
};
constexpr int kLabelCacheSize = 128;

void enlarge_label_cache(QCPAxis* axis) {
    // A null painter leaves the axis unchanged; 128 holds a twenty-division axis's 21 labels with
    // room to spare.
    if (QCPAxisPainterPrivate* p = axis->*AxisPainterAccess::painter)
        (p->*LabelCacheAccess::cache).setMaxCost(kLabelCacheSize);
}

bool is_ascending(const std::vector<double>& x, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        if (!(x[i] >= x[i - 1])) return false;  // also catches NaN
    }
    // An empty series counts as ascending; otherwise the first x must also be finite.
    return n == 0 || std::isfinite(x[0]);
}

}  // namespace

// One series' full data; for uniform data x stays empty and the i-th x is x0 + i × dx.
struct ScopeChart::Series {
    SeriesKind kind = SeriesKind::FastLine;
    QCPGraph* graph = nullptr;
    QCPCurve* curve = nullptr;
    std::vector<double> x;
    std::vector<double> y;
    bool uniform = false;
    double x0 = 0.0;
    double dx = 1.0;
    bool sorted = true;
    // What the plot was last given, to skip work when nothing moved.
    bool dirty = true;
    // Key range, pixel columns and scale of the last push; pushToPlot compares them to skip
    // unchanged graphs.
    QCPRange last_range;
    int last_columns = -1;
    bool last_log = false;
    // Points last handed to the plot, after decimation.
    int drawn = 0;

    QCPAbstractPlottable* plottable() const {
        return graph ? static_cast<QCPAbstractPlottable*>(graph) : curve;
    }
    // Non-uniform series count only as many points as the shorter vector holds.
    size_t count() const { return uniform ? y.size() : std::min(x.size(), y.size()); }
};

// A marker line at `value` on `axis`, spanning the whole axis rect in the other direction.
struct ScopeChart::Line {
    Qt::Orientation orientation = Qt::Vertical;
    QCPAxis* axis = nullptr;
    QCPItemStraightLine* item = nullptr;
    double value = 0.0;
    bool draggable = true;
};

ScopeChart::ScopeChart(QWidget* parent) : QCustomPlot(parent) {
    setNoAntialiasingOnDrag(true);
    // Decimated series hold about two points per pixel column: one polyline
    // call draws them far faster than a call per segment, which is what
    // QCustomPlot's "fast polylines" hint does.
    setPlottingHint(QCP::phFastPolylines, false);
    // One paint buffer for every layer: the overlay layer's own buffer
    // (kept for selection rectangles, which this chart does not use) costs
    // a clear and a blend of the whole widget per replot.
    if (QCPLayer* overlay = layer(QStringLiteral("overlay"))) overlay->setMode(QCPLayer::lmLogical);

    xAxis2->setVisible(false);
    // The right axis shows tick labels; the two extra left axes exist from the start but stay
    // hidden until setAxisVisible shows them.
    yAxis2->setVisible(true);
    yAxis2->setTickLabels(true);
    extra1_ = axisRect()->addAxis(QCPAxis::atLeft);
    extra2_ = axisRect()->addAxis(QCPAxis::atLeft);
    extra1_->setVisible(false);
    extra2_->setVisible(false);
    for (int i = 0; i < kAxisCount; ++i) {
        QCPAxis* a = axis(static_cast<Axis>(i));
        enlarge_label_cache(a);
        a->grid()->setPen(QPen(kGridColor, 0, Qt::DotLine));
        // Only the bottom and left axes draw their dotted grid; the zero line gets no pen of its
        // own.
        a->grid()->setVisible(a == xAxis || a == yAxis);
        a->grid()->setZeroLinePen(Qt::NoPen);
    }

    // A child of the chart, shown only while a zoom drag is in progress.
    band_ = new QRubberBand(QRubberBand::Rectangle, this);
    band_->hide();

    // Decimate once the layout of this replot is known: the axis ranges and
    // the width of the plot in pixels decide which points are drawn.
    connect(this, &QCustomPlot::afterLayout, this, [this] { refreshDecimation(false); });
}

ScopeChart::~ScopeChart() = default;

// ---- axes ----

QCPAxis* ScopeChart::axis(Axis which) const {
    switch (which) {
        case Axis::Bottom:
            return xAxis;
        case Axis::Left:
            return yAxis;
        case Axis::Right:
            return yAxis2;
        case Axis::Top:
            return xAxis2;
        case Axis::Extra1:
            return extra1_;
        case Axis::Extra2:
            return extra2_;
    }
    // An Axis value outside the listed cases falls back to the bottom axis.
    return xAxis;
}

void ScopeChart::setAxisRange(Axis which, double lower, double upper) {
    // Non-finite and zero-width ranges are ignored; the ends may come in either order, so (Left,
    // 5, -5) gives -5 to 5.
    if (!std::isfinite(lower) || !std::isfinite(upper) || lower == upper) return;
    axis(which)->setRange(std::min(lower, upper), std::max(lower, upper));
}

QCPRange ScopeChart::axisRange(Axis which) const {
    return axis(which)->range();
}

void ScopeChart::setAxisLogarithmic(Axis which, bool log) {
    QCPAxis* a = axis(which);
    if (log) {
        a->setScaleType(QCPAxis::stLogarithmic);
        a->setTicker(QSharedPointer<QCPAxisTickerLog>::create());
        a->setNumberFormat(QStringLiteral("gb"));
    } else {
        a->setScaleType(QCPAxis::stLinear);
        // Switching scale replaces any division ticker, so setAxisDivisions must be called again
        // after returning to linear.
        a->setTicker(QSharedPointer<QCPAxisTicker>::create());
        a->setNumberFormat(QStringLiteral("gbd"));
    }
    // Each series is pushed again at the next layout, whatever its cached range says.
    for (auto& s : series_) s->dirty = true;
}

bool ScopeChart::axisLogarithmic(Axis which) const {
    return axis(which)->scaleType() == QCPAxis::stLogarithmic;
}

void ScopeChart::setAxisTitle(Axis which, const QString& title) {
    axis(which)->setLabel(title);
}

void ScopeChart::setAxisVisible(Axis which, bool visible) {
    axis(which)->setVisible(visible);
}

void ScopeChart::setAxisDivisions(Axis which, int count) {
    QCPAxis* a = axis(which);
    // Log axes keep their log ticker; a count of zero or less returns to QCustomPlot's automatic
    // ticker.
    if (a->scaleType() == QCPAxis::stLogarithmic) return;
    if (count > 0) {
        a->setTicker(QSharedPointer<DivisionTicker>::create(count));
    } else {
        a->setTicker(QSharedPointer<QCPAxisTicker>::create());
    }
}

void ScopeChart::setAxisGridVisible(Axis which, bool visible) {
    axis(which)->grid()->setVisible(visible);
}

// ---- series ----

ScopeChart::Series* ScopeChart::findSeries(int id) const {
    // Ids are positions in series_ as addSeries returns them; any other id gives null, and the
    // public methods then do nothing or return an empty value.
    if (id < 0 || id >= seriesCount()) return nullptr;
    return series_[static_cast<size_t>(id)].get();
}

int ScopeChart::addSeries(const QString& name, const QColor& color, Axis vertical, Axis horizontal,
                          SeriesKind kind) {
    auto s = std::make_unique<Series>();
    s->kind = kind;
    QCPAxis* key = axis(horizontal);
    QCPAxis* value = axis(vertical);
    // Curve series become QCPCurve items, which pushToPlot passes on whole; the other kinds are
    // graphs, which it decimates.
    if (kind == SeriesKind::Curve) {
        s->curve = new QCPCurve(key, value);
    } else {
        s->graph = addGraph(key, value);
        if (kind == SeriesKind::Points) {
            s->graph->setLineStyle(QCPGraph::lsNone);
            // Points draws only 3-pixel discs with no joining line.
            s->graph->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 3));
        } else {
            s->graph->setLineStyle(QCPGraph::lsLine);
        }
    }
    QCPAbstractPlottable* p = s->plottable();
    p->setName(name);
    p->setAntialiased(false);
    p->setPen(QPen(color, 1));
    series_.push_back(std::move(s));
    // Called so that a Points series also gets its scatter disc coloured.
    setSeriesColor(seriesCount() - 1, color);
    return seriesCount() - 1;
}

void ScopeChart::setSeriesData(int id, std::vector<double> x, std::vector<double> y) {
    Series* s = findSeries(id);
    if (s == nullptr) return;
    // Unequal vectors are cut to the shorter: 1000 x values and 998 y values keep 998 points.
    size_t n = std::min(x.size(), y.size());
    x.resize(n);
    y.resize(n);
    s->uniform = false;
    // Only ascending x can be split into pixel columns; curves are flagged sorted because they are
    // never decimated.
    s->sorted = s->kind == SeriesKind::Curve || is_ascending(x, n);
    s->x = std::move(x);
    s->y = std::move(y);
    // The plot receives the data only at the next layout pass, through refreshDecimation.
    s->dirty = true;
}

void ScopeChart::setSeriesData(int id, double x0, double dx, std::vector<double> y) {
    Series* s = findSeries(id);
    if (s == nullptr) return;
    // A time base needs a finite start and a positive, finite step: dx of 0 or NaN leaves the
    // series empty.
    if (!std::isfinite(x0) || !std::isfinite(dx) || !(dx > 0)) {
        y.clear();  // no usable time base: nothing to draw
    }
    s->uniform = true;
    s->sorted = true;
    s->x0 = x0;
    s->dx = dx;
    s->x.clear();
    s->y = std::move(y);
    s->dirty = true;
}

void ScopeChart::setSeriesData(int id, double x0, double dx, std::span<const double> y) {
    Series* s = findSeries(id);
    if (s == nullptr) return;
    s->uniform = true;
    s->sorted = true;
    s->x0 = x0;
    s->dx = dx;
    s->x.clear();
    if (!std::isfinite(x0) || !std::isfinite(dx) || !(dx > 0))
        s->y.clear();  // no usable time base: nothing to draw
    else
        s->y.assign(y.begin(), y.end());
    s->dirty = true;
}

void ScopeChart::clearSeries(int id) {
    Series* s = findSeries(id);
    if (s == nullptr) return;
    s->x.clear();
    s->y.clear();
    s->uniform = false;
    s->sorted = true;
    if (s->graph) s->graph->data()->clear();
    if (s->curve) s->curve->data()->clear();
    s->drawn = 0;
    s->dirty = true;
}

void ScopeChart::clearAllSeries() {
    for (int i = 0; i < seriesCount(); ++i) clearSeries(i);
}

size_t ScopeChart::seriesPointCount(int id) const {
    const Series* s = findSeries(id);
    return s ? s->count() : 0;
}

double ScopeChart::seriesX(int id, size_t i) const {
    const Series* s = findSeries(id);
    if (s == nullptr || i >= s->count()) return std::nan("");
    // Uniform series compute x from the time base; an unknown id or an index past the end gives
    // NaN.
    return s->uniform ? s->x0 + static_cast<double>(i) * s->dx : s->x[i];
}

const std::vector<double>& ScopeChart::seriesY(int id) const {
    // The static empty vector serves unknown ids; for a known id this is the stored y, whose
    // contents change with the next data or clear call.
    static const std::vector<double> empty;
    const Series* s = findSeries(id);
    return s ? s->y : empty;
}

int ScopeChart::seriesDrawnCount(int id) const {
    const Series* s = findSeries(id);
    return s ? s->drawn : 0;
}

void ScopeChart::setSeriesColor(int id, const QColor& color) {
    Series* s = findSeries(id);
    if (s == nullptr) return;
    QCPAbstractPlottable* p = s->plottable();
    // Starting from the current pen keeps its width and style.
    QPen pen = p->pen();
    pen.setColor(color);
    p->setPen(pen);
    if (s->graph && s->kind == SeriesKind::Points) {
        QCPScatterStyle style = s->graph->scatterStyle();
        style.setPen(QPen(color));
        style.setBrush(color);
        s->graph->setScatterStyle(style);
    }
}

QColor ScopeChart::seriesColor(int id) const {
    const Series* s = findSeries(id);
    return s ? s->plottable()->pen().color() : QColor();
}

void ScopeChart::setSeriesVisible(int id, bool visible) {
    if (Series* s = findSeries(id)) s->plottable()->setVisible(visible);
}

bool ScopeChart::seriesVisible(int id) const {
    const Series* s = findSeries(id);
    return s && s->plottable()->visible();
}

void ScopeChart::setSeriesWidth(int id, double width) {
    Series* s = findSeries(id);
    // Negative and NaN widths are ignored.
    if (s == nullptr || !(width >= 0)) return;
    QPen pen = s->plottable()->pen();
    pen.setWidthF(width);
    s->plottable()->setPen(pen);
}

QCPAbstractPlottable* ScopeChart::seriesPlottable(int id) const {
    const Series* s = findSeries(id);
    return s ? s->plottable() : nullptr;
}

// The afterLayout hook passes false, so only dirty or rescaled series are redone; true pushes
// every series.
void ScopeChart::refreshDecimation(bool force) {
    for (auto& s : series_) pushToPlot(*s, force);
}

void ScopeChart::pushToPlot(Series& s, bool force) {
    if (s.curve) {
        if (!s.dirty && !force) return;
        size_t n = s.count();
        QVector<QCPCurveData> points;
        points.reserve(static_cast<qsizetype>(n));
        for (size_t i = 0; i < n; ++i) {
            double x = s.uniform ? s.x0 + static_cast<double>(i) * s.dx : s.x[i];
            // The sample index is the curve's sort key, so points are joined in stored order even
            // where x goes back; that is also why the data is passed as already sorted.
            points.append(QCPCurveData(static_cast<double>(i), x, s.y[i]));
        }
        s.curve->data()->set(points, true);
        s.drawn = static_cast<int>(n);
        s.dirty = false;
        return;
    }

    QCPAxis* key = s.graph->keyAxis();
    QCPRange range = key->range();
    // Columns are the plot's pixels along the key axis: its width for a horizontal key axis, its
    // height for a vertical one, at least 1.
    int columns = key->orientation() == Qt::Horizontal ? axisRect()->width() : axisRect()->height();
    columns = std::max(columns, 1);
    bool log = key->scaleType() == QCPAxis::stLogarithmic;
    // The same data, key range, pixel count and scale as last time leave the plot's copy as it is.
    if (!force && !s.dirty && range == s.last_range && columns == s.last_columns &&
        log == s.last_log) {
        return;
    }
    AxisScale scale = log ? AxisScale::Logarithmic : AxisScale::Linear;
    DecimatedLine line;
    size_t n = s.count();
    if (s.uniform) {
        // Uniform and ascending data are reduced for `columns` pixel columns within the visible
        // range; unsorted data cannot be split into columns and goes over whole.
        line = decimate_min_max_uniform(s.x0, s.dx, s.y, range.lower, range.upper, columns, scale);
    } else if (s.sorted) {
        line = decimate_min_max(std::span<const double>(s.x.data(), n),
                                std::span<const double>(s.y.data(), n), range.lower, range.upper,
                                columns, scale);
    } else {
        line.x.assign(s.x.begin(), s.x.begin() + static_cast<std::ptrdiff_t>(n));
        line.y.assign(s.y.begin(), s.y.begin() + static_cast<std::ptrdiff_t>(n));
    }
    QVector<QCPGraphData> points;
    points.reserve(static_cast<qsizetype>(line.x.size()));
    for (size_t i = 0; i < line.x.size(); ++i) points.append(QCPGraphData(line.x[i], line.y[i]));
    // The second argument tells QCustomPlot whether the keys are already sorted; when not, it
    // sorts them, so an unsorted graph is drawn in x order.
    s.graph->data()->set(points, s.sorted);
    s.drawn = static_cast<int>(points.size());
    s.dirty = false;
    s.last_range = range;
    s.last_columns = columns;
    s.last_log = log;
}

// ---- lines ----

ScopeChart::Line* ScopeChart::findLine(int id) const {
    if (id < 0 || id >= lineCount()) return nullptr;
    return lines_[static_cast<size_t>(id)].get();
}

int ScopeChart::addLine(Qt::Orientation orientation, Axis which, double value, const QColor& color,
                        Qt::PenStyle style, bool draggable) {
    auto line = std::make_unique<Line>();
    line->orientation = orientation;
    line->axis = axis(which);
    // A non-finite value puts the line at 0.
    line->value = std::isfinite(value) ? value : 0.0;
    line->draggable = draggable;
    line->item = new QCPItemStraightLine(this);
    line->item->setPen(QPen(color, 1, style));
    line->item->setSelectable(false);
    // For a vertical line x is a plot coordinate on its axis and y a ratio of the axis rect from 0
    // to 1, so the line spans the full height whatever the vertical range; a horizontal line is
    // the same turned round.
    for (QCPItemPosition* p : {line->item->point1, line->item->point2}) {
        p->setAxisRect(axisRect());
        if (orientation == Qt::Vertical) {
            p->setAxes(line->axis, yAxis);
            p->setTypeX(QCPItemPosition::ptPlotCoords);
            p->setTypeY(QCPItemPosition::ptAxisRectRatio);
        } else {
            p->setAxes(xAxis, line->axis);
            p->setTypeX(QCPItemPosition::ptAxisRectRatio);
            p->setTypeY(QCPItemPosition::ptPlotCoords);
        }
    }
    placeLine(*line);
    lines_.push_back(std::move(line));
    return lineCount() - 1;
}

void ScopeChart::placeLine(Line& line) {
    if (line.orientation == Qt::Vertical) {
        line.item->point1->setCoords(line.value, 0.0);
        line.item->point2->setCoords(line.value, 1.0);
    } else {
        line.item->point1->setCoords(0.0, line.value);
        line.item->point2->setCoords(1.0, line.value);
    }
}

void ScopeChart::setLineValue(int id, double value) {
    Line* line = findLine(id);
    if (line == nullptr || !std::isfinite(value)) return;
    line->value = value;
    placeLine(*line);
}

double ScopeChart::lineValue(int id) const {
    const Line* line = findLine(id);
    return line ? line->value : std::nan("");
}

void ScopeChart::setLineVisible(int id, bool visible) {
    if (Line* line = findLine(id)) line->item->setVisible(visible);
}

bool ScopeChart::lineVisible(int id) const {
    const Line* line = findLine(id);
    return line && line->item->visible();
}

void ScopeChart::setLineDraggable(int id, bool draggable) {
    if (Line* line = findLine(id)) line->draggable = draggable;
}

void ScopeChart::setLineColor(int id, const QColor& color, Qt::PenStyle style) {
    if (Line* line = findLine(id)) line->item->setPen(QPen(color, 1, style));
}

double ScopeChart::linePixel(int id) const {
    const Line* line = findLine(id);
    // NaN for an unknown id.
    return line ? line->axis->coordToPixel(line->value) : std::nan("");
}

int ScopeChart::lineAt(QPointF pos) const {
    // The search area is the axis rect widened by kGrabDistance on each side.
    QRect area =
        axisRect()->rect().adjusted(-kGrabDistance, -kGrabDistance, kGrabDistance, kGrabDistance);
    if (!area.contains(pos.toPoint())) return -1;
    int best = -1;
    double best_distance = kGrabDistance + 0.5;
    // The nearest draggable, visible line within kGrabDistance + 0.5 pixels along its axis wins;
    // at equal distance the lower id stays; -1 when none is near.
    for (int id = 0; id < lineCount(); ++id) {
        const Line& line = *lines_[static_cast<size_t>(id)];
        if (!line.draggable || !line.item->visible()) continue;
        double pixel = line.axis->coordToPixel(line.value);
        double along = line.orientation == Qt::Vertical ? pos.x() : pos.y();
        double distance = std::fabs(pixel - along);
        if (distance < best_distance) {
            best_distance = distance;
            best = id;
        }
    }
    return best;
}

// ---- zoom ----

void ScopeChart::setZoomMode(ZoomMode mode) {
    zoom_mode_ = mode;
    // Turning zoom off drops a band being drawn.
    if (mode == ZoomMode::Off && banding_) {
        banding_ = false;
        band_->hide();
    }
}

std::vector<ScopeChart::Axis> ScopeChart::verticalAxes() const {
    // The four value axes; horizontal zoom uses Bottom and Top instead.
    return {Axis::Left, Axis::Right, Axis::Extra1, Axis::Extra2};
}

QRect ScopeChart::zoomRect(QPoint a, QPoint b) const {
    QRect area = axisRect()->rect();
    // Normalized so a drag in any direction works and clipped to the axis rect; horizontal zoom
    // then takes the full height and vertical zoom the full width.
    QRect r = QRect(a, b).normalized().intersected(area);
    if (zoom_mode_ == ZoomMode::Horizontal) {
        r.setTop(area.top());
        r.setBottom(area.bottom());
    } else if (zoom_mode_ == ZoomMode::Vertical) {
        r.setLeft(area.left());
        r.setRight(area.right());
    }
    return r;
}

void ScopeChart::applyZoom(const QRect& rect) {
    bool horizontal = zoom_mode_ == ZoomMode::Horizontal || zoom_mode_ == ZoomMode::Both;
    bool vertical = zoom_mode_ == ZoomMode::Vertical || zoom_mode_ == ZoomMode::Both;
    // A rectangle that is a mere line in a direction it zooms would blow the
    // axis up to nothing.
    if ((horizontal && rect.width() < kClickDistance) ||
        (vertical && rect.height() < kClickDistance)) {
        return;
    }
    // Ranges are saved only before the first zoom, so after several nested zooms zoomReset still
    // returns to the unzoomed view.
    if (!zoomed_) {
        saved_ranges_.clear();
        for (int i = 0; i < kAxisCount; ++i) {
            Axis a = static_cast<Axis>(i);
            saved_ranges_.emplace_back(a, axisRange(a));
        }
    }
    if (horizontal) {
        for (Axis a : {Axis::Bottom, Axis::Top}) {
            QCPAxis* ax = axis(a);
            double lo = ax->pixelToCoord(rect.left());
            double hi = ax->pixelToCoord(rect.right());
            if (std::isfinite(lo) && std::isfinite(hi) && lo != hi) ax->setRange(QCPRange(lo, hi));
        }
    }
    if (vertical) {
        for (Axis a : verticalAxes()) {
            QCPAxis* ax = axis(a);
            // Screen y grows downward, so the bottom pixel gives the lower value; an axis whose
            // conversion is not finite keeps its range.
            double lo = ax->pixelToCoord(rect.bottom());
            double hi = ax->pixelToCoord(rect.top());
            if (std::isfinite(lo) && std::isfinite(hi) && lo != hi) ax->setRange(QCPRange(lo, hi));
        }
    }
    zoomed_ = true;
    replot();
    emit zoomChanged();
}

void ScopeChart::zoomReset() {
    if (!zoomed_) return;
    for (const auto& [a, range] : saved_ranges_) axis(a)->setRange(range);
    saved_ranges_.clear();
    zoomed_ = false;
    replot();
    emit zoomChanged();
}

void ScopeChart::resetZero(ZeroPlacement placement) {
    for (Axis a : verticalAxes()) {
        QCPAxis* ax = axis(a);
        if (ax->scaleType() == QCPAxis::stLogarithmic) continue;
        // Each linear value axis keeps its span: with 10, Centre gives -5 to 5 and the other
        // placement 0 to 10. zoomed_ and the saved ranges stay, so zoomReset still restores the
        // view from before zooming.
        double span = ax->range().size();
        if (placement == ZeroPlacement::Centre) {
            ax->setRange(-span / 2, span / 2);
        } else {
            ax->setRange(0.0, span);
        }
    }
    replot();
    emit zoomChanged();
}

// ---- mouse ----

void ScopeChart::mousePressEvent(QMouseEvent* event) {
    QPointF pos = event->position();
    pressed_ = true;
    press_button_ = event->button();
    press_pos_ = pos.toPoint();
    banding_ = false;
    drag_line_ = -1;
    if (event->button() == Qt::LeftButton) {
        // A left press near a draggable line grabs it; otherwise, with zoom on and inside the axis
        // rect, it starts a band. Other buttons are only recorded for the click test on release.
        drag_line_ = lineAt(pos);
        if (drag_line_ < 0 && zoom_mode_ != ZoomMode::Off &&
            axisRect()->rect().contains(press_pos_)) {
            banding_ = true;
        }
    }
    QCustomPlot::mousePressEvent(event);
}

void ScopeChart::mouseMoveEvent(QMouseEvent* event) {
    QPointF pos = event->position();
    // drag_line_ is -1 while nothing is grabbed, so findLine gives null.
    if (Line* line = findLine(drag_line_)) {
        QRect area = axisRect()->rect();
        // Clamping keeps a dragged line inside the plot area.
        double pixel = line->orientation == Qt::Vertical
                           ? std::clamp(pos.x(), double(area.left()), double(area.right()))
                           : std::clamp(pos.y(), double(area.top()), double(area.bottom()));
        double value = line->axis->pixelToCoord(pixel);
        if (std::isfinite(value) && value != line->value) {
            line->value = value;
            placeLine(*line);
            // A queued replot merges quick moves into one repaint; lineMoved is raised only when
            // the value changed.
            replot(rpQueuedReplot);
            emit lineMoved(drag_line_, value);
        }
    } else if (banding_) {
        QRect r = zoomRect(press_pos_, pos.toPoint());
        // The band shows only after the pointer has moved kClickDistance (Manhattan length), so a
        // plain click does not flash it.
        if ((pos.toPoint() - press_pos_).manhattanLength() >= kClickDistance) {
            band_->setGeometry(r);
            band_->show();
        }
    }
    QCustomPlot::mouseMoveEvent(event);
}

void ScopeChart::mouseReleaseEvent(QMouseEvent* event) {
    // Only the release of the button that pressed counts.
    if (pressed_ && event->button() == press_button_) {
        QPoint pos = event->position().toPoint();
        bool dragged = (pos - press_pos_).manhattanLength() >= kClickDistance;
        if (Line* line = findLine(drag_line_)) {
            int id = drag_line_;
            drag_line_ = -1;
            // Raised even when the line did not move.
            emit lineReleased(id, line->value);
        } else if (banding_ && dragged) {
            band_->hide();
            applyZoom(zoomRect(press_pos_, pos));
        } else if (!dragged) {
            // A short band drag and a still press of any button both end up here as a click.
            emit chartClicked(press_button_, event->position());
        }
        band_->hide();
        banding_ = false;
        pressed_ = false;
        drag_line_ = -1;
    }
    QCustomPlot::mouseReleaseEvent(event);
}

// ---- pictures ----

QImage ScopeChart::renderImage(int width, int height) {
    // A size of zero or less takes the widget's, or 640 by 480 while the widget has none.
    if (width <= 0) width = this->width() > 0 ? this->width() : 640;
    if (height <= 0) height = this->height() > 0 ? this->height() : 480;
    QImage image = toPixmap(width, height).toImage();
    restoreWidgetLayout();
    return image;
}

QByteArray ScopeChart::renderSvg(int width, int height) {
    if (width <= 0) width = this->width() > 0 ? this->width() : 640;
    if (height <= 0) height = this->height() > 0 ? this->height() : 480;
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    generator.setSize(QSize(width, height));
    generator.setViewBox(QRect(0, 0, width, height));
    QCPPainter painter;
    // An empty result, which saveSvg treats as failure.
    if (!painter.begin(&generator)) return {};
    toPainter(&painter, width, height);
    painter.end();
    restoreWidgetLayout();
    return buffer.data();
}

void ScopeChart::restoreWidgetLayout() {
    // Drawing at another size lays the chart out for that size; the mouse and
    // the decimation need the widget's own layout back.
    updateLayout();
}

bool ScopeChart::saveSvg(const QString& file_name, int width, int height) {
    QByteArray svg = renderSvg(width, height);
    if (svg.isEmpty()) return false;
    QFile file(file_name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // True only when every byte was written and the flush succeeded.
    return file.write(svg) == svg.size() && file.flush();
}

}  // namespace bench::controls
