// The chart of the measuring pages (oscilloscope, spectrum, recorder and the
// pages after them), on QCustomPlot: time or frequency at the bottom, channel
// A on the left, channel B on the right, two hidden extra vertical axes for
// derived traces, and a hidden top axis for an XY view.
//
// Line series keep the whole frame and hand the plot only the minimum and
// maximum of each pixel column of the visible range (decimate.h), refreshed
// whenever the range or the size changes. Marker and trigger lines can be
// dragged; the mouse zooms by a rectangle in the directions the zoom mode
// allows.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRubberBand>
#include <QString>
#include <memory>
#include <span>
#include <vector>

#include "benchscope/controls/decimate.h"
#include "qcustomplot.h"

namespace bench::controls {

class ScopeChart : public QCustomPlot {
    Q_OBJECT

public:
    enum class Axis { Bottom, Left, Right, Top, Extra1, Extra2 };
    enum class ZoomMode { Off, Horizontal, Vertical, Both };
    enum class SeriesKind {
        FastLine,  // x ascending, decimated
        Points,    // x ascending, decimated, drawn as dots
        Curve,     // any order (XY view), drawn point to point, not decimated
    };
    // Where "reset zero" puts each vertical axis's zero: in the middle
    // (−span/2 … span/2) or at the bottom (0 … span).
    enum class ZeroPlacement { Centre, Bottom };

    explicit ScopeChart(QWidget* parent = nullptr);
    ~ScopeChart() override;

    // ---- axes ----
    QCPAxis* axis(Axis which) const;
    // Sets the range; lower and upper may come in either order. Non-finite or
    // empty ranges are ignored.
    void setAxisRange(Axis which, double lower, double upper);
    QCPRange axisRange(Axis which) const;
    void setAxisLogarithmic(Axis which, bool log);
    bool axisLogarithmic(Axis which) const;
    void setAxisTitle(Axis which, const QString& title);
    void setAxisVisible(Axis which, bool visible);
    // Fixed divisions: ticks and grid lines split the range into `count`
    // equal parts whatever the range; 0 returns to automatic ticks.
    void setAxisDivisions(Axis which, int count);
    void setAxisGridVisible(Axis which, bool visible);

    // ---- series ----
    int addSeries(const QString& name, const QColor& color, Axis vertical = Axis::Left,
                  Axis horizontal = Axis::Bottom, SeriesKind kind = SeriesKind::FastLine);
    int seriesCount() const { return static_cast<int>(series_.size()); }
    // The series keeps the samples; extra elements of the longer array are
    // ignored. Line and point series need x ascending; when it does not, the
    // points are drawn as they are, without decimation.
    void setSeriesData(int id, std::vector<double> x, std::vector<double> y);
    // Evenly spaced samples: x = x0 + i × dx (dx > 0), the usual frame.
    void setSeriesData(int id, double x0, double dx, std::vector<double> y);
    // The same, copied into the series' own storage, which keeps its
    // capacity from frame to frame: a stream of frames allocates nothing.
    void setSeriesData(int id, double x0, double dx, std::span<const double> y);
    void clearSeries(int id);
    void clearAllSeries();
    size_t seriesPointCount(int id) const;
    double seriesX(int id, size_t i) const;
    const std::vector<double>& seriesY(int id) const;
    // Points the plot currently draws for the series (after decimation).
    int seriesDrawnCount(int id) const;
    void setSeriesColor(int id, const QColor& color);
    QColor seriesColor(int id) const;
    void setSeriesVisible(int id, bool visible);
    bool seriesVisible(int id) const;
    void setSeriesWidth(int id, double width);
    QCPAbstractPlottable* seriesPlottable(int id) const;

    // ---- marker and trigger lines ----
    // A vertical line stands at an x value of a horizontal axis, a horizontal
    // line at a y value of a vertical axis.
    int addLine(Qt::Orientation orientation, Axis axis, double value, const QColor& color,
                Qt::PenStyle style = Qt::SolidLine, bool draggable = true);
    int lineCount() const { return static_cast<int>(lines_.size()); }
    void setLineValue(int id, double value);
    double lineValue(int id) const;
    void setLineVisible(int id, bool visible);
    bool lineVisible(int id) const;
    void setLineDraggable(int id, bool draggable);
    void setLineColor(int id, const QColor& color, Qt::PenStyle style = Qt::SolidLine);
    // Pixel position of a line along its moving direction (x for vertical
    // lines, y for horizontal ones).
    double linePixel(int id) const;
    int draggedLine() const { return drag_line_; }

    // ---- zoom ----
    void setZoomMode(ZoomMode mode);
    ZoomMode zoomMode() const { return zoom_mode_; }
    // Back to the ranges the axes had before the first mouse zoom.
    void zoomReset();
    bool isZoomed() const { return zoomed_; }
    // Keeps each linear vertical axis's span and moves its zero.
    void resetZero(ZeroPlacement placement);

    // ---- pictures ----
    // The chart drawn at the given size (the widget's size when 0).
    QImage renderImage(int width = 0, int height = 0);
    QByteArray renderSvg(int width = 0, int height = 0);
    bool saveSvg(const QString& file_name, int width = 0, int height = 0);

    // Pixel distance within which a press grabs a line.
    static constexpr int kGrabDistance = 4;
    // A press released closer than this to where it started is a click.
    static constexpr int kClickDistance = 4;

signals:
    // While a line is dragged, with its new value; once more on release.
    void lineMoved(int id, double value);
    void lineReleased(int id, double value);
    // After a mouse zoom, zoomReset() and resetZero().
    void zoomChanged();
    // A press and release without dragging (nor a line grabbed).
    void chartClicked(Qt::MouseButton button, QPointF position);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    struct Series;
    struct Line;

    Series* findSeries(int id) const;
    Line* findLine(int id) const;
    void refreshDecimation(bool force);
    void pushToPlot(Series& s, bool force);
    void placeLine(Line& line);
    int lineAt(QPointF pos) const;
    QRect zoomRect(QPoint a, QPoint b) const;
    void applyZoom(const QRect& rect);
    std::vector<Axis> verticalAxes() const;
    void restoreWidgetLayout();

    std::vector<std::unique_ptr<Series>> series_;
    std::vector<std::unique_ptr<Line>> lines_;
    QCPAxis* extra1_ = nullptr;
    QCPAxis* extra2_ = nullptr;
    ZoomMode zoom_mode_ = ZoomMode::Both;
    bool zoomed_ = false;
    std::vector<std::pair<Axis, QCPRange>> saved_ranges_;

    int drag_line_ = -1;
    bool banding_ = false;
    bool pressed_ = false;
    Qt::MouseButton press_button_ = Qt::NoButton;
    QPoint press_pos_;
    QRubberBand* band_ = nullptr;
};

}  // namespace bench::controls
