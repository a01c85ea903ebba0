/*
 * Connects the oscilloscope page to a parameter panel and a marker read-out, each in a dock
 * parented to the page. The page's beforeProcessing and frameDrawn signals drive the measurements,
 * and params_ carries the record from whichever signal measured it to frameDrawn, which shows it.
 * The constructor matches the markers and the C column to the page's current view once; after
 * that, callers report changes through viewChanged and calcVisibilityChanged.
 */
#include "benchscope/analog/osc_measurements.h"

#include <QDockWidget>

#include "benchscope/analog/marker_panel.h"
#include "benchscope/analog/measure_panel.h"
#include "benchscope/analog/osc_page.h"

namespace bench::analog {

OscMeasurements::OscMeasurements(OscPage& page) : QObject(&page), page_(page) {
    panel_ = new MeasurementPanel(MeasurementPanel::Page::Oscilloscope);
    // Owned by the page until the main window docks them, like its own panel.
    dkOscParam_ = new QDockWidget(QStringLiteral("Параметры сигнала"), &page_);
    dkOscParam_->setObjectName(QStringLiteral("dkOscParam"));
    // Without DockWidgetClosable the docks can be moved or floated but not closed.
    dkOscParam_->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    dkOscParam_->setWidget(panel_);

    readout_ = new MarkerReadoutWidget(MarkerReadoutWidget::Page::Oscilloscope);
    dkOscMarker_ = new QDockWidget(QStringLiteral("Маркеры"), &page_);
    dkOscMarker_->setObjectName(QStringLiteral("dkOscMarker"));
    dkOscMarker_->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    dkOscMarker_->setWidget(readout_);

    const auto& items = page_.chartItems();
    ChartMarkers::Lines lines;
    lines.marker1 = items.marker1;
    lines.marker2 = items.marker2;
    lines.marker3 = items.marker3;
    lines.marker4 = items.marker4;
    lines.time = ChartMarkers::Axis::Bottom;
    lines.xyVertical = ChartMarkers::Axis::Right;
    // Marker times are read on the bottom axis and, in XY mode, vertical values on the right axis.
    markers_ = new ChartMarkers(page_.controls().chOsc, readout_, lines, this);
    markers_->setTraces(items.srA, items.srB);

    connect(&page_, &OscPage::beforeProcessing, this, &OscMeasurements::beforeProcessing);
    connect(&page_, &OscPage::frameDrawn, this, &OscMeasurements::frameDrawn);
    viewChanged();
    calcVisibilityChanged();
}

FrameView OscMeasurements::frameView() const {
    FrameView v;
    v.td = page_.samplePeriod();
    v.a_on = page_.channelOn(OscPage::kChannelA);
    v.b_on = page_.channelOn(OscPage::kChannelB);
    v.c_on = page_.calcShown();
    v.a = page_.traceA();
    v.b = page_.traceB();
    v.c = page_.traceC();
    return v;
}

// "Параметры до обработки": measured on the frame as decoded, before the
// smoothing and filter run.
void OscMeasurements::beforeProcessing() {
    // With the option on, the record is taken here, before smoothing and filtering, and is held
    // until frameDrawn shows it.
    if (page_.parametersBeforeProcessing()) params_ = measure_frame(frameView());
}

void OscMeasurements::frameDrawn() {
    // Either way the panel shows params_, so with the option on a draw shows whatever
    // beforeProcessing last stored.
    if (!page_.parametersBeforeProcessing()) params_ = measure_frame(frameView());
    panel_->showParams(params_);
}

void OscMeasurements::viewChanged() {
    markers_->setTimeMultiplier(page_.timeUnit().multiplier);
    markers_->setXYMode(page_.xyMode());
}

void OscMeasurements::calcVisibilityChanged() {
    panel_->setCalculatedVisible(page_.calcShown());
}

void OscMeasurements::clear() {
    // Resetting params_ as well keeps params() in step with the emptied labels.
    params_ = {};
    panel_->clearParams();
}

}  // namespace bench::analog
