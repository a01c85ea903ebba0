/*
 * Spectrum-analyser page: a chart with two amplitude axes (A left, B right), a frequency knob, a
 * window choice and per-channel controls, plus docks for parameters and markers. Runs go through
 * run_ and threads_. A finished worker's ticket reaches end_thread_fft, showAcquisition copies the
 * frame from the shared state into per-channel blocks through takeFrame, and draw_fft turns the
 * blocks into magnitudes, first-harmonic and distortion figures, and traces. Axis ranges, gain
 * knobs and the scroll bar update one another through chFFTAfterDraw; following_axes_,
 * updating_scroll_ and loading_ stop these updates from feeding back into the handlers.
 */
#include "benchscope/analog/fft_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSize>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "benchscope/analog/acquisition_thread.h"
#include "benchscope/analog/buffer_frame.h"
#include "benchscope/analog/fft_settings.h"
#include "benchscope/analog/marker_panel.h"
#include "benchscope/analog/measure_panel.h"
#include "benchscope/controls/osc_knob.h"
#include "benchscope/controls/page_widgets.h"
#include "benchscope/controls/standard_scales.h"
#include "benchscope/instrument/acquisition_command.h"
#include "benchscope/instrument/ranges.h"
#include "benchscope/page/bench_context.h"
#include "platform/ini/IniFile.h"

namespace bench::analog {

namespace {

using Axis = controls::ScopeChart::Axis;

// Captions of the channel on/off button, chosen by its checked state in updateChannelButton.
const char* const kChannelOn = "Включен";
const char* const kChannelOff = "Выключен";
const char* const kDbHint = "Шкала в дБ";
const char* const kDbUmaxHint = "0 дБ = Umax ";
const char* const kLogHint = "Логарифмическая ось частоты";
const char* const kInputHint = "Переключатель открытого/закрытого входа";

// The window names in combo order; the combo's index is passed to CalcSpectrum as the window
// choice.
const char* const kWindowNames[] = {"Нет", "Хамминга", "Ханнинга", "Блэкмана", "Харриса"};

// Default knob positions: 1 kHz and 1 V per division.
constexpr int kDefaultFreqIndex = 6;
// Index into the volts-per-division scale list; the frequency default indexes the frequency scale
// list.
constexpr int kDefaultGainIndex = 6;

// Room for a knob with its scale labels around it.
const QSize kKnobSize(170, 120);

using controls::kCaptionGreen;
using controls::kCaptionRed;
// The trace colours of channels A and B, shared with the controls library so both pages match.
const QColor kTraceA = controls::kChannelColourA;
const QColor kTraceB = controls::kChannelColourB;

// Milliseconds of the steady clock, used as the acquisition start tick; it is unaffected by
// wall-clock changes.
uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// All the page's tool buttons go through this, so they share one look and take name, caption, hint
// and whether they toggle.
QToolButton* toolButton(QWidget* parent, const QString& name, const QString& text,
                        const QString& hint, bool checkable) {
    return controls::make_tool_button(parent, name, text, hint, checkable);
}

// The knobs' drawing: a dial big enough for its scale labels around it.
void shapeKnob(controls::TOscKnob* knob) {
    controls::shape_knob(knob, kKnobSize, 22, 8);
}

}  // namespace

// threads_ is given a factory that makes the analog thread for the state's current command, and an
// end handler that passes the finished worker's ticket to end_thread_fft.
FftPage::FftPage(page::BenchContext& context, QWidget* parent)
    : MeasuringPage(parent),
      context_(context),
      run_(*this, threads_, context.acquisitionGate()),
      threads_(
          this,
          [this] { return make_analog_thread(context_.link(), state_, context_.eightBit, this); },
          [this](uint64_t ticket) { end_thread_fft(ticket); }) {
    setObjectName(QStringLiteral("tsFFT"));
    buildControls();
    buildPanels();
    connect(&context_, &page::BenchContext::deviceChanged, this, &FftPage::deviceChanged);
    connect(&context_, &page::BenchContext::optionsChanged, this, &FftPage::optionsChanged);
    // Run once here, so the gain knob limits and input buttons match the instrument at
    // construction, not only after a change signal.
    deviceChanged();
    // Both amplitude axes get their range from the default scale and gain before any data arrives.
    for (int ch = 0; ch < 2; ++ch) setAxis(ch, amplitude_axis(scaleOf(ch), gainOf(ch)));
    // Derives band_ and capacity_ and lays out the empty frequency axis.
    knFFTFrecDivChange();
}

FftPage::~FftPage() {
    detachFromChildren();
    // The restart timer is stopped, so no restart reaches run_ while the page is being destroyed.
    timerRunFFT_->stop();
}

// ---- construction ----

void FftPage::buildControls() {
    chFFT_ = new controls::ScopeChart(this);
    chFFT_->setObjectName(QStringLiteral("chFFT"));
    // The right axis is shown because channel B's trace is drawn against it.
    chFFT_->setAxisVisible(Axis::Right, true);
    chFFT_->setAxisDivisions(Axis::Bottom, 10);
    chFFT_->setAxisTitle(Axis::Left, QStringLiteral("A"));
    chFFT_->setAxisTitle(Axis::Right, QStringLiteral("B"));
    chFFT_->setMinimumSize(400, 300);
    // series_ index 0 is A on the left axis and 1 is B on the right; axisOf uses the same mapping.
    series_[0] = chFFT_->addSeries(QStringLiteral("srFFTCh1"), kTraceA, Axis::Left);
    series_[1] = chFFT_->addSeries(QStringLiteral("srFFTCh2"), kTraceB, Axis::Right);
    // Zooming or dragging the chart goes through chFFTAfterDraw, so the gain knobs and scroll bar
    // follow the new ranges.
    connect(chFFT_, &controls::ScopeChart::zoomChanged, this, &FftPage::chFFTAfterDraw);

    scbrFFT_ = new QScrollBar(Qt::Horizontal, this);
    scbrFFT_->setObjectName(QStringLiteral("scbrFFT"));
    connect(scbrFFT_, &QScrollBar::valueChanged, this, &FftPage::scbrFFTScroll);

    // Zoom and the frequency axis, under the chart.
    cbFFTZoom_ = new QComboBox(this);
    cbFFTZoom_->setObjectName(QStringLiteral("cbFFTZoom"));
    // The zoom items are text; setup_fft_view turns the current item back into a factor through
    // zoom_factor.
    for (const std::string& item : zoom_items()) cbFFTZoom_->addItem(QString::fromStdString(item));
    sbFFTZoomIn_ = toolButton(this, "sbFFTZoomIn", "+", {}, false);
    sbFFTZoomOut_ = toolButton(this, "sbFFTZoomOut", "−", {}, false);
    sbFFTZoomUndo_ = toolButton(this, "sbFFTZoomUndo", "1:1", {}, false);
    sbFFTFrecLog_ = toolButton(this, "sbFFTFrecLog", "Log", kLogHint, true);
    connect(cbFFTZoom_, &QComboBox::currentIndexChanged, this, &FftPage::cbFFTZoomChange);
    connect(sbFFTZoomIn_, &QToolButton::clicked, this, &FftPage::sbFFTZoomInClick);
    connect(sbFFTZoomOut_, &QToolButton::clicked, this, &FftPage::sbFFTZoomOutClick);
    connect(sbFFTZoomUndo_, &QToolButton::clicked, this, &FftPage::sbFFTZoomUndoClick);
    connect(sbFFTFrecLog_, &QToolButton::clicked, this, &FftPage::sbFFTFrecLogClick);

    auto* zoomRow = new QHBoxLayout;
    zoomRow->addWidget(scbrFFT_, 1);
    zoomRow->addWidget(cbFFTZoom_);
    zoomRow->addWidget(sbFFTZoomIn_);
    zoomRow->addWidget(sbFFTZoomOut_);
    zoomRow->addWidget(sbFFTZoomUndo_);
    zoomRow->addWidget(sbFFTFrecLog_);

    auto* left = new QVBoxLayout;
    left->addWidget(chFFT_, 1);
    left->addLayout(zoomRow);

    // Run, read mode, time base, window and first harmonic.
    sbFFTRunSingle_ = toolButton(this, "sbFFTRunSingle", {}, {}, true);
    sbFFTRun_ = toolButton(this, "sbFFTRun", {}, {}, true);
    sbFFTBufPipe_ = toolButton(this, "sbFFTBufPipe", "Buf", {}, true);
    connect(sbFFTRunSingle_, &QToolButton::clicked, this, &FftPage::sbFFTRunSingleClick);
    connect(sbFFTRun_, &QToolButton::clicked, this, &FftPage::sbFFTRunClick);
    connect(sbFFTBufPipe_, &QToolButton::clicked, this, &FftPage::sbFFTBufPipeClick);

    timerRunFFT_ = new QTimer(this);
    timerRunFFT_->setObjectName(QStringLiteral("timerRunFFT"));
    // Single-shot: each expiry calls timerRunFFTTimer once, and the timer runs again only when
    // startRestartTimer arms it.
    timerRunFFT_->setSingleShot(true);
    timerRunFFT_->setInterval(kRunRestartMs);
    connect(timerRunFFT_, &QTimer::timeout, this, &FftPage::timerRunFFTTimer);

    knFFTFrecDiv_ = new controls::TDoubleKnob(this);
    knFFTFrecDiv_->setObjectName(QStringLiteral("knFFTFrecDiv"));
    // The frequency knob's value sets band_ through spectrum_band and is also sent in the
    // acquisition settings.
    knFFTFrecDiv_->SetScaleCode(controls::scale_list(controls::fft_freq_div_scale()));
    knFFTFrecDiv_->SetIndexSelectData(kDefaultFreqIndex);
    shapeKnob(knFFTFrecDiv_);
    connect(knFFTFrecDiv_, &controls::TOscKnob::changed, this, &FftPage::knFFTFrecDivChange);

    cbFFTWinParam_ = new QComboBox(this);
    cbFFTWinParam_->setObjectName(QStringLiteral("cbFFTWinParam"));
    for (const char* name : kWindowNames) cbFFTWinParam_->addItem(QString::fromUtf8(name));
    connect(cbFFTWinParam_, &QComboBox::currentIndexChanged, this, &FftPage::cbFFTWinParamChange);

    cbFFTKNIMax_ = new QCheckBox(QStringLiteral("Max"), this);
    cbFFTKNIMax_->setObjectName(QStringLiteral("cbFFTKNIMax"));
    // Automatic first harmonic is on by default. The typed F1 value is read from the box only
    // while this is unchecked; see harmonicChoice.
    cbFFTKNIMax_->setChecked(true);
    connect(cbFFTKNIMax_, &QCheckBox::clicked, this, &FftPage::cbFFTKNIMaxClick);
    edFFTKNIF_ = new QLineEdit(QString::fromStdString(format_typed_f1(typed_f1_)), this);
    edFFTKNIF_->setObjectName(QStringLiteral("edFFTKNIF"));
    edFFTKNIF_->setMaximumWidth(80);
    // Key presses in the F1 box reach edFFTKNIFKeyPress through eventFilter, which can reject
    // characters before the box sees them.
    edFFTKNIF_->installEventFilter(this);

    auto* runRow = new QHBoxLayout;
    runRow->addWidget(sbFFTRunSingle_);
    runRow->addWidget(sbFFTRun_);
    runRow->addWidget(sbFFTBufPipe_);

    auto* common = new QGroupBox(QStringLiteral("Частота"), this);
    auto* commonLayout = new QGridLayout(common);
    commonLayout->addWidget(knFFTFrecDiv_, 0, 0, 1, 2, Qt::AlignHCenter);
    commonLayout->addWidget(new QLabel(QStringLiteral("Окно"), common), 1, 0);
    commonLayout->addWidget(cbFFTWinParam_, 1, 1);
    commonLayout->addWidget(new QLabel(QStringLiteral("F1, Гц"), common), 2, 0);
    auto* f1Row = new QHBoxLayout;
    f1Row->addWidget(edFFTKNIF_);
    f1Row->addWidget(cbFFTKNIMax_);
    commonLayout->addLayout(f1Row, 2, 1);

    auto* right = new QVBoxLayout;
    right->addLayout(runRow);
    right->addWidget(common);

    // One group per channel.
    for (int ch = 0; ch < 2; ++ch) {
        const QString n = QString::number(ch + 1);
        auto* box =
            new QGroupBox(ch == 0 ? QStringLiteral("Канал A") : QStringLiteral("Канал B"), this);
        auto* grid = new QGridLayout(box);

        sbFFTOnCh_[idx(ch)] = toolButton(box, "sbFFTOnCh" + n, kChannelOn, {}, true);
        // Only channel A starts on; sbFFTOnChClick keeps at least one channel on afterwards.
        sbFFTOnCh_[idx(ch)]->setChecked(ch == 0);
        // ch is captured by value, so each lambda keeps its own channel after the loop moves on.
        connect(sbFFTOnCh_[idx(ch)], &QToolButton::clicked, this,
                [this, ch] { sbFFTOnChClick(ch); });

        auto* knob = new controls::TDoubleKnob(box);
        knob->setObjectName("knFFTCh" + n);
        knob->SetScaleCode(controls::scale_list(controls::volts_div_scale()));
        knob->SetIndexSelectData(kDefaultGainIndex);
        shapeKnob(knob);
        knFFTCh_[idx(ch)] = knob;
        connect(knob, &controls::TOscKnob::changed, this, [this, ch] { knFFTChChange(ch); });

        spbtFFTChdB_[idx(ch)] = toolButton(box, "spbtFFTCh" + n + "dB", "дБ", kDbHint, true);
        spbtFFTCh0dB_[idx(ch)] =
            toolButton(box, "spbtFFTCh" + n + "0dB", "0 дБ", kDbUmaxHint, true);
        // The 0 dB reference is enabled only while the dB scale is on; spbtFFTChdBClick keeps this
        // in step.
        spbtFFTCh0dB_[idx(ch)]->setEnabled(false);
        connect(spbtFFTChdB_[idx(ch)], &QToolButton::clicked, this,
                [this, ch] { spbtFFTChdBClick(ch); });
        connect(spbtFFTCh0dB_[idx(ch)], &QToolButton::clicked, this,
                [this, ch] { ch == 0 ? spbtFFTCh10dBClick() : spbtFFTCh20dBClick(); });

        chboxFFTFiltrationOn_[idx(ch)] = new QCheckBox(QStringLiteral("Вкл"), box);
        chboxFFTFiltrationOn_[idx(ch)]->setObjectName("chboxFFTFiltrationOnCh" + n);
        connect(chboxFFTFiltrationOn_[idx(ch)], &QCheckBox::clicked, this,
                [this, ch] { chboxFFTFiltrationOnChClick(ch); });

        sbFFTInput_[idx(ch)] = toolButton(box, "sbFFTInputCh" + n, "~", kInputHint, true);
        connect(sbFFTInput_[idx(ch)], &QToolButton::clicked, this,
                [this, ch] { ch == 0 ? sbFFTInputCh1Click() : sbFFTInputCh2Click(); });

        grid->addWidget(sbFFTOnCh_[idx(ch)], 0, 0, 1, 2);
        grid->addWidget(sbFFTInput_[idx(ch)], 0, 2);
        grid->addWidget(knob, 1, 0, 1, 3, Qt::AlignHCenter);
        grid->addWidget(spbtFFTChdB_[idx(ch)], 2, 0);
        grid->addWidget(spbtFFTCh0dB_[idx(ch)], 2, 1);
        grid->addWidget(chboxFFTFiltrationOn_[idx(ch)], 2, 2);
        right->addWidget(box);
        // Sets the caption text and colour to match the initial checked state.
        updateChannelButton(ch);
        updateInputButton(ch);
    }
    right->addStretch(1);

    // The controls scroll on a low screen instead of making the window taller.
    auto* scroll = controls::make_scroll_column(this, right, QStringLiteral("scFFTControls"));
    // make_scroll_column wraps the right column in a scroll area; the inner widget is named
    // separately from the scroll area.
    scroll->widget()->setObjectName(QStringLiteral("pnFFTControls"));

    auto* layout = new QHBoxLayout(this);
    layout->addLayout(left, 1);
    layout->addWidget(scroll);

    // Initial captions, enabled states and zoom limits, before any run or zoom change.
    updateRunButtons();
    updateBufPipeButton();
    updateZoomButtons();
}

void FftPage::buildPanels() {
    // First harmonic and distortion, then the general parameters.
    auto* params = new QWidget;
    auto* v = new QVBoxLayout(params);
    v->setContentsMargins(0, 0, 0, 0);
    auto* grid = new QGridLayout;
    grid->setContentsMargins(4, 4, 4, 4);
    grid->addWidget(new QLabel(QStringLiteral("A"), params), 0, 1, Qt::AlignCenter);
    grid->addWidget(new QLabel(QStringLiteral("B"), params), 0, 2, Qt::AlignCenter);
    grid->addWidget(new QLabel(QStringLiteral("F1="), params), 1, 0);
    grid->addWidget(new QLabel(QStringLiteral("kг="), params), 2, 0);
    grid->addWidget(new QLabel(QStringLiteral("k3="), params), 3, 0);
    for (int ch = 0; ch < 2; ++ch) {
        const QString n = QString::number(ch + 1);
        const auto make = [&](const QString& name, int row) {
            auto* l = new QLabel(params);
            l->setObjectName(name);
            // The width of "00000К" in the label's font, so changing values do not resize the
            // grid.
            l->setMinimumWidth(l->fontMetrics().horizontalAdvance(QStringLiteral("00000К")));
            grid->addWidget(l, row, ch + 1);
            return l;
        };
        lbFFTF1_[idx(ch)] = make("lbFFTF1Ch" + n, 1);
        lbFFTKNI1_[idx(ch)] = make("lbFFTKNI1Ch" + n, 2);
        lbFFTKNI3_[idx(ch)] = make("lbFFTKNI3Ch" + n, 3);
    }
    v->addLayout(grid);
    // The general parameters panel shows params_, which draw_fft fills through measure_channel.
    params_panel_ = new MeasurementPanel(MeasurementPanel::Page::Spectrum, params);
    v->addWidget(params_panel_);
    v->addStretch(1);

    dkFFTParam_ = new QDockWidget(QStringLiteral("Параметры спектра"), this);
    dkFFTParam_->setObjectName(QStringLiteral("dkFFTParam"));
    dkFFTParam_->setWidget(params);

    // Has no parent until the marker dock takes it through setWidget.
    marker_view_ = new MarkerReadoutWidget(MarkerReadoutWidget::Page::Spectrum);
    dkFFTMarker_ = new QDockWidget(QStringLiteral("Маркеры"), this);
    dkFFTMarker_->setObjectName(QStringLiteral("dkFFTMarker"));
    dkFFTMarker_->setWidget(marker_view_);

    // markers_ ties marker lines on the chart to the readout; setTraces lets it read values from
    // both channels' series.
    markers_ = new ChartMarkers(chFFT_, marker_view_, this);
    markers_->setTraces(series_[0], series_[1]);
}

// ---- MeasuringPage ----

QString FftPage::pageTitle() const {
    return QStringLiteral("Спектроанализатор");
}
QString FftPage::openHint() const {
    return QStringLiteral("Открыть файл с данными спектр анализатора");
}
QString FftPage::saveHint() const {
    return QStringLiteral("Сохранить спектрограммы в файле");
}
QString FftPage::clearHint() const {
    return QStringLiteral("Очистить окно спектр анализатора");
}
QAbstractButton* FftPage::singleRunButton() const {
    return sbFFTRunSingle_;
}
QAbstractButton* FftPage::cyclicRunButton() const {
    return sbFFTRun_;
}
QList<QDockWidget*> FftPage::parameterPanels() const {
    // The two docks the shell shows for this page: parameters first, then markers.
    return {dkFFTParam_, dkFFTMarker_};
}

void FftPage::stopRun() {
    // Does nothing when no run is active, so the buttons are left alone.
    if (!run_.running()) return;
    stop_fft_acquisition();
    updateRunButtons();
}

void FftPage::stop_fft_acquisition() {
    run_.stop();
}

void FftPage::clearView() {
    for (int ch = 0; ch < 2; ++ch) {
        // Drops each channel's block and magnitudes and clears its trace, labels and parameters.
        spectra_[idx(ch)] = ChannelSpectrum{};
        clearChannel(ch);
    }
    // With fs_ at zero, any later draw clears both channels until new samples arrive.
    fs_ = 0;
    params_ = FrameParams{};
    params_panel_->clearParams();
    // Lays the frequency axis out again for the empty view.
    setup_fft_view();
}

void FftPage::deviceChanged() {
    const instrument::DeviceKind& kind = context_.deviceKind();
    for (int ch = 0; ch < 2; ++ch) {
        // Other families stop at 2 V per division.
        knFFTCh_[idx(ch)]->SetIndexMaxEnable(
            instrument::enabled_gain_positions(context_.deviceOpen(), kind.is_orvx2));
        // The open/closed input switch is shown only for the is_orvx2 family.
        sbFFTInput_[idx(ch)]->setVisible(kind.is_orvx2);
    }
}

bool FftPage::channelMean(int channel, double* value) const {
    const ChannelParams& p = channel == 1 ? params_.b : params_.a;
    // Returns false for a channel that is not shown or a null output; *value is then left
    // untouched.
    if (!p.shown || value == nullptr) return false;
    *value = p.params.mean;
    return true;
}

// ---- settings ----

// The "opt" keys belong to the options dialog: the shell reads and writes
// them and the page takes them from the context.
FftPageState FftPage::currentState() const {
    FftPageState st;
    st.knFFTCh1IndexSelectData = knFFTCh_[0]->IndexSelectData();
    st.knFFTCh2IndexSelectData = knFFTCh_[1]->IndexSelectData();
    st.knFFTFrecDivIndexSelectData = knFFTFrecDiv_->IndexSelectData();
    st.sbFFTOnCh1 = sbFFTOnCh_[0]->isChecked();
    st.sbFFTOnCh2 = sbFFTOnCh_[1]->isChecked();
    st.spbtFFTCh1dB = spbtFFTChdB_[0]->isChecked();
    st.spbtFFTCh10dB = spbtFFTCh0dB_[0]->isChecked();
    st.spbtFFTCh2dB = spbtFFTChdB_[1]->isChecked();
    st.spbtFFTCh20dB = spbtFFTCh0dB_[1]->isChecked();
    st.cbFFTKNIMax = cbFFTKNIMax_->isChecked();
    // currentIndex is -1 for an empty combo; it is stored as 0.
    st.cbFFTWinParam = std::max(cbFFTWinParam_->currentIndex(), 0);
    // Markers are saved in hertz. Line values are in the axis unit, so 2.5 with unit_ = 1000 is
    // stored as 2500.
    st.marker1_hz = chFFT_->lineValue(markers_->markerLine(1)) * unit_;
    st.marker2_hz = chFFT_->lineValue(markers_->markerLine(2)) * unit_;
    return st;
}

void FftPage::loadSettings(ini::IniFile& ini) {
    // The reader starts from what the widgets show now, together with the number of window
    // choices.
    FftPageState st = currentState();
    read_fft_page_state(ini, st, cbFFTWinParam_->count());

    // loading_ makes knFFTChChange ignore the knob signals fired while the widgets are set, so the
    // axes are not rescaled mid-load.
    loading_ = true;
    knFFTCh_[0]->SetIndexSelectData(st.knFFTCh1IndexSelectData);
    knFFTCh_[1]->SetIndexSelectData(st.knFFTCh2IndexSelectData);
    knFFTFrecDiv_->SetIndexSelectData(st.knFFTFrecDivIndexSelectData);
    sbFFTOnCh_[0]->setChecked(st.sbFFTOnCh1);
    sbFFTOnCh_[1]->setChecked(st.sbFFTOnCh2);
    spbtFFTChdB_[0]->setChecked(st.spbtFFTCh1dB);
    spbtFFTCh0dB_[0]->setChecked(st.spbtFFTCh10dB);
    spbtFFTChdB_[1]->setChecked(st.spbtFFTCh2dB);
    spbtFFTCh0dB_[1]->setChecked(st.spbtFFTCh20dB);
    cbFFTKNIMax_->setChecked(st.cbFFTKNIMax);
    cbFFTWinParam_->setCurrentIndex(st.cbFFTWinParam);
    loading_ = false;

    // Replay what a user would have done, so the screen matches.
    for (int ch = 0; ch < 2; ++ch) {
        knFFTChChange(ch);
        updateChannelButton(ch);
        spbtFFTChdBClick(ch);
    }
    // Recomputes band_, capacity_ and the frequency axis before the markers are placed on it.
    knFFTFrecDivChange();
    // The markers where they were, when that is on the axis now shown.
    const QCPRange shown = chFFT_->axisRange(Axis::Bottom);
    // An empty optional means no marker was saved, and it is skipped.
    const std::optional<double> saved[] = {st.marker1_hz, st.marker2_hz};
    for (int m = 1; m <= 2; ++m) {
        const std::optional<double>& hz = saved[m - 1];
        // A saved frequency goes back to axis units and is restored only if it falls within the
        // bottom axis now shown.
        if (hz && shown.contains(*hz / unit_)) markers_->setMarkerValue(m, *hz / unit_);
    }
}

void FftPage::saveSettings(ini::IniFile& ini) const {
    write_fft_page_state(ini, currentState());
}

void FftPage::optionsChanged() {
    knFFTFrecDivChange();
    // Options can change the harmonic count or the pipe sample count. Distortion is recomputed,
    // and magnitudes are reused unless their size no longer matches.
    if (hasSpectrum()) draw_fft(false, true);
}

int FftPage::pipeSamples() const {
    // The pipe sample count from the options, kept between kFftMinPipeSamples and
    // kFftMaxPipeSamples.
    return std::clamp(context_.options.count_fft_sample_pipe, kFftMinPipeSamples,
                      kFftMaxPipeSamples);
}

// One harmonic above the first is the least the total coefficient can take.
int FftPage::kniHarmonics() const {
    return std::max(context_.options.fft_count_kni_ham, 1);
}

void FftPage::setFilterMask(int channel, const FFT87B2::TFreqMask& mask, bool from_editor) {
    FFT87B2::TFreqMask& m = masks_[idx(channel)];
    m = mask;
    // The record's count comes from a file or an editor: never past its points.
    m.CountPoint = std::min<uint8_t>(m.CountPoint, FFT87B2::TFreqMask::kMaxPoints);
    // A mask set in the editor turns the channel's filtering on only when the options ask for it.
    if (from_editor && context_.options.fft_avto_on_flt)
        chboxFFTFiltrationOn_[idx(channel)]->setChecked(true);
    // A redraw with neither flag set recomputes the spectra, so the new mask takes effect.
    if (hasSpectrum()) draw_fft(false, false);
}

// ---- small state helpers ----

bool FftPage::channelOn(int channel) const {
    return sbFFTOnCh_[idx(channel)]->isChecked();
}

double FftPage::gainOf(int channel) const {
    // The gain knob's value in volts per division.
    return knFFTCh_[idx(channel)]->GetCurValueReal();
}

AmplitudeScale FftPage::scaleOf(int channel) const {
    return amplitude_scale(spbtFFTChdB_[idx(channel)]->isChecked(),
                           spbtFFTCh0dB_[idx(channel)]->isChecked());
}

Axis FftPage::axisOf(int channel) const {
    // Matches the series set-up: channel 1 (B) is on the right axis.
    return channel == 1 ? Axis::Right : Axis::Left;
}

AxisRange FftPage::axisRange(int channel) const {
    const QCPRange r = chFFT_->axisRange(axisOf(channel));
    return {r.lower, r.upper};
}

void FftPage::setAxis(int channel, const AxisRange& range) {
    chFFT_->setAxisRange(axisOf(channel), range.lower, range.upper);
    // Volts read in divisions of the gain knob; decibels in round numbers.
    const int divisions = shows_db_range(range) ? 0 : static_cast<int>(kAmplitudeDivisions);
    chFFT_->setAxisDivisions(axisOf(channel), divisions);
}

void FftPage::setAmplitudeAxisForScale(int channel) {
    const AmplitudeScale scale = scaleOf(channel);
    const AxisRange now = axisRange(channel);
    // On the linear scale, the user's zoom is kept. The axis is reset only when it still shows a
    // dB range or has no positive span.
    if (scale == AmplitudeScale::Linear) {
        // Back from decibels: 20 divisions of the gain knob.
        if (shows_db_range(now) || !(now.span() > 0))
            setAxis(channel, amplitude_axis(scale, gainOf(channel)));
        return;
    }
    const AxisRange target = amplitude_axis(scale, gainOf(channel));
    // Decibel scales always snap to their target range; the chart is touched only when the range
    // differs.
    if (!(now == target)) setAxis(channel, target);
}

double FftPage::plotTop() const {
    // Half the sample rate in axis units: fs_ = 100000 with unit_ = 1000 gives 50. Without a unit
    // it stays in hertz.
    return unit_ > 0 ? fs_ / 2 / unit_ : fs_ / 2;
}

FirstHarmonicChoice FftPage::harmonicChoice() {
    FirstHarmonicChoice c;
    c.automatic = cbFFTKNIMax_->isChecked();
    if (!c.automatic) {
        // Text that is no number keeps the previous value; the box shows it.
        if (const auto typed = parse_f1_text(edFFTKNIF_->text().toStdString())) typed_f1_ = *typed;
        const QString text = QString::fromStdString(format_typed_f1(typed_f1_));
        // The box is rewritten only when its text differs from the formatted value, so an
        // unchanged box fires no edit.
        if (edFFTKNIF_->text() != text) edFFTKNIF_->setText(text);
    }
    // typed_hz is filled even in automatic mode, with the last value the box held.
    c.typed_hz = typed_f1_;
    return c;
}

void FftPage::updateChannelButton(int channel) {
    QToolButton* b = sbFFTOnCh_[idx(channel)];
    // The caption and its green or red colour both follow the checked state.
    b->setText(b->isChecked() ? kChannelOn : kChannelOff);
    controls::set_caption_colour(b, b->isChecked() ? kCaptionGreen : kCaptionRed);
}

void FftPage::updateBufPipeButton() {
    const bool pipe = sbFFTBufPipe_->isChecked();
    // Checked means pipe (stream) mode; knFFTFrecDivChange and start_fft_acquisition read the same
    // state.
    sbFFTBufPipe_->setText(pipe ? QStringLiteral("Pipe") : QStringLiteral("Buf"));
    controls::set_caption_colour(sbFFTBufPipe_, pipe ? kCaptionGreen : kCaptionRed);
}

void FftPage::updateInputButton(int channel) {
    QToolButton* b = sbFFTInput_[idx(channel)];
    // Down: open (DC) input.
    b->setText(b->isChecked() ? QStringLiteral("=") : QStringLiteral("~"));
}

void FftPage::updateRunButtons() {
    const RunKind kind = run_.run();
    controls::show_run_buttons(sbFFTRunSingle_, sbFFTRun_, kind == RunKind::Single,
                               kind == RunKind::Cyclic);
    // The read mode decides which thread runs: it stays as it is during a run.
    sbFFTBufPipe_->setEnabled(kind == RunKind::None);
}

void FftPage::updateZoomButtons() {
    const int i = cbFFTZoom_->currentIndex();
    // Zoom in is disabled at the last item, and zoom out and 1:1 at the first.
    sbFFTZoomIn_->setEnabled(i < cbFFTZoom_->count() - 1);
    sbFFTZoomOut_->setEnabled(i > 0);
    sbFFTZoomUndo_->setEnabled(i > 0);
}

void FftPage::clearChannel(int channel) {
    // Clears the trace, unmarks the spectrum as shown and blanks the labels, but keeps the block
    // and magnitudes.
    chFFT_->clearSeries(series_[idx(channel)]);
    spectra_[idx(channel)].shown = false;
    lbFFTF1_[idx(channel)]->clear();
    lbFFTKNI1_[idx(channel)]->clear();
    lbFFTKNI3_[idx(channel)]->clear();
    (channel == 0 ? params_.a : params_.b) = ChannelParams{};
}

// ---- knobs and buttons ----

void FftPage::knFFTFrecDivChange() {
    // band_ comes from the frequency knob. The sample count is the pipe count in stream mode, else
    // the fixed buffer count.
    band_ = spectrum_band(knFFTFrecDiv_->GetCurValueReal());
    capacity_ = sbFFTBufPipe_->isChecked() ? pipeSamples() : instrument::kFftBufferSamples;
    setup_fft_view();
}

void FftPage::knFFTCh1Change() {
    knFFTChChange(0);
}
void FftPage::knFFTCh2Change() {
    knFFTChChange(1);
}

void FftPage::knFFTChChange(int channel) {
    // The knob following its axis, or settings being read: the axis is right.
    if (following_axes_ || loading_) return;
    if (scaleOf(channel) == AmplitudeScale::Linear) {
        // Only the linear scale follows the gain knob; dB axes do not depend on it.
        setAxis(channel, rescale_amplitude_axis(axisRange(channel), gainOf(channel)));
        chFFT_->replot();
    }
}

void FftPage::sbFFTOnCh1Click() {
    sbFFTOnChClick(0);
}
void FftPage::sbFFTOnCh2Click() {
    sbFFTOnChClick(1);
}

void FftPage::sbFFTOnChClick(int channel) {
    // The only channel that is on stays on.
    if (!channelOn(channel) && !channelOn(1 - channel)) sbFFTOnCh_[idx(channel)]->setChecked(true);
    updateChannelButton(channel);
    // During a run the next frame redraws, so nothing is drawn here.
    if (run_.running()) return;
    if (channelOn(channel)) {
        // A channel turned back on is drawn only if it still holds a block.
        if (!spectra_[idx(channel)].block.empty()) draw_fft(false, false);
    } else {
        clearChannel(channel);
        params_panel_->showParams(params_);
        // The channel's trace and parameters are cleared, and the frequency view is laid out again
        // without it.
        setup_fft_view();
    }
}

void FftPage::sbFFTBufPipeClick() {
    updateBufPipeButton();
    // The mode changes capacity_, so the frequency handler runs again.
    knFFTFrecDivChange();
}

void FftPage::sbFFTInputCh1Click() {
    updateInputButton(0);
}
void FftPage::sbFFTInputCh2Click() {
    updateInputButton(1);
}

void FftPage::spbtFFTCh1dBClick() {
    spbtFFTChdBClick(0);
}
void FftPage::spbtFFTCh2dBClick() {
    spbtFFTChdBClick(1);
}
void FftPage::spbtFFTCh10dBClick() {
    spbtFFTChdBClick(0);
}
void FftPage::spbtFFTCh20dBClick() {
    spbtFFTChdBClick(1);
}

void FftPage::spbtFFTChdBClick(int channel) {
    // The 0 dB reference button is usable only while the dB scale is on.
    spbtFFTCh0dB_[idx(channel)]->setEnabled(spbtFFTChdB_[idx(channel)]->isChecked());
    if (spectra_[idx(channel)].shown) {
        // change_scale reuses the existing magnitudes and redraws them on the new scale.
        draw_fft(true, false);
    } else {
        // With no trace shown, only the axis is set to match the new scale.
        setAmplitudeAxisForScale(channel);
        setup_fft_view();
    }
}

void FftPage::sbFFTFrecLogClick() {
    const bool log = sbFFTFrecLog_->isChecked();
    chFFT_->setAxisLogarithmic(Axis::Bottom, log);
    // Turning the log axis off restores the 10 linear divisions.
    if (!log) chFFT_->setAxisDivisions(Axis::Bottom, 10);
    setup_fft_view();
}

bool FftPage::edFFTKNIFKeyPress(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Enter commits the text: a value that is no number, or is out of band, is clamped against
        // the previous value and band_.
        typed_f1_ =
            clamp_typed_f1(parse_f1_text(edFFTKNIF_->text().toStdString()), typed_f1_, band_);
        edFFTKNIF_->setText(QString::fromStdString(format_typed_f1(typed_f1_)));
        if (hasSpectrum()) draw_fft(false, true);
        // Moves focus off the box, and the key is consumed.
        setFocus();
        return true;
    }
    const QString text = event->text();
    if (text.isEmpty()) return false;  // arrows, Home, End ...
    const std::string current = edFFTKNIF_->text().toStdString();
    // One rejected character swallows the whole key event, so the box never sees part of it.
    for (char32_t c : text.toUcs4())
        if (!f1_key_accepted(c, current)) return true;
    return false;
}

void FftPage::cbFFTKNIMaxClick() {
    if (hasSpectrum()) draw_fft(false, true);
}

void FftPage::cbFFTWinParamChange() {
    if (hasSpectrum()) draw_fft(false, false);
}

void FftPage::chboxFFTFiltrationOnCh1Click() {
    chboxFFTFiltrationOnChClick(0);
}
void FftPage::chboxFFTFiltrationOnCh2Click() {
    chboxFFTFiltrationOnChClick(1);
}

void FftPage::chboxFFTFiltrationOnChClick(int channel) {
    if (spectra_[idx(channel)].shown) draw_fft(false, false);
}

bool FftPage::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses in the F1 box are handled here; everything else goes to the base class.
    if (watched == edFFTKNIF_ && event->type() == QEvent::KeyPress)
        return edFFTKNIFKeyPress(static_cast<QKeyEvent*>(event));
    return MeasuringPage::eventFilter(watched, event);
}

// ---- zoom and scroll ----

void FftPage::sbFFTZoomInClick() {
    // Clamped to the last item; a changed index reaches cbFFTZoomChange through the combo's
    // signal.
    cbFFTZoom_->setCurrentIndex(std::min(cbFFTZoom_->currentIndex() + 1, cbFFTZoom_->count() - 1));
}

void FftPage::sbFFTZoomOutClick() {
    cbFFTZoom_->setCurrentIndex(std::max(cbFFTZoom_->currentIndex() - 1, 0));
}

void FftPage::sbFFTZoomUndoClick() {
    cbFFTZoom_->setCurrentIndex(0);
}

void FftPage::cbFFTZoomChange() {
    // Zoom about the centre of what is shown now.
    if (hasSpectrum() && plotTop() > 0) {
        const QCPRange r = chFFT_->axisRange(Axis::Bottom);
        view_centre_ = std::clamp(r.center() / plotTop(), 0.0, 1.0);
    }
    updateZoomButtons();
    setup_fft_view();
}

void FftPage::scbrFFTScroll(int position) {
    // updating_scroll_ ignores the valueChanged fired by updateScrollBar's own setValue.
    if (updating_scroll_ || !hasSpectrum()) return;
    const double top = plotTop();
    if (!(top > 0)) return;
    const QCPRange r = chFFT_->axisRange(Axis::Bottom);
    // The span shown is kept, but it is never wider than the whole band.
    const double span = std::min(r.size(), top);
    double lower = static_cast<double>(position) / kScrollUnits * top;
    // For example: top 50, span 10, and the bar at half of kScrollUnits gives lower 25, a view of
    // 25..35 and a centre of 0.6.
    lower = std::clamp(lower, 0.0, top - span);
    AxisRange view{lower, lower + span};
    if (chFFT_->axisLogarithmic(Axis::Bottom))
        view = log_safe(view, r.lower > 0 ? r.lower : top / 1000);
    chFFT_->setAxisRange(Axis::Bottom, view.lower, view.upper);
    view_centre_ = (lower + span / 2) / top;
    chFFT_->replot();
}

void FftPage::updateScrollBar() {
    ScrollBarState s;
    // Without a spectrum, the bar takes a default-constructed ScrollBarState.
    if (hasSpectrum()) {
        const QCPRange r = chFFT_->axisRange(Axis::Bottom);
        s = frequency_scroll_bar({r.lower, r.upper}, plotTop());
    }
    // The guard makes scbrFFTScroll ignore the signals fired while the range and position are set.
    updating_scroll_ = true;
    scbrFFT_->setRange(0, s.maximum);
    scbrFFT_->setPageStep(s.page);
    scbrFFT_->setSingleStep(s.single_step);
    scbrFFT_->setValue(s.position);
    updating_scroll_ = false;
}

bool FftPage::resetZero() {
    // Volts start at the bottom; decibels return to their own range, which
    // moving a zero would wreck (a −60…25 dB axis becomes 0…85).
    for (int ch = 0; ch < 2; ++ch) {
        const AmplitudeScale scale = scaleOf(ch);
        if (scale == AmplitudeScale::Linear) {
            const AxisRange now = axisRange(ch);
            // A linear axis keeps its span and starts at zero: 2..6 becomes 0..4.
            if (now.span() > 0) setAxis(ch, {0.0, now.span()});
        } else {
            setAxis(ch, amplitude_axis(scale, gainOf(ch)));
        }
    }
    chFFT_->replot();
    // Brings the gain knobs and scroll bar in line with the reset axes.
    chFFTAfterDraw();
    return true;
}

void FftPage::chFFTAfterDraw() {
    // Guards against re-entry: SetCurValueReal below fires the knob's changed signal, which
    // knFFTChChange then ignores.
    if (following_axes_) return;
    following_axes_ = true;
    // A gain knob shows its axis's span over 20 divisions (linear scale only:
    // a decibel axis says nothing about volts).
    for (int ch = 0; ch < 2; ++ch) {
        if (scaleOf(ch) != AmplitudeScale::Linear) continue;
        const double v = volts_per_div_of_axis(axisRange(ch));
        const double g = gainOf(ch);
        // The relative tolerance keeps rounding differences from moving the knob; only a finite,
        // positive value that really differs is set.
        if (v > 0 && std::isfinite(v) && std::fabs(v - g) > 1e-9 * std::max(v, g))
            knFFTCh_[idx(ch)]->SetCurValueReal(v);
    }
    if (hasSpectrum() && plotTop() > 0)
        view_centre_ = std::clamp(chFFT_->axisRange(Axis::Bottom).center() / plotTop(), 0.0, 1.0);
    updateScrollBar();
    following_axes_ = false;
}

// ---- the view ----

void FftPage::setup_fft_view() {
    const bool data = hasSpectrum();
    // The frequency unit follows the Nyquist frequency of the data, or the knob's band when there
    // is no data.
    unit_ = frequency_unit(data ? fs_ / 2 : band_);
    chFFT_->setAxisTitle(Axis::Bottom, QString::fromStdString(frequency_axis_title(unit_)));
    const double zoom = zoom_factor(cbFFTZoom_->currentText().toStdString());
    AxisRange view = data ? data_frequency_view(plotTop(), zoom, view_centre_)
                          : empty_frequency_view(band_, unit_, zoom);
    if (chFFT_->axisLogarithmic(Axis::Bottom)) {
        // The log floor is the bin spacing of the last channel shown, else a thousandth of the
        // upper end. For example, fs_ 100000, a 1024-sample block and unit_ 1000 give about 0.098.
        double floor = view.upper / 1000;
        for (const ChannelSpectrum& s : spectra_)
            if (s.shown && !s.block.empty())
                floor = fs_ / static_cast<double>(s.block.size()) / unit_;
        view = log_safe(view, floor);
    }
    chFFT_->setAxisRange(Axis::Bottom, view.lower, view.upper);

    MarkerUnits units;
    units.axis = frequency_unit_text(unit_);
    // Marker readouts show dB or volts per channel, following each channel's scale.
    units.a = is_db(scaleOf(0)) ? " дБ" : " В";
    units.b = is_db(scaleOf(1)) ? " дБ" : " В";
    markers_->setUnits(units);
    chFFT_->replot();
    updateScrollBar();
}

void FftPage::show_fft_param_marker() {
    markers_->refresh();
}

// ---- drawing ----

void FftPage::draw_fft(bool change_scale, bool recalc_kni) {
    // The unit comes from fs_ once either channel holds a block, whether or not that channel is
    // on.
    const bool any_block = !spectra_[0].block.empty() || !spectra_[1].block.empty();
    unit_ = frequency_unit(any_block ? fs_ / 2 : band_);
    const FirstHarmonicChoice choice = harmonicChoice();
    // The magnitudes are recomputed only when neither flag is set; scale and distortion redraws
    // reuse them.
    const bool recompute = !change_scale && !recalc_kni;

    for (int ch = 0; ch < 2; ++ch) {
        ChannelSpectrum& sp = spectra_[idx(ch)];
        const long n = static_cast<long>(sp.block.size());
        // An off channel, a block of fewer than 4 samples or no valid rate clears the channel.
        if (!channelOn(ch) || n < 4 || !(fs_ > 0)) {
            clearChannel(ch);
            continue;
        }
        // s is the bin spacing in axis units: fs_ 100000, n 2048 and unit_ 1000 give about 0.049.
        const double s = fs_ / static_cast<double>(n) / unit_;
        // 2048 samples give 1025 bins, from DC to half the sample rate.
        const std::size_t bins = static_cast<std::size_t>(n / 2 + 1);
        // A size mismatch forces a recompute even on a scale or distortion redraw.
        if (recompute || sp.magnitudes.size() != bins) {
            (ch == 0 ? params_.a : params_.b) = measure_channel(true, sp.block, 1.0 / fs_);
            // A copy is passed because the spectrum is computed in place; its first bins entries
            // are kept as magnitudes.
            std::vector<double> work(sp.block);
            const uint8_t err = FFT87B2::CalcSpectrum(work.data(), n, masks_[idx(ch)], false,
                                                      chboxFFTFiltrationOn_[idx(ch)]->isChecked(),
                                                      cbFFTWinParam_->currentIndex(), fs_);
            // A spectrum error clears the channel instead of drawing partial results.
            if (err != FFT87B2::kOk) {
                clearChannel(ch);
                continue;
            }
            sp.magnitudes.assign(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(bins));
        }

        // The analysis runs on every draw, so a new F1 choice or harmonic count takes effect
        // without a recompute.
        sp.analysis = analyse_spectrum(sp.magnitudes, fs_, choice, kniHarmonics());
        lbFFTF1_[idx(ch)]->setText(QString::fromStdString(format_f1(sp.analysis.f1)));
        // When the distortion figures are not valid, their labels are blanked, but F1 is still
        // shown.
        if (sp.analysis.kni_valid) {
            lbFFTKNI1_[idx(ch)]->setText(QString::fromStdString(format_kni(sp.analysis.kg)));
            lbFFTKNI3_[idx(ch)]->setText(QString::fromStdString(format_kni(sp.analysis.k3)));
        } else {
            lbFFTKNI1_[idx(ch)]->clear();
            lbFFTKNI3_[idx(ch)]->clear();
        }

        const AmplitudeScale scale = scaleOf(ch);
        setAmplitudeAxisForScale(ch);
        // The trace starts at 0 and steps by the bin spacing; amplitude_trace converts it to the
        // chosen scale against the largest magnitude.
        chFFT_->setSeriesData(series_[idx(ch)], 0.0, s,
                              amplitude_trace(sp.magnitudes, scale, sp.analysis.max_magnitude));
        sp.shown = true;
    }

    params_panel_->showParams(params_);
    setup_fft_view();
    // Brings the gain knobs, view centre and scroll bar in line with the new axes.
    chFFTAfterDraw();
}

void FftPage::showSamples(std::vector<double> a, std::vector<double> b, double fs) {
    // The vectors are taken by value, so they can be cut and moved into the blocks without a
    // further copy.
    std::vector<double>* blocks[2] = {&a, &b};
    for (int ch = 0; ch < 2; ++ch) {
        ChannelSpectrum& sp = spectra_[idx(ch)];
        sp = ChannelSpectrum{};
        std::vector<double>& v = *blocks[ch];
        // Each block is cut to the length spectrum_block_length allows for its size.
        v.resize(static_cast<std::size_t>(spectrum_block_length(static_cast<long>(v.size()))));
        sp.block = std::move(v);
    }
    // A rate that is not finite or not positive becomes 0, and draw_fft then clears both channels.
    fs_ = (std::isfinite(fs) && fs > 0) ? fs : 0;
    draw_fft(false, false);
}

// ---- run control ----

void FftPage::sbFFTRunSingleClick() {
    // run_ decides from the button's new state whether a run starts or stops.
    run_.runButtonClicked(RunKind::Single, sbFFTRunSingle_->isChecked());
    updateRunButtons();
}

void FftPage::sbFFTRunClick() {
    run_.runButtonClicked(RunKind::Cyclic, sbFFTRun_->isChecked());
    updateRunButtons();
}

bool FftPage::start_fft_acquisition() {
    // Without an instrument the thread would wait for a frame that never comes.
    if (!context_.deviceOpen()) {
        emit statusMessage(page::kNoInstrumentToRun);
        return false;
    }
    instrument::FftSettings s;
    s.device = context_.deviceKind();
    for (int ch = 0; ch < 2; ++ch) {
        instrument::ChannelSettings& c = ch == 0 ? s.a : s.b;
        c.on = channelOn(ch);
        c.volts_per_div = gainOf(ch);
        c.open_input = sbFFTInput_[idx(ch)]->isChecked();
        // The range each channel used last is passed in to the command builder.
        c.previous_range = previous_range_[idx(ch)];
    }
    s.freq_per_div = knFFTFrecDiv_->GetCurValueReal();
    s.stream = sbFFTBufPipe_->isChecked();
    // The same capacity rule as knFFTFrecDivChange: the pipe count when streaming, else the fixed
    // buffer size.
    s.capacity = s.stream ? pipeSamples() : instrument::kFftBufferSamples;
    s.disable_average = context_.options.fft_disable_average;
    try {
        const instrument::AcquisitionCommand cmd =
            instrument::fft_build_command(s, context_.calibration);
        // The ranges of this command are remembered for the next build.
        previous_range_ = {cmd.range_a, cmd.range_b};
        // May stop the instrument first, when a stream follows a buffer-mode run.
        prepare_acquisition(context_.link(), state_, cmd, now_ms());
    } catch (const std::exception& e) {
        controls::show_page_error(this, pageTitle(), QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

void FftPage::timerRunFFTTimer() {
    run_.restartTimerFired();
}

void FftPage::end_thread_fft(uint64_t ticket) {
    // The ticket is handed to run_, which decides what follows the worker that ended.
    run_.workerEnded(ticket);
}

bool FftPage::runButtonDown(RunKind kind) const {
    // Single asks about the single-run button; every other kind asks about the cyclic one.
    return kind == RunKind::Single ? sbFFTRunSingle_->isChecked() : sbFFTRun_->isChecked();
}

void FftPage::showAcquisition() {
    // A frame that cannot be taken leaves the current spectra as they are.
    if (takeFrame()) draw_fft(false, false);
}

void FftPage::runBegan() {
    updateRunButtons();
    emit runStarted();
}

void FftPage::runEnded() {
    updateRunButtons();
    emit runStopped();
}

void FftPage::startRestartTimer() {
    timerRunFFT_->start();
}

void FftPage::stopRestartTimer() {
    timerRunFFT_->stop();
}

void FftPage::stopDevice() {
    context_.link().device_stop();
}

bool FftPage::takeFrame() {
    // Only buffer-mode frames are decoded here; in stream mode the samples are read from the state
    // as they stand.
    if (!state_.command.stream) {
        DecodeOptions o;
        o.eight_bit = context_.eightBit;
        o.old_board = context_.oldBoard;
        // A bad write position returns before the blocks are touched, so the previous spectra
        // stay.
        if (decode_buffer_frame(state_, o) != DecodeStatus::Ok) return false;
    }
    const double td = state_.command.td;
    // A period that is not positive or not finite gives no usable rate, and the frame is dropped.
    if (!(td > 0) || !std::isfinite(td)) return false;
    // The rate the instrument really ran at: the band of a fast knob setting
    // may exceed what the instrument can sample.
    fs_ = 1.0 / td;
    const bool on[2] = {state_.channel_a_on, state_.channel_b_on};
    const int counts[2] = {state_.count_a, state_.count_b};
    const std::vector<double>* samples[2] = {&state_.samples_a, &state_.samples_b};
    for (int ch = 0; ch < 2; ++ch) {
        ChannelSpectrum& sp = spectra_[idx(ch)];
        // Both channels are emptied, so a channel that is off in this frame ends with no block.
        sp.block.clear();
        sp.magnitudes.clear();
        if (!on[ch]) continue;
        // The count is capped by the capacity and by the sample array's size: 4000 samples with a
        // capacity of 2048 give 2048, which spectrum_block_length then cuts further.
        long count = std::min<long>(counts[ch], state_.capacity);
        count = std::clamp<long>(count, 0, static_cast<long>(samples[ch]->size()));
        const int n = spectrum_block_length(count);
        sp.block.assign(samples[ch]->begin(), samples[ch]->begin() + n);
    }
    return true;
}

}  // namespace bench::analog
