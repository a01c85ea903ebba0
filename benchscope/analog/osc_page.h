// The oscilloscope page ("Осциллограф", tsOsc): chOsc with channels A (left
// axis) and B (right axis) against time, its parameter panel (time base,
// gains, zero offsets, trigger, read mode, run buttons, zoom, XY view) and
// the processing menu (smoothing, channel arithmetic, parameter timing,
// range rule). Runs go through the analog acquisition threads; their end
// handler decodes, processes and draws on the GUI thread and, in cyclic
// mode, starts the next acquisition.
//
// Measurements and markers plug in through beforeProcessing()/frameDrawn()
// and the frame accessors; smoothing and the frequency-mask filter through
// setSmoothingHook()/setFilterHook().
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "benchscope/analog/acquisition_state.h"
#include "benchscope/analog/osc_frame.h"
#include "benchscope/analog/osc_settings.h"
#include "benchscope/analog/osc_view.h"
#include "benchscope/analog/run_controller.h"
#include "benchscope/analog/run_threads.h"
#include "benchscope/instrument/acquisition_command.h"
#include "benchscope/page/measuring_page.h"

class QAction;
class QActionGroup;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDockWidget;
class QLabel;
class QLineEdit;
class QMenu;
class QScrollBar;
class QTimer;
class QToolButton;

namespace bench::controls {
class ScopeChart;
class TDoubleKnob;
}  // namespace bench::controls
namespace bench::page {
class BenchContext;
}

namespace bench::analog {

class OscMeasurements;

class OscPage final : public page::MeasuringPage, private RunPage {
    Q_OBJECT
public:
    // Channels: 0 = A, 1 = B.
    static constexpr int kChannelA = 0;
    static constexpr int kChannelB = 1;

    explicit OscPage(page::BenchContext& context, QWidget* parent = nullptr);
    ~OscPage() override;

    // ---- MeasuringPage ----
    QString pageTitle() const override;
    QString openHint() const override;
    QString saveHint() const override;
    QString clearHint() const override;
    QAbstractButton* singleRunButton() const override;
    QAbstractButton* cyclicRunButton() const override;
    controls::ScopeChart* chart() const override;
    QList<QDockWidget*> parameterPanels() const override;
    void stopRun() override;
    bool isRunning() const override { return run_.running(); }
    void clearView() override;
    void loadSettings(ini::IniFile& file) override;
    void saveSettings(ini::IniFile& file) const override;
    void deviceChanged() override;
    QList<QMenu*> pageMenus() const override;
    bool channelMean(int channel, double* value) const override;

    // The "Обработка" menu: smoothing per channel, channel arithmetic,
    // parameter timing and the vertical range rule. The main window adds it
    // to its menu bar; the panel also opens it.
    QMenu* processingMenu() const { return miAnalog_; }

    // The controls, named as on the form.
    struct Controls {
        controls::ScopeChart* chOsc = nullptr;
        QScrollBar* scbrOsc = nullptr;
        QScrollBar* scbrOscVert = nullptr;
        QToolButton* sbOscRunSingle = nullptr;
        QToolButton* sbOscRun = nullptr;
        QToolButton* sbOscBufPipe = nullptr;
        controls::TDoubleKnob* knOscTimeDiv = nullptr;
        QComboBox* cbOscZoom = nullptr;
        QToolButton* sbOscZoomIn = nullptr;
        QToolButton* sbOscZoomOut = nullptr;
        QToolButton* sbOscZoomUndo = nullptr;
        QToolButton* sbXY = nullptr;
        std::array<QToolButton*, 2> sbOscOnCh{};
        std::array<controls::TDoubleKnob*, 2> knOscCh{};
        std::array<QToolButton*, 2> sbOscAvtoRangeCh{};
        std::array<QToolButton*, 2> sbOscAvtoZeroCh{};
        std::array<QToolButton*, 2> sbOscInputCh{};  // open (down) / closed input, orvx2 only
        std::array<QToolButton*, 2> sbOscZeroCh{};   // the zero presets
        std::array<QCheckBox*, 2> chboxOscFiltrationOnCh{};
        QToolButton* sbOscTriggerOn = nullptr;
        QToolButton* sbOscTriggerSourceCh1 = nullptr;
        QToolButton* sbOscTriggerSourceCh2 = nullptr;
        QToolButton* sbOscTriggerSourceExt = nullptr;
        QToolButton* sbOscTriggerEdgeRising = nullptr;
        QToolButton* sbOscTriggerEdgeFailling = nullptr;
        QToolButton* sbOscTriggerLevel = nullptr;
        QToolButton* sbOscTriggerDif = nullptr;
        QLineEdit* edOscTriggerDif = nullptr;
        QLabel* lbOscTriggerDifUnit = nullptr;
        QToolButton* sbOscMenu = nullptr;
        // Processing menu items.
        std::array<std::array<QAction*, 4>, 2> miEvenning{};  // [channel][Нет, Мин, Сред, Макс]
        QAction* miAnalogMathInvA = nullptr;
        QAction* miAnalogMathInvB = nullptr;
        std::array<QAction*, 8> miAnalogMath{};  // in MathOp order
        QAction* miAnalogGetParamBefore = nullptr;
        QAction* miAnalogGetParamAfter = nullptr;
        QAction* miAnalogTenTicks = nullptr;
        QAction* miAnalogAllAxis = nullptr;
    };
    const Controls& controls() const { return ui_; }

    // Chart items: series and lines of chOsc.
    struct ChartItems {
        int srA = -1, srB = -1, srC = -1, srXY = -1;
        int marker1 = -1, marker2 = -1, marker3 = -1, marker4 = -1;
        std::array<int, 2> trigger{-1, -1};
        std::array<int, 2> zero{-1, -1};
    };
    const ChartItems& chartItems() const { return items_; }

    // ---- the frame shown, for measurements, markers and exports ----
    // Samples as plotted: after inversion, arithmetic, smoothing and filter
    // (while beforeProcessing() is being emitted: before smoothing and filter).
    std::span<const double> traceA() const {
        return {trace_a_.data(), static_cast<size_t>(count_a_)};
    }
    std::span<const double> traceB() const {
        return {trace_b_.data(), static_cast<size_t>(count_b_)};
    }
    std::span<const double> traceC() const {
        return {trace_c_.data(), static_cast<size_t>(count_c_)};
    }
    int countA() const { return count_a_; }
    int countB() const { return count_b_; }
    int countC() const { return count_c_; }
    int triggerA() const { return frame_.trigger_a; }
    int triggerB() const { return frame_.trigger_b; }
    // Per-channel sample period of the frame shown (s); 0 before any frame.
    double samplePeriod() const { return frame_.td; }
    // Multiplier of the time axis (1, 1000, 1000000) and its title.
    const TimeUnit& timeUnit() const { return unit_; }
    bool channelOn(int channel) const;
    bool calcShown() const;
    bool xyMode() const;
    bool parametersBeforeProcessing() const;
    // The raw frame (volts as decoded) the traces were made from.
    const OscFrame& frame() const { return frame_; }
    // Shows a frame that did not come from the instrument (a file).
    void showFrame(OscFrame frame);
    // Draws the frame the acquisition state holds (decoded), as the end of
    // an acquisition does: copied into the page's frame, whose arrays are
    // reused from frame to frame. `time_per_div` is the time base it was
    // acquired with (0: not known, the whole frame is shown).
    void showAcquiredFrame(double time_per_div);
    // Frames drawn since the page was made.
    int framesDrawn() const { return frames_drawn_; }

    // The acquisition state shared with the worker threads.
    const AnalogAcquisitionState& acquisitionState() const { return *state_; }
    AnalogAcquisitionState& acquisitionState() { return *state_; }
    bool acquiring() const;

    // ---- processing hooks ----
    // Smoothing of one channel's samples in place (`count` may change);
    // called only when the channel's level is not 0. A thrown exception's
    // text is shown and ends the drawing of that frame.
    using SmoothingHook = std::function<void(int channel, std::vector<double>& samples, int& count,
                                             Smoothing setting)>;
    // The frequency-mask filter of a channel whose filter box is checked;
    // answers false when no filter is defined for that channel.
    using FilterHook =
        std::function<bool(int channel, std::vector<double>& samples, int& count, double fs)>;
    void setSmoothingHook(SmoothingHook hook) { smoothing_hook_ = std::move(hook); }
    void setFilterHook(FilterHook hook) { filter_hook_ = std::move(hook); }
    Smoothing smoothing(int channel) const;

    // ---- options ----
    // What the page runs with: the shell's options dialog values and the
    // trigger-reset wait, brought into range. They are taken again (and
    // the time base replayed) on BenchContext::optionsChanged.
    const OscOptions& options() const { return options_; }

    // ---- state read by the acquisition ----
    // The settings the next payload is built from.
    instrument::OscSettings acquisitionSettings() const;
    double triggerLevel(int channel) const;
    // As dragging that channel's trigger marker to `volts` and releasing it.
    void setTriggerLevel(int channel, double volts);
    double timePerDivision() const { return time_per_div_; }
    int frameCapacity() const { return capacity_; }
    int frameTriggerPosition() const { return pretrigger_; }
    double nominalPeriod() const { return tq_; }
    const OscTimeView& timeView() const { return view_; }
    ChannelMath channelMath() const { return math_; }

    // ---- handlers ----
    void knOscTimeDivChange();
    void knOscCh1Change();
    void knOscCh2Change();
    void sbOscOnCh1Click();
    void sbOscOnCh2Click();
    void sbOscBufPipeClick();
    void sbOscTriggerOnClick();
    void sbOscTriggerSourceCh1Click();
    void edOscTriggerDifKeyPress();
    void miOscZeroCh1_10Click(int channel, int percent);
    void sbOscAvtoRangeCh1Click();
    void sbOscRunSingleClick();
    void sbOscRunClick();
    void timerRunOscTimer();
    // The end of the acquisition worker `ticket` (its thread reports it).
    void end_thread_osc(uint64_t ticket);
    void reset_trigger(bool force = false);
    void timerResetOscTriggerTimer();
    void draw_osc();
    void setup_osc_view();
    void sbOscZoomInClick();
    void sbOscZoomOutClick();
    void sbOscZoomUndoClick();
    void cbOscZoomChange(int index);
    void scbrOscScroll(int position);
    void scbrOscVertScroll(int position);
    void sbXYClick();
    void miAnalogMathClick();
    void miEvenningClick(int channel, int level);
    void chOscMouseUp(Qt::MouseButton button, QPointF position);
    void chOscAfterDraw();

    // Shown over the chart while a triggered run has had no frame for a
    // while: the instrument is waiting for its trigger.
    const QLabel* waitingLabel() const { return lbOscWaiting_; }

signals:
    // The frame's traces after inversion and arithmetic, before smoothing
    // and filter: where "До обработки" measures.
    void beforeProcessing();
    // After every frame drawn (and redrawn): the traces as plotted.
    void frameDrawn();
    // A message for the user (the page also shows it).
    void errorRaised(const QString& message);

private:
    void buildChart();
    void buildPanel();
    void buildMenu();
    void connectControls();
    void updateDeviceKind();
    void takeOptions();
    // The frame shape and period of the time base in force, after a change
    // of read mode, channels or options.
    void applyTimeBase();
    void updateRunButtons();
    void updateTriggerControls();
    // The trigger box: the differential level, or the source channel's
    // level as its marker sets it.
    void showTriggerLevel();
    int triggerSourceChannel() const;
    void updateWaiting();
    void updateChannelButton(int channel);
    void updateZoomButtons();
    void updateAutoButtons();
    void channelClick(int channel);
    void gainChange(int channel);
    // The calculated trace's axis: its span for the arithmetic chosen, shown
    // while C is.
    void updateCalcAxis();
    void setChannelAxis(int channel, Span range);
    Span channelAxis(int channel) const;
    void onLineMoved(int id, double value);
    void onLineReleased(int id, double value);

    void runButtonClicked(RunKind kind, bool down);
    // Builds the payload and prepares the shared state for the next worker.
    bool start_osc_acquisition();
    // Asks the worker to end; the instrument stops when it has.
    void stop_osc_acquisition();
    uint64_t nowMs() const;

    // ---- RunPage ----
    bool prepareAcquisition() override { return start_osc_acquisition(); }
    bool acquisitionStreams() const override;
    bool dataReady() const override;
    bool runButtonDown(RunKind kind) const override;
    void showAcquisition() override;
    void runBegan() override;
    void runEnded() override;
    void startRestartTimer() override;
    void stopRestartTimer() override;
    void stopDevice() override;

    bool processFrame();
    void plotTraces();
    void applyAutoRangeAndZero();
    void plotXY();
    Span dataTimeSpan() const;
    void showError(const QString& message);

    page::BenchContext& context_;
    Controls ui_;
    ChartItems items_;
    QDockWidget* dock_ = nullptr;
    // Measurements and markers; made last in the constructor.
    OscMeasurements* measurements_ = nullptr;
    QMenu* miAnalog_ = nullptr;
    QMenu* zeroMenu_[2] = {nullptr, nullptr};
    QButtonGroup* sourceGroup_ = nullptr;
    QButtonGroup* edgeGroup_ = nullptr;
    QButtonGroup* kindGroup_ = nullptr;
    QActionGroup* mathGroup_ = nullptr;
    QTimer* timerRunOsc_ = nullptr;
    QTimer* timerResetOscTrigger_ = nullptr;
    QTimer* timerWaiting_ = nullptr;
    QLabel* lbOscWaiting_ = nullptr;
    // When the run began or last drew a frame (ms of clock_).
    uint64_t last_progress_ms_ = 0;
    QString differential_text_ = QStringLiteral("0.5");
    // The trigger box holds the differential level (else the marker's).
    bool box_shows_differential_ = false;
    QElapsedTimer clock_;

    std::unique_ptr<AnalogAcquisitionState> state_;
    // The thread glue goes first on destruction: it waits for a worker
    // still writing into state_.
    RunController run_;
    RunThreads threads_;
    uint64_t reset_seq_ = 0;
    bool reset_force_ = false;

    OscOptions options_;
    bool is_orvx2_ = false;
    bool stream_ = false;
    double time_per_div_ = 1e-3;
    // The time base of the acquisition in flight, and of the frame shown
    // (0 for a frame from a file).
    double acquired_time_per_div_ = 1e-3;
    double frame_time_per_div_ = 0;
    int capacity_ = kOscBufferCapacity;
    int pretrigger_ = 100;
    double tq_ = 0;
    std::array<int, 2> previous_range_{6, 6};
    std::array<int, 2> evenning_{0, 0};
    ChannelMath math_;
    bool param_before_ = true;
    instrument::RangeRule range_rule_ = instrument::RangeRule::TenDivisions;
    double differential_fallback_ = 0.5;

    OscFrame frame_;
    std::vector<double> trace_a_;
    std::vector<double> trace_b_;
    std::vector<double> trace_c_;
    int count_a_ = 0;
    int count_b_ = 0;
    int count_c_ = 0;
    bool has_frame_ = false;
    int frames_drawn_ = 0;
    TimeUnit unit_;
    OscTimeView view_;
    bool following_view_ = false;
    bool line_dragged_ = false;

    SmoothingHook smoothing_hook_;
    FilterHook filter_hook_;
};

}  // namespace bench::analog
