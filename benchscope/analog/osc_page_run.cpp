// The oscilloscope page: runs, the end of an acquisition, drawing and the
// time view.
#include <QComboBox>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <exception>

#include "benchscope/analog/acquisition_thread.h"
#include "benchscope/analog/buffer_frame.h"
#include "benchscope/analog/osc_measurements.h"
#include "benchscope/analog/osc_page.h"
#include "benchscope/analog/run_threads.h"
#include "benchscope/controls/osc_knob.h"
#include "benchscope/controls/page_widgets.h"
#include "benchscope/controls/scope_chart.h"
#include "benchscope/instrument/ranges.h"
#include "benchscope/page/bench_context.h"

namespace bench::analog {

namespace ins = bench::instrument;
using controls::ScopeChart;
using Axis = ScopeChart::Axis;

namespace {

// Click zoom of the chart: a left click magnifies to 124 %, a right click
// shows twice as much.
constexpr double kClickZoomIn = 1.24;
// Used as a factor for zoom_axis, 0.5 halves the magnification, so a right click doubles the span
// shown on every axis.
constexpr double kClickZoomOut = 0.5;

// Narrows the range about its own centre by `factor`: a range 0..10 with 1.24 becomes 5 ± 4.032,
// and with 0.5 it becomes 5 ± 10. A half-width that is not finite or not positive leaves the axis
// as it was, for example factor 0 or an empty range.
void zoom_axis(QCPAxis* axis, double factor) {
    const QCPRange r = axis->range();
    const double centre = r.center();
    const double half = r.size() / 2 / factor;
    if (std::isfinite(half) && half > 0) axis->setRange(centre - half, centre + half);
}

}  // namespace

bool OscPage::acquiring() const {
    return run_.acquiring();
}

uint64_t OscPage::nowMs() const {
    // Milliseconds since clock_ was started. It time-stamps the start of an acquisition and the
    // last sign of progress, and elapsed times are taken as differences of it.
    return static_cast<uint64_t>(clock_.elapsed());
}

// ---- runs ----

void OscPage::updateRunButtons() {
    const RunKind kind = run_.run();
    // Both buttons are redrawn from run_'s state, not from their own checked state, so a press
    // that run_ did not accept is undone here.
    controls::show_run_buttons(ui_.sbOscRunSingle, ui_.sbOscRun, kind == RunKind::Single,
                               kind == RunKind::Cyclic);
    // The read mode cannot change under a running acquisition.
    ui_.sbOscBufPipe->setEnabled(kind == RunKind::None);
    // The read-mode button's caption is green while it is checked and red while it is not.
    controls::set_caption_colour(ui_.sbOscBufPipe, ui_.sbOscBufPipe->isChecked()
                                                       ? controls::kCaptionGreen
                                                       : controls::kCaptionRed);
}

void OscPage::sbOscRunSingleClick() {
    runButtonClicked(RunKind::Single, ui_.sbOscRunSingle->isChecked());
}

void OscPage::sbOscRunClick() {
    runButtonClicked(RunKind::Cyclic, ui_.sbOscRun->isChecked());
}

void OscPage::runButtonClicked(RunKind kind, bool down) {
    // Without an instrument measuring commands do nothing.
    if (down && !run_.running() && !context_.deviceOpen()) {
        // run_ has not changed, so redrawing the buttons from it releases the button the user just
        // pressed.
        updateRunButtons();
        emit statusMessage(page::kNoInstrumentToRun);
        return;
    }
    // run_ decides whether the press starts, switches or stops a run. The buttons are redrawn
    // afterwards because its state may have changed.
    run_.runButtonClicked(kind, down);
    updateRunButtons();
}

void OscPage::stopRun() {
    // With neither a run nor an acquisition there is nothing to stop. The pending trigger-reset
    // retry is stopped first so it cannot fire on a stopped run.
    if (!run_.running() && !run_.acquiring()) return;
    timerResetOscTrigger_->stop();
    stop_osc_acquisition();
    updateRunButtons();
}

void OscPage::stop_osc_acquisition() {
    run_.stop();
}

bool OscPage::start_osc_acquisition() {
    ins::AcquisitionCommand cmd;
    try {
        // A failure to build the command or to prepare the instrument is shown to the user and
        // reported as false, and in both cases nothing is started.
        cmd = ins::osc_build_command(acquisitionSettings(), context_.calibration);
    } catch (const std::exception& e) {
        showError(QString::fromUtf8(e.what()));
        return false;
    }
    // The box shows the differential level as the instrument gets it.
    differential_fallback_ = cmd.differential_level;
    // Six significant digits, the same text the trigger box shows whenever it is switched to the
    // differential level.
    differential_text_ = QString::number(cmd.differential_level, 'g', 6);
    if (box_shows_differential_) ui_.edOscTriggerDif->setText(differential_text_);
    previous_range_ = {cmd.range_a, cmd.range_b};
    // The time base is frozen for this frame, so turning the knob during the acquisition does not
    // change how the frame is placed when showAcquisition draws it.
    acquired_time_per_div_ = time_per_div_;
    try {
        prepare_acquisition(context_.link(), *state_, cmd, nowMs());
    } catch (const std::exception& e) {
        showError(QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

void OscPage::timerRunOscTimer() {
    run_.restartTimerFired();
}

void OscPage::end_thread_osc(uint64_t ticket) {
    run_.workerEnded(ticket);
}

// ---- RunPage ----

bool OscPage::acquisitionStreams() const {
    // True when the running command reads a continuous stream instead of a single buffer frame.
    return state_->command.stream;
}

bool OscPage::dataReady() const {
    // Read with load(), because the same flag is also set when a buffer frame is skipped while a
    // worker may still be running.
    return state_->data_ready.load();
}

bool OscPage::runButtonDown(RunKind kind) const {
    return kind == RunKind::Single ? ui_.sbOscRunSingle->isChecked() : ui_.sbOscRun->isChecked();
}

void OscPage::showAcquisition() {
    // Only buffer frames arrive raw and need decoding, with the board flags from the context and
    // the per-channel filter boxes. Any status other than Ok drops the frame and nothing is drawn.
    // Stream frames go straight to drawing.
    if (!state_->command.stream) {
        DecodeOptions opt;
        opt.eight_bit = context_.eightBit;
        opt.old_board = context_.oldBoard;
        opt.filter_a = ui_.chboxOscFiltrationOnCh[0]->isChecked();
        opt.filter_b = ui_.chboxOscFiltrationOnCh[1]->isChecked();
        opt.force_small = options_.osc_force_small_buf;
        if (decode_buffer_frame(*state_, opt) != DecodeStatus::Ok) return;
    }
    showAcquiredFrame(acquired_time_per_div_);
}

void OscPage::showAcquiredFrame(double time_per_div) {
    // Copies the shared acquisition state into frame_. An empty copy leaves has_frame_ false, and
    // draw_osc then clears the chart instead of drawing.
    copy_frame(*state_, frame_);
    has_frame_ = !frame_.empty();
    frame_time_per_div_ = time_per_div;
    // A shown frame counts as progress for the waiting indicator.
    last_progress_ms_ = nowMs();
    updateWaiting();
    draw_osc();
}

void OscPage::runBegan() {
    // Stamped at the start of the run just as at each shown frame, so waiting is measured from the
    // run's start until the first frame arrives.
    last_progress_ms_ = nowMs();
    timerWaiting_->start();
    updateRunButtons();
    emit runStarted();
}

void OscPage::runEnded() {
    // A retry left over from a trigger change must not fire once the run is over.
    timerResetOscTrigger_->stop();
    timerWaiting_->stop();
    updateWaiting();
    updateRunButtons();
    emit runStopped();
}

void OscPage::startRestartTimer() {
    timerRunOsc_->start();
}

void OscPage::stopRestartTimer() {
    timerRunOsc_->stop();
}

void OscPage::stopDevice() {
    context_.link().device_stop();
}

void OscPage::reset_trigger(bool force) {
    // Only a frame in flight can be out of date; the next one is built from
    // the settings as they are then.
    if (!run_.acquiring() || !run_.running()) return;
    // Drawing is suppressed before the decision, so a frame taken with the old settings is not
    // shown while the reset is pending.
    run_.suppressDraw();
    // Time since the frame in flight started. For example, with wait_reset_trigger at 300, an
    // elapsed time of 120 ms gives RetryLater, and 450 ms restarts a stream or skips a buffer
    // frame.
    const uint64_t elapsed = nowMs() - state_->acq_start_ticks;
    const ResetAction action = decide_trigger_reset(
        true, ui_.sbOscTriggerOn->isChecked(), force, elapsed,
        static_cast<uint32_t>(options_.wait_reset_trigger), state_->command.stream);
    switch (action) {
        case ResetAction::None:
            break;
        case ResetAction::RetryLater:
            // force and the acquisition's ticket are kept so that the timer retries with the same
            // force, and only for this same acquisition.
            reset_force_ = force;
            reset_seq_ = run_.ticket();
            timerResetOscTrigger_->start();
            break;
        case ResetAction::RestartStream:
            run_.restartAcquisition();
            break;
        case ResetAction::SkipBufferFrame:
            // Marking the data as ready before skipAcquisition lets run_ treat the buffer frame as
            // finished without waiting for the instrument.
            state_->data_ready = true;
            run_.skipAcquisition();
            break;
    }
}

void OscPage::timerResetOscTriggerTimer() {
    // An acquisition started since the change already has the new settings.
    if (run_.ticket() != reset_seq_ || !run_.acquiring()) return;
    reset_trigger(reset_force_);
}

// ---- drawing ----

void OscPage::showFrame(OscFrame frame) {
    // Shows a frame supplied from outside. The counts are clamped to the sample vectors: count_a
    // 5000 with 4096 samples becomes 4096, and a negative count becomes 0.
    frame_ = std::move(frame);
    frame_.count_a = std::clamp(frame_.count_a, 0, static_cast<int>(frame_.a.size()));
    frame_.count_b = std::clamp(frame_.count_b, 0, static_cast<int>(frame_.b.size()));
    has_frame_ = !frame_.empty();
    // With 0 the base fraction in setup_osc_view becomes 0, which is outside (0, 0.97), so the
    // view falls back to 1.0 and shows the frame in full.
    frame_time_per_div_ = 0;  // not known: the whole frame
    draw_osc();
}

void OscPage::clearView() {
    // Every cached trace, count and series is dropped, so nothing from an earlier frame can be
    // redrawn.
    if (measurements_) measurements_->clear();
    frame_ = OscFrame{};
    has_frame_ = false;
    trace_a_.clear();
    trace_b_.clear();
    trace_c_.clear();
    count_a_ = count_b_ = count_c_ = 0;
    ui_.chOsc->clearAllSeries();
    view_.reset();
    {
        // With signals blocked, cbOscZoomChange does not run for this change, so the zoom buttons
        // and the view are refreshed explicitly below instead.
        const QSignalBlocker block(ui_.cbOscZoom);
        ui_.cbOscZoom->setCurrentIndex(0);
    }
    updateZoomButtons();
    setup_osc_view();
    ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
}

bool OscPage::processFrame() {
    // A channel that is switched off, or that has no samples, gets an empty trace, and its count
    // becomes 0.
    const bool a_on = frame_.a_on && frame_.count_a > 0;
    const bool b_on = frame_.b_on && frame_.count_b > 0;
    trace_a_.assign(frame_.a.begin(), frame_.a.begin() + (a_on ? frame_.count_a : 0));
    trace_b_.assign(frame_.b.begin(), frame_.b.begin() + (b_on ? frame_.count_b : 0));
    count_a_ = static_cast<int>(trace_a_.size());
    count_b_ = static_cast<int>(trace_b_.size());
    // Channel math may invert or combine trace_a_ and trace_b_ in place, and it returns the number
    // of samples it wrote into trace_c_.
    count_c_ =
        apply_channel_math(math_, trace_a_, count_a_, a_on, trace_b_, count_b_, b_on, trace_c_);
    // Emitted after the channel math and before smoothing and filtering.
    emit beforeProcessing();

    try {
        for (int ch = 0; ch < 2; ++ch) {
            std::vector<double>& trace = ch == 0 ? trace_a_ : trace_b_;
            int& count = ch == 0 ? count_a_ : count_b_;
            // The hooks take the count by reference and may change it. The count is clamped back
            // to the trace's size afterwards, so later drawing never reads past the vector.
            if (count <= 0) continue;
            const Smoothing s = smoothing(ch);
            if (s.levels != 0 && smoothing_hook_) smoothing_hook_(ch, trace, count, s);
            if (ui_.chboxOscFiltrationOnCh[static_cast<size_t>(ch)]->isChecked() && filter_hook_ &&
                frame_.td > 0)
                filter_hook_(ch, trace, count, 1.0 / frame_.td);
            count = std::clamp(count, 0, static_cast<int>(trace.size()));
        }
    } catch (const std::exception& e) {
        showError(QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

Span OscPage::dataTimeSpan() const {
    // A drawn frame gives the span its samples cover. Without a frame, or when its period is
    // unusable, the span comes from the settings.
    if (has_frame_) {
        if (auto span = frame_time_span(count_a_, frame_.trigger_a, frame_.time_shift_a, count_b_,
                                        frame_.trigger_b, frame_.time_shift_b, frame_.td))
            return *span;
    }
    // Only with both channels on in buffer mode do the channels share the buffer, which halves the
    // span.
    const bool both_on = ui_.sbOscOnCh[0]->isChecked() && ui_.sbOscOnCh[1]->isChecked();
    return idle_time_span(tq_, capacity_, pretrigger_, ui_.sbOscTriggerOn->isChecked(),
                          both_on && !stream_);
}

void OscPage::plotTraces() {
    ScopeChart* chart = ui_.chOsc;
    const double td = frame_.td;
    const double unit = unit_.multiplier;
    const bool t_mode = !xyMode();
    if (count_a_ > 0) {
        // The placement puts the trigger sample at time zero, scaled into the current time unit.
        const TracePlacement p = place_trace(frame_.trigger_a, frame_.time_shift_a, td, unit);
        chart->setSeriesData(items_.srA, p.x0, p.dx, traceA());
    } else {
        chart->clearSeries(items_.srA);
    }
    if (count_b_ > 0) {
        const TracePlacement p = place_trace(frame_.trigger_b, frame_.time_shift_b, td, unit);
        chart->setSeriesData(items_.srB, p.x0, p.dx, traceB());
    } else {
        chart->clearSeries(items_.srB);
    }
    // C is drawn only over the samples that A, B and C all have.
    const int nc = std::min({count_c_, count_a_, count_b_});
    if (nc > 0) {
        const TracePlacement p = place_trace_c(frame_.trigger_a, frame_.trigger_b, td, unit);
        chart->setSeriesData(items_.srC, p.x0, p.dx, traceC().first(static_cast<size_t>(nc)));
    } else {
        chart->clearSeries(items_.srC);
    }
    // In XY mode all three time series are hidden, whatever their data.
    chart->setSeriesVisible(items_.srA, t_mode && ui_.sbOscOnCh[0]->isChecked());
    chart->setSeriesVisible(items_.srB, t_mode && ui_.sbOscOnCh[1]->isChecked());
    chart->setSeriesVisible(items_.srC, t_mode && nc > 0 && math_makes_c(math_.op));
}

void OscPage::applyAutoRangeAndZero() {
    for (int ch = 0; ch < 2; ++ch) {
        const auto i = static_cast<size_t>(ch);
        if (!ui_.sbOscAvtoRangeCh[i]->isChecked()) continue;
        // The extremes cover only the first `count` samples of the processed trace. A channel with
        // no samples is skipped.
        const auto extremes =
            sample_extremes(ch == 0 ? traceA() : traceB(), ch == 0 ? count_a_ : count_b_);
        if (!extremes) continue;
        const bool auto_zero = ui_.sbOscAvtoZeroCh[i]->isChecked();
        controls::TDoubleKnob* knob = ui_.knOscCh[i];
        if (auto vdiv = auto_range_volts_per_div(extremes->upper, extremes->lower, auto_zero)) {
            // A negative IndexMaxEnable() means the whole scale can be used. Otherwise the highest
            // usable entry is one below it: 8 gives index 7, so the new gain is at most
            // kVoltsPerDiv[7].
            const int last =
                knob->IndexMaxEnable() < 0 ? ins::kRangeCount - 1 : knob->IndexMaxEnable() - 1;
            const double top =
                ins::kVoltsPerDiv[static_cast<size_t>(std::clamp(last, 0, ins::kRangeCount - 1))];
            knob->SetCurValueReal(std::clamp(*vdiv, ins::kVoltsPerDiv[0], top));
        }
        if (auto_zero) {
            // The zero is moved using the gain as the knob now holds it, that is after the
            // automatic range above.
            if (auto moved = auto_zero_range(channelAxis(ch), extremes->upper, extremes->lower,
                                             knob->GetCurValueReal()))
                setChannelAxis(ch, *moved);
        }
    }
}

void OscPage::plotXY() {
    std::vector<double> x;
    std::vector<double> y;
    // Channel A's samples become X and channel B's become Y, paired only up to the shorter of the
    // two counts.
    build_xy(traceA(), count_a_, traceB(), count_b_, x, y);
    ui_.chOsc->setSeriesData(items_.srXY, std::move(x), std::move(y));
}

void OscPage::draw_osc() {
    ScopeChart* chart = ui_.chOsc;
    if (!has_frame_) {
        chart->clearAllSeries();
        return;
    }
    // A failed hook leaves the chart as it was.
    if (!processFrame()) return;
    // The unit follows the window about to be shown, so series and axis agree.
    unit_ = choose_time_unit([&] {
        const Span v = view_.visible(dataTimeSpan());
        return std::max(std::fabs(v.lower), std::fabs(v.upper));
    }());
    plotTraces();
    applyAutoRangeAndZero();
    plotXY();
    setup_osc_view();
    chart->replot(QCustomPlot::rpQueuedReplot);
    ++frames_drawn_;
    emit frameDrawn();
}

void OscPage::setup_osc_view() {
    // The marker read-outs follow the time unit and the T/XY view, whichever
    // way this returns.
    const struct RefreshMarkers {
        OscMeasurements* m;
        ~RefreshMarkers() {
            if (m) m->viewChanged();
        }
    } refreshMarkers{measurements_};
    ScopeChart* chart = ui_.chOsc;
    const bool xy = xyMode();
    chart->setSeriesVisible(items_.srXY, xy);
    chart->setLineVisible(items_.marker3, xy);
    chart->setLineVisible(items_.marker4, xy);
    if (xy) {
        // Channel A's volts along the bottom.
        const Span a = channelAxis(kChannelA);
        chart->setAxisRange(Axis::Bottom, a.lower, a.upper);
        chart->setAxisTitle(Axis::Bottom, QStringLiteral("Канал A, В"));
        // The time scrollbar has nothing to scroll while the bottom axis shows volts.
        ui_.scbrOsc->setEnabled(false);
        return;
    }
    ui_.scbrOsc->setEnabled(true);
    const Span range = dataTimeSpan();
    // Short time bases ask for more than the instrument's fastest rate: the
    // frame is then longer than ten divisions, and 1:1 shows ten of them.
    // (A few per cent come from the quantised sample period: not that.)
    const double per_div = has_frame_ ? frame_time_per_div_ : time_per_div_;
    // The share of the frame that ten divisions cover. For example, 1 µs/div on a 20 µs frame
    // gives 0.5, so 1:1 shows half the frame. A result of 0.97 or more, or one that is not
    // positive, counts as the whole frame.
    const double base = 10 * per_div / range.size();
    view_.set_base(base > 0 && base < 0.97 ? base : 1.0);
    const Span v = view_.visible(range);
    const TimeUnit unit = choose_time_unit(std::max(std::fabs(v.lower), std::fabs(v.upper)));
    if (unit.multiplier != unit_.multiplier) {
        // Markers keep their time; series are placed again in the new unit.
        const double r = unit.multiplier / unit_.multiplier;
        for (int id : {items_.marker1, items_.marker2})
            chart->setLineValue(id, chart->lineValue(id) * r);
        unit_ = unit;
        if (has_frame_) plotTraces();
    }
    unit_ = unit;
    {
        // following_view_ is true only while this range is set, and the rollback restores it
        // afterwards. chOscAfterDraw does not follow the axis while it is set.
        const QScopedValueRollback<bool> guard(following_view_, true);
        chart->setAxisRange(Axis::Bottom, v.lower * unit_.multiplier, v.upper * unit_.multiplier);
    }
    chart->setAxisTitle(Axis::Bottom, QString::fromUtf8(unit_.title));
    // The time-base knob keeps telling the time base the acquisition uses.
    // Setting it to the span shown would not: a quantised sample period
    // makes a frame a little shorter than ten divisions, which lands the
    // fine cursor between the step below and the one chosen, and the next
    // turn would then start from there (and a zoom has its own combo).
    const QSignalBlocker block(ui_.scbrOsc);
    ui_.scbrOsc->setRange(0, OscTimeView::kScrollUnits - view_.scroll_page());
    ui_.scbrOsc->setPageStep(view_.scroll_page());
    ui_.scbrOsc->setSingleStep(OscTimeView::kScrollUnits / 200);
    ui_.scbrOsc->setValue(view_.scroll_position());
}

void OscPage::chOscAfterDraw() {
    ScopeChart* chart = ui_.chOsc;
    // A gain knob shows the span its axis really has.
    for (int ch = 0; ch < 2; ++ch) {
        controls::TDoubleKnob* knob = ui_.knOscCh[static_cast<size_t>(ch)];
        // A channel axis spans 20 divisions, so an axis from −10 to 10 shows 1 V/div. The relative
        // tolerance avoids setting the knob again over rounding.
        const double shown = channelAxis(ch).size() / 20;
        if (std::fabs(knob->GetCurValueReal() - shown) > 1e-9 * shown) {
            const QSignalBlocker block(knob);
            knob->SetCurValueReal(shown);
        }
    }
    // The time window follows zooms made by other means than the combo.
    if (!xyMode() && !following_view_) {
        const QCPRange r = chart->axisRange(Axis::Bottom);
        const Span shown{r.lower / unit_.multiplier, r.upper / unit_.multiplier};
        const Span range = dataTimeSpan();
        const Span expected = view_.visible(range);
        if (std::fabs(shown.lower - expected.lower) > 1e-9 * range.size() ||
            std::fabs(shown.upper - expected.upper) > 1e-9 * range.size()) {
            view_.follow(shown, range);
            const QSignalBlocker block(ui_.scbrOsc);
            ui_.scbrOsc->setRange(0, OscTimeView::kScrollUnits - view_.scroll_page());
            ui_.scbrOsc->setPageStep(view_.scroll_page());
            ui_.scbrOsc->setValue(view_.scroll_position());
        }
    }
    // The vertical bar: channel A's axis (B's when A is off) within ±20
    // divisions.
    const int ch = ui_.sbOscOnCh[0]->isChecked() ? kChannelA : kChannelB;
    const double a = 20 * ui_.knOscCh[static_cast<size_t>(ch)]->GetCurValueReal();
    const Span axis = channelAxis(ch);
    if (a > 0) {
        // a is the ±20-division limit. At 1 V/div, a = 20, and an axis from −10 to 10 gives a page
        // of 5000 and a position of 2500. The page is kept within 1..10000.
        const int page =
            std::clamp(static_cast<int>(std::lround(axis.size() / (2 * a) * 10000)), 1, 10000);
        const int pos = static_cast<int>(std::lround((a - axis.upper) / (2 * a) * 10000));
        const QSignalBlocker block(ui_.scbrOscVert);
        ui_.scbrOscVert->setRange(0, 10000 - page);
        ui_.scbrOscVert->setPageStep(page);
        ui_.scbrOscVert->setValue(std::clamp(pos, 0, 10000 - page));
    }
}

// ---- zoom and scrolling ----

void OscPage::updateZoomButtons() {
    const int i = ui_.cbOscZoom->currentIndex();
    const int last = ui_.cbOscZoom->count() - 1;
    // Index 0 is 1:1, so at 0 there is nothing to zoom out of or undo. The last index is the
    // deepest zoom.
    ui_.sbOscZoomIn->setEnabled(i < last);
    ui_.sbOscZoomOut->setEnabled(i > 0);
    ui_.sbOscZoomUndo->setEnabled(i > 0);
}

void OscPage::cbOscZoomChange(int index) {
    const auto& factors = osc_zoom_factors();
    // An index of −1, which an empty combo reports, is ignored, as is any index past the factor
    // list. Index 5 gives factor 10, so one tenth of the base window is shown.
    if (index < 0 || index >= static_cast<int>(factors.size())) return;
    view_.set_zoom(factors[static_cast<size_t>(index)]);
    updateZoomButtons();
    setup_osc_view();
    ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
}

void OscPage::sbOscZoomInClick() {
    const int i = ui_.cbOscZoom->currentIndex();
    // Only the combo's index changes here, and the view follows through cbOscZoomChange.
    if (i < ui_.cbOscZoom->count() - 1) ui_.cbOscZoom->setCurrentIndex(i + 1);
}

void OscPage::sbOscZoomOutClick() {
    const int i = ui_.cbOscZoom->currentIndex();
    if (i > 0) ui_.cbOscZoom->setCurrentIndex(i - 1);
}

void OscPage::sbOscZoomUndoClick() {
    view_.reset();
    // At index 0 the combo would not signal a change, so the refresh is done directly.
    if (ui_.cbOscZoom->currentIndex() != 0) {
        ui_.cbOscZoom->setCurrentIndex(0);
    } else {
        updateZoomButtons();
        setup_osc_view();
        ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
    }
}

void OscPage::scbrOscScroll(int position) {
    view_.scroll_to(position);
    setup_osc_view();
    ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
}

void OscPage::scbrOscVertScroll(int position) {
    // Both axes move together, each within its ±20 divisions.
    for (int ch = 0; ch < 2; ++ch) {
        const double a = 20 * ui_.knOscCh[static_cast<size_t>(ch)]->GetCurValueReal();
        const Span axis = channelAxis(ch);
        // The inverse of the mapping in chOscAfterDraw. Position 0 puts the axis top at +a and
        // 10000 at −a. With a = 20, position 2500 gives a top of 10. Each axis uses its own a but
        // keeps its size.
        const double upper = a - static_cast<double>(position) / 10000 * 2 * a;
        setChannelAxis(ch, {upper - axis.size(), upper});
    }
    // In XY mode the bottom axis copies channel A's axis, so it has to be set up again.
    if (xyMode()) setup_osc_view();
    ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
    // The axes have moved, so a frame still in flight goes through reset_trigger.
    reset_trigger();
}

void OscPage::sbXYClick() {
    const bool xy = xyMode();
    ui_.sbXY->setText(xy ? QStringLiteral("XY") : QStringLiteral("T"));
    ScopeChart* chart = ui_.chOsc;
    for (int ch = 0; ch < 2; ++ch) updateChannelButton(ch);
    // Same rule as in plotTraces: C is visible only in T mode, for an operation that makes C, and
    // when there are samples.
    chart->setSeriesVisible(items_.srC, !xy && math_makes_c(math_.op) && count_c_ > 0);
    updateCalcAxis();
    updateTriggerControls();
    if (xy) plotXY();
    setup_osc_view();
    chart->replot(QCustomPlot::rpQueuedReplot);
}

void OscPage::chOscMouseUp(Qt::MouseButton button, QPointF position) {
    ScopeChart* chart = ui_.chOsc;
    if (button == Qt::RightButton) {
        // On a zero marker: its presets.
        for (int ch = 0; ch < 2; ++ch) {
            const int id = items_.zero[static_cast<size_t>(ch)];
            // A right click within kGrabDistance pixels of a visible zero marker opens that
            // channel's menu instead of zooming out.
            if (chart->lineVisible(id) &&
                std::fabs(chart->linePixel(id) - position.y()) <= ScopeChart::kGrabDistance) {
                zeroMenu_[ch]->popup(chart->mapToGlobal(position.toPoint()));
                return;
            }
        }
    }
    const double factor = button == Qt::LeftButton    ? kClickZoomIn
                          : button == Qt::RightButton ? kClickZoomOut
                                                      : 0.0;
    // Middle and other buttons do nothing.
    if (factor == 0.0) return;
    // Every axis is zoomed about its own centre, so the point under the centre stays in place.
    for (Axis a : {Axis::Bottom, Axis::Left, Axis::Right, Axis::Extra1, Axis::Extra2})
        zoom_axis(chart->axis(a), factor);
    chart->replot(QCustomPlot::rpQueuedReplot);
}

void OscPage::showError(const QString& message) {
    // The signal is emitted before the page shows its own error dialog.
    emit errorRaised(message);
    controls::show_page_error(this, pageTitle(), message);
}

}  // namespace bench::analog
