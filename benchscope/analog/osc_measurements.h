// The oscilloscope page's automatic measurements and markers: the general
// parameters panel and the marker read-outs, each in a dock beside the page,
// fed from the page's frame after every draw.
#pragma once

#include <QObject>

#include "benchscope/analog/measure.h"

class QDockWidget;

namespace bench::analog {

class OscPage;
class MeasurementPanel;
class MarkerReadoutWidget;
class ChartMarkers;

class OscMeasurements final : public QObject {
    Q_OBJECT
public:
    // Adopts the page's four marker lines and listens to its frames.
    explicit OscMeasurements(OscPage& page);

    QDockWidget* paramDock() const { return dkOscParam_; }
    QDockWidget* markerDock() const { return dkOscMarker_; }
    MeasurementPanel* panel() const { return panel_; }
    ChartMarkers* markers() const { return markers_; }
    const FrameParams& params() const { return params_; }

    // The time axis or the T/XY view changed (setup_osc_view).
    void viewChanged();
    // A "C=" item of the arithmetic menu was chosen or cleared.
    void calcVisibilityChanged();
    // The chart was cleared.
    void clear();

private:
    FrameView frameView() const;
    void beforeProcessing();
    void frameDrawn();

    OscPage& page_;
    MeasurementPanel* panel_ = nullptr;
    MarkerReadoutWidget* readout_ = nullptr;
    ChartMarkers* markers_ = nullptr;
    QDockWidget* dkOscParam_ = nullptr;
    QDockWidget* dkOscMarker_ = nullptr;
    FrameParams params_;
};

}  // namespace bench::analog
