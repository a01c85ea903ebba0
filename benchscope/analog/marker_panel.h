// The marker read-out panel, and the markers themselves on a page's chart:
// two vertical marker lines in time mode, two vertical and two horizontal
// ones in XY mode, whose read-out is refreshed after every paint of the
// chart and while a marker is dragged.
#pragma once

#include <QColor>
#include <QLabel>
#include <QObject>
#include <QWidget>
#include <array>
#include <vector>

#include "benchscope/analog/marker.h"
#include "benchscope/controls/scope_chart.h"

namespace bench::analog {

class MarkerReadoutWidget : public QWidget {
    Q_OBJECT
public:
    // Oscilloscope: lbOscMarker1Time … lbOscMarker2Sub1VoltB.
    // Spectrum: lbFFTMarker1Frec … lbFFTMarker2Sub1VoltB.
    enum class Page { Oscilloscope, Spectrum };
    enum class Field { Time1, Time2, TimeDiff, Volt1A, Volt1B, Volt2A, Volt2B, DiffA, DiffB };
    static constexpr int kFieldCount = 9;

    explicit MarkerReadoutWidget(Page page = Page::Oscilloscope, QWidget* parent = nullptr);

    // show_osc_param_marker's labels: texts, and the green or purple colour
    // of the differences.
    void setReadout(const MarkerReadout& readout);
    void clearReadout() { setReadout(MarkerReadout{}); }
    const MarkerReadout& readout() const { return readout_; }

    QLabel* label(Field field) const { return labels_[static_cast<std::size_t>(field)]; }
    QString text(Field field) const { return label(field)->text(); }
    // The text colour of a label.
    QColor textColor(Field field) const;

    static QColor diffColor(DiffColour colour);

private:
    Page page_;
    MarkerReadout readout_;
    std::array<QLabel*, kFieldCount> labels_{};
};

// The markers on a chart and their read-out. Each marker keeps its place
// within the plot when the axis range changes (a new frame, zoom, scroll,
// another time unit), so its value follows the axis while the marker stays
// where the user left it.
class ChartMarkers : public QObject {
    Q_OBJECT
public:
    using Axis = controls::ScopeChart::Axis;
    struct Axes {
        Axis time = Axis::Bottom;       // markers 1 and 2 in time mode
        Axis xyHorizontal = Axis::Top;  // markers 1 and 2 in XY mode (channel A)
        Axis xyVertical = Axis::Right;  // markers 3 and 4 in XY mode (channel B)
    };
    // Marker lines a page has already added to its chart: markers 1 and 2
    // (vertical, on the time axis, which in XY mode is also channel A's)
    // and 3 and 4 (horizontal, on `xyVertical`).
    struct Lines {
        int marker1 = -1;
        int marker2 = -1;
        int marker3 = -1;
        int marker4 = -1;
        Axis time = Axis::Bottom;
        Axis xyVertical = Axis::Right;
    };

    // Adds the marker lines to the chart: separate vertical lines for time
    // and XY mode, horizontal ones for markers 3 and 4.
    ChartMarkers(controls::ScopeChart* chart, MarkerReadoutWidget* view, QObject* parent = nullptr);
    ChartMarkers(controls::ScopeChart* chart, MarkerReadoutWidget* view, Axes axes,
                 QObject* parent = nullptr);
    // Takes the page's own lines instead.
    ChartMarkers(controls::ScopeChart* chart, MarkerReadoutWidget* view, const Lines& lines,
                 QObject* parent = nullptr);
    // Every constructor puts markers 1 and 2 (and 3 and 4) at a quarter and
    // three quarters of their axes and refreshes `view` after every replot.

    // The chart series of channels A and B whose values the time markers
    // read (-1: none).
    void setTraces(int seriesA, int seriesB);
    // The time-axis multiplier (1, 1000 or 1000000): the unit of the time
    // labels.
    void setTimeMultiplier(double multiplier);
    // Other units (the spectrum's frequency and dB labels).
    void setUnits(const MarkerUnits& units);
    const MarkerUnits& units() const { return units_; }

    // "T" / "XY": shows the marker lines of the mode.
    void setXYMode(bool xy);
    bool xyMode() const { return xy_; }

    // The chart line of marker 1..4 in the current mode (-1 for 3 and 4 in
    // time mode).
    int markerLine(int marker) const;
    // Moves marker 1..4 to `value` on its axis.
    void setMarkerValue(int marker, double value);

    // show_osc_param_marker: recomputes the read-out and shows it.
    void refresh();
    MarkerInputs inputs() const;
    const MarkerReadout& readout() const { return readout_; }

signals:
    void readoutChanged();

private:
    struct Line {
        int id = -1;
        Axis axis = Axis::Bottom;
        double fraction = 0;  // place within the axis range, 0 = lower end
    };
    // Index into lines_ of marker 1..4 of the current mode, or -1.
    int slot(int marker) const;
    int addOwnLine(Qt::Orientation orientation, Axis axis, double fraction);
    int adoptLine(int id, Axis axis, double fraction);
    void connectChart();
    void place(Line& line);
    void followAxis(QCPAxis* axis);
    void lineMoved(int id, double value);
    double value(int marker) const;
    EvenSeries trace(int series) const;

    controls::ScopeChart* chart_;
    MarkerReadoutWidget* view_;
    std::vector<Line> lines_;
    std::array<int, 2> time_{-1, -1};  // indexes into lines_
    std::array<int, 4> xy_markers_{-1, -1, -1, -1};
    bool xy_ = false;
    int series_a_ = -1;
    int series_b_ = -1;
    MarkerUnits units_;
    MarkerReadout readout_;
};

}  // namespace bench::analog
