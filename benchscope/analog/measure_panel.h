// The parameter panel of the oscilloscope and spectrum pages: the general
// parameters of each channel (constant and variable component, RMS value,
// frequency), with the voltage labels switching between volts and
// millivolts as the values change.
#pragma once

#include <QLabel>
#include <QWidget>
#include <array>

#include "benchscope/analog/measure.h"

namespace bench::analog {

class MeasurementPanel : public QWidget {
    Q_OBJECT
public:
    // Oscilloscope: Uc, Uv, Urms, F of A, B and C (lbOscUcCh1 … lbOscFCalc).
    // Spectrum: Uc, Uv, F of A and B (lbFFTUcCh1 … lbFFTFCh2).
    enum class Page { Oscilloscope = 1, Spectrum = 2 };
    enum class Channel { A, B, C };
    enum class Quantity { Uc, Uv, Urms, F };

    explicit MeasurementPanel(Page page = Page::Oscilloscope, QWidget* parent = nullptr);

    Page page() const { return page_; }

    // show_osc_param_general: formats the records of the channels shown and
    // clears the labels of the others. Emits aboutToShowParams first.
    void showParams(const FrameParams& params);
    // Empties every label (no frame).
    void clearParams();
    // The records last shown.
    const FrameParams& params() const { return params_; }

    // The column of the calculated trace C, shown while a "C=" item of the
    // arithmetic menu is selected (oscilloscope page only).
    void setCalculatedVisible(bool visible);
    bool calculatedVisible() const { return c_visible_; }

    // The value label, or null where the page has none (RMS and C on the
    // spectrum page).
    QLabel* valueLabel(Channel channel, Quantity quantity) const;
    QString valueText(Channel channel, Quantity quantity) const;

signals:
    // Before the labels change: where the sound alarms compare their levels.
    void aboutToShowParams(const bench::analog::FrameParams& params);

private:
    void showChannel(Channel channel, const ChannelParams& p);
    void clearChannel(Channel channel);

    Page page_;
    bool c_visible_ = false;
    FrameParams params_;
    // [channel][quantity]
    std::array<std::array<QLabel*, 4>, 3> labels_{};
    std::array<QLabel*, 3> headers_{};
    std::array<QLabel*, 4> captions_{};
};

// Measures the frame and shows it: what the pages call after each draw when
// the parameters are taken from the frame as drawn.
void updateMeasurements(MeasurementPanel& panel, const FrameView& frame);

}  // namespace bench::analog
