// The spectrum analyser page (tsFFT, "Спектроанализатор"): acquires a block
// per channel with the analog acquisition of the oscilloscope (spectrum
// payload), computes its amplitude spectrum and shows it on a linear or
// logarithmic frequency axis with a linear or decibel amplitude axis,
// together with the first harmonic, the harmonic distortion coefficients
// (КНИ), the general parameters of the block and two frequency markers.
//
// Handler names follow the controls they belong to (knFFTFrecDivChange,
// sbFFTRunClick, end_thread_fft, draw_fft ...); tests drive the page through
// them and the controls' own signals.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <vector>

#include "benchscope/analog/acquisition_state.h"
#include "benchscope/analog/fft_settings.h"
#include "benchscope/analog/measure.h"
#include "benchscope/analog/run_controller.h"
#include "benchscope/analog/run_threads.h"
#include "benchscope/analog/spectrum_analysis.h"
#include "benchscope/analog/spectrum_view.h"
#include "benchscope/controls/scope_chart.h"
#include "benchscope/page/measuring_page.h"
#include "common/dsp/FFT87B2.h"

class QCheckBox;
class QComboBox;
class QDockWidget;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QScrollBar;
class QTimer;
class QToolButton;

namespace bench::controls {
class TDoubleKnob;
}
namespace bench::page {
class BenchContext;
}

namespace bench::analog {

class ChartMarkers;
class MarkerReadoutWidget;
class MeasurementPanel;

// Stream block sizes the page takes from the options.
inline constexpr int kFftMinPipeSamples = 16;
inline constexpr int kFftMaxPipeSamples = 65536;

class FftPage final : public page::MeasuringPage, private RunPage {
    Q_OBJECT
public:
    explicit FftPage(page::BenchContext& context, QWidget* parent = nullptr);
    ~FftPage() override;

    // ---- MeasuringPage ----
    QString pageTitle() const override;
    QString openHint() const override;
    QString saveHint() const override;
    QString clearHint() const override;
    QAbstractButton* singleRunButton() const override;
    QAbstractButton* cyclicRunButton() const override;
    controls::ScopeChart* chart() const override { return chFFT_; }
    QList<QDockWidget*> parameterPanels() const override;
    void stopRun() override;
    bool isRunning() const override { return run_.running(); }
    void clearView() override;
    void loadSettings(ini::IniFile& ini) override;
    void saveSettings(ini::IniFile& ini) const override;
    void deviceChanged() override;
    // The constant component of a channel's last block.
    bool resetZero() override;
    bool channelMean(int channel, double* value) const override;

    // ---- what the page shows ----
    // One channel's spectrum: the block it was computed from, its sampling
    // frequency, the magnitudes of bins 0 .. N/2 and what was read from them.
    struct ChannelSpectrum {
        std::vector<double> block;       // time-domain samples, volts (N = size)
        std::vector<double> magnitudes;  // N/2 + 1 values
        SpectrumAnalysis analysis;
        bool shown = false;  // plotted now
    };
    const ChannelSpectrum& channelSpectrum(int channel) const { return spectra_[idx(channel)]; }
    // Sampling frequency of the blocks shown (0 before any).
    double samplingFrequency() const { return fs_; }
    bool hasSpectrum() const { return spectra_[0].shown || spectra_[1].shown; }
    // The general parameters of the blocks last analysed.
    const FrameParams& generalParams() const { return params_; }
    // Shows blocks that did not come from an acquisition (a data file):
    // each channel's samples at `fs`; an empty block leaves its channel out.
    void showSamples(std::vector<double> a, std::vector<double> b, double fs);

    // B: the instrument rate nearest ten divisions of the frequency knob.
    double band() const { return band_; }
    // Samples per channel of the next acquisition (1024, or the stream size).
    int blockSize() const { return capacity_; }
    int frequencyUnit() const { return unit_; }
    double typedF1() const { return typed_f1_; }

    // The options dialog changed the shared options ("opt" section, kept by
    // the shell in the context): replays the time base and the КНИ.
    void optionsChanged();
    // The spectrum's options as the page uses them.
    int pipeSamples() const;
    int kniHarmonics() const;

    // The frequency mask of a channel (the filter editor). From the editor
    // with "fft_avto_on_flt" set, the channel's filter box is switched on.
    void setFilterMask(int channel, const FFT87B2::TFreqMask& mask, bool from_editor);
    const FFT87B2::TFreqMask& filterMask(int channel) const { return masks_[idx(channel)]; }

    // ---- handlers ----
    void knFFTFrecDivChange();
    void knFFTCh1Change();
    void knFFTCh2Change();
    void sbFFTOnCh1Click();
    void sbFFTOnCh2Click();
    void sbFFTBufPipeClick();
    void sbFFTInputCh1Click();
    void sbFFTInputCh2Click();
    void sbFFTRunSingleClick();
    void sbFFTRunClick();
    void timerRunFFTTimer();
    // The end of the acquisition worker `ticket` (its thread reports it).
    void end_thread_fft(uint64_t ticket);
    void draw_fft(bool change_scale, bool recalc_kni);
    void setup_fft_view();
    void show_fft_param_marker();
    void spbtFFTCh1dBClick();
    void spbtFFTCh10dBClick();
    void spbtFFTCh2dBClick();
    void spbtFFTCh20dBClick();
    void sbFFTFrecLogClick();
    // True when the key was handled here (taken or refused).
    bool edFFTKNIFKeyPress(QKeyEvent* event);
    void cbFFTKNIMaxClick();
    void cbFFTWinParamChange();
    void chboxFFTFiltrationOnCh1Click();
    void chboxFFTFiltrationOnCh2Click();
    void sbFFTZoomInClick();
    void sbFFTZoomOutClick();
    void sbFFTZoomUndoClick();
    void cbFFTZoomChange();
    void scbrFFTScroll(int position);
    // After every paint: gain knobs and the scroll bar follow the axes.
    void chFFTAfterDraw();

    // ---- controls ----
    controls::TDoubleKnob* knFFTFrecDiv() const { return knFFTFrecDiv_; }
    controls::TDoubleKnob* knFFTCh1() const { return knFFTCh_[0]; }
    controls::TDoubleKnob* knFFTCh2() const { return knFFTCh_[1]; }
    QToolButton* sbFFTOnCh1() const { return sbFFTOnCh_[0]; }
    QToolButton* sbFFTOnCh2() const { return sbFFTOnCh_[1]; }
    QToolButton* sbFFTBufPipe() const { return sbFFTBufPipe_; }
    QToolButton* sbFFTRunSingle() const { return sbFFTRunSingle_; }
    QToolButton* sbFFTRun() const { return sbFFTRun_; }
    QToolButton* spbtFFTCh1dB() const { return spbtFFTChdB_[0]; }
    QToolButton* spbtFFTCh2dB() const { return spbtFFTChdB_[1]; }
    QToolButton* spbtFFTCh10dB() const { return spbtFFTCh0dB_[0]; }
    QToolButton* spbtFFTCh20dB() const { return spbtFFTCh0dB_[1]; }
    QToolButton* sbFFTFrecLog() const { return sbFFTFrecLog_; }
    QToolButton* sbFFTInputCh1() const { return sbFFTInput_[0]; }
    QToolButton* sbFFTInputCh2() const { return sbFFTInput_[1]; }
    QComboBox* cbFFTWinParam() const { return cbFFTWinParam_; }
    QComboBox* cbFFTZoom() const { return cbFFTZoom_; }
    QCheckBox* cbFFTKNIMax() const { return cbFFTKNIMax_; }
    QCheckBox* chboxFFTFiltrationOnCh1() const { return chboxFFTFiltrationOn_[0]; }
    QCheckBox* chboxFFTFiltrationOnCh2() const { return chboxFFTFiltrationOn_[1]; }
    QLineEdit* edFFTKNIF() const { return edFFTKNIF_; }
    QScrollBar* scbrFFT() const { return scbrFFT_; }
    QTimer* timerRunFFT() const { return timerRunFFT_; }
    QLabel* lbFFTF1(int channel) const { return lbFFTF1_[idx(channel)]; }
    QLabel* lbFFTKNI1(int channel) const { return lbFFTKNI1_[idx(channel)]; }
    QLabel* lbFFTKNI3(int channel) const { return lbFFTKNI3_[idx(channel)]; }
    MeasurementPanel* parameterPanel() const { return params_panel_; }
    MarkerReadoutWidget* markerPanel() const { return marker_view_; }
    ChartMarkers* markers() const { return markers_; }
    // Chart series of channels A and B.
    int seriesId(int channel) const { return series_[idx(channel)]; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What the controls show now, as the settings record holds it.
    FftPageState currentState() const;
    static std::size_t idx(int channel) { return channel == 1 ? 1 : 0; }

    void buildControls();
    void buildPanels();
    void knFFTChChange(int channel);
    void sbFFTOnChClick(int channel);
    void spbtFFTChdBClick(int channel);
    void chboxFFTFiltrationOnChClick(int channel);
    void updateRunButtons();
    void updateChannelButton(int channel);
    void updateBufPipeButton();
    void updateInputButton(int channel);

    bool channelOn(int channel) const;
    double gainOf(int channel) const;
    AmplitudeScale scaleOf(int channel) const;
    controls::ScopeChart::Axis axisOf(int channel) const;
    AxisRange axisRange(int channel) const;
    void setAxis(int channel, const AxisRange& range);
    void setAmplitudeAxisForScale(int channel);
    FirstHarmonicChoice harmonicChoice();
    double plotTop() const;  // right end of the plotted data, display units

    // Run control: builds the payload and prepares the shared state for the
    // next worker.
    bool start_fft_acquisition();
    // Asks the worker to end; the instrument stops when it has.
    void stop_fft_acquisition();
    bool takeFrame();
    // ---- RunPage ----
    bool prepareAcquisition() override { return start_fft_acquisition(); }
    bool acquisitionStreams() const override { return state_.command.stream; }
    bool dataReady() const override { return state_.data_ready.load(); }
    bool runButtonDown(RunKind kind) const override;
    void showAcquisition() override;
    void runBegan() override;
    void runEnded() override;
    void startRestartTimer() override;
    void stopRestartTimer() override;
    void stopDevice() override;
    void updateScrollBar();
    void updateZoomButtons();
    void clearChannel(int channel);

    page::BenchContext& context_;
    AnalogAcquisitionState state_;
    // The thread glue goes first on destruction: it waits for a worker
    // still writing into state_.
    RunController run_;
    RunThreads threads_;

    std::array<FFT87B2::TFreqMask, 2> masks_{};
    std::array<ChannelSpectrum, 2> spectra_{};
    FrameParams params_;
    std::array<int, 2> previous_range_{6, 6};
    double fs_ = 0;
    double band_ = 0;
    int capacity_ = instrument::kFftBufferSamples;
    int unit_ = 1;
    double typed_f1_ = kDefaultTypedF1;
    double view_centre_ = 0.5;
    bool following_axes_ = false;
    bool loading_ = false;
    bool updating_scroll_ = false;

    controls::ScopeChart* chFFT_ = nullptr;
    std::array<int, 2> series_{-1, -1};
    controls::TDoubleKnob* knFFTFrecDiv_ = nullptr;
    std::array<controls::TDoubleKnob*, 2> knFFTCh_{};
    std::array<QToolButton*, 2> sbFFTOnCh_{};
    std::array<QToolButton*, 2> spbtFFTChdB_{};
    std::array<QToolButton*, 2> spbtFFTCh0dB_{};
    std::array<QToolButton*, 2> sbFFTInput_{};
    std::array<QCheckBox*, 2> chboxFFTFiltrationOn_{};
    QToolButton* sbFFTBufPipe_ = nullptr;
    QToolButton* sbFFTRunSingle_ = nullptr;
    QToolButton* sbFFTRun_ = nullptr;
    QToolButton* sbFFTFrecLog_ = nullptr;
    QToolButton* sbFFTZoomIn_ = nullptr;
    QToolButton* sbFFTZoomOut_ = nullptr;
    QToolButton* sbFFTZoomUndo_ = nullptr;
    QComboBox* cbFFTWinParam_ = nullptr;
    QComboBox* cbFFTZoom_ = nullptr;
    QCheckBox* cbFFTKNIMax_ = nullptr;
    QLineEdit* edFFTKNIF_ = nullptr;
    QScrollBar* scbrFFT_ = nullptr;
    QTimer* timerRunFFT_ = nullptr;

    std::array<QLabel*, 2> lbFFTF1_{};
    std::array<QLabel*, 2> lbFFTKNI1_{};
    std::array<QLabel*, 2> lbFFTKNI3_{};
    MeasurementPanel* params_panel_ = nullptr;
    MarkerReadoutWidget* marker_view_ = nullptr;
    ChartMarkers* markers_ = nullptr;
    QDockWidget* dkFFTParam_ = nullptr;
    QDockWidget* dkFFTMarker_ = nullptr;
};

}  // namespace bench::analog
