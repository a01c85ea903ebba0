// The oscilloscope page: runs, the end of an acquisition, drawing and the
// time view.
#include <QComboBox>
#include <QMessageBox>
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
#include "benchscope/controls/osc_knob.h"
#include "benchscope/controls/scope_chart.h"
#include "benchscope/instrument/ranges.h"
#include "benchscope/shell/bench_context.h"

namespace bench::analog {

namespace ins = bench::instrument;
using controls::ScopeChart;
using Axis = ScopeChart::Axis;

namespace {

const QColor kGreen(0, 140, 0);
const QColor kRed(210, 0, 0);
const char* const kHintSingle = "Запустить однократное измерение";
const char* const kHintCyclic = "Запустить циклическое измерение";
const char* const kHintWaiting =
    "Ждем окончания измерения (для прекращения ожидания нажмите кнопку сброс)";

// Click zoom of the chart: a left click magnifies to 124 %, a right click
// shows twice as much.
constexpr double kClickZoomIn = 1.24;
constexpr double kClickZoomOut = 0.5;

void style_run_button(QToolButton* b, const QString& text, const QColor& color,
                      const QString& hint) {
    b->setText(text);
    b->setToolTip(hint);
    b->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; font-weight: bold; }").arg(color.name()));
}

void zoom_axis(QCPAxis* axis, double factor) {
    const QCPRange r = axis->range();
    const double centre = r.center();
    const double half = r.size() / 2 / factor;
    if (std::isfinite(half) && half > 0) axis->setRange(centre - half, centre + half);
}

}  // namespace

bool OscPage::acquiring() const {
    return !thread_.isNull();
}

uint64_t OscPage::nowMs() const {
    return static_cast<uint64_t>(clock_.elapsed());
}

// ---- runs ----

void OscPage::updateRunButtons() {
    const bool single = run_ == RunKind::Single;
    const bool cyclic = run_ == RunKind::Cyclic;
    if (single)
        style_run_button(ui_.sbOscRunSingle, QStringLiteral("Сброс"), kRed,
                         QString::fromUtf8(kHintWaiting));
    else
        style_run_button(ui_.sbOscRunSingle, QStringLiteral("Однокр."), kGreen,
                         QString::fromUtf8(kHintSingle));
    if (cyclic)
        style_run_button(ui_.sbOscRun, QStringLiteral("Сброс"), kRed,
                         QString::fromUtf8(kHintWaiting));
    else
        style_run_button(ui_.sbOscRun, QStringLiteral("Цикл."), kGreen,
                         QString::fromUtf8(kHintCyclic));
    ui_.sbOscRunSingle->setChecked(single);
    ui_.sbOscRun->setChecked(cyclic);
    ui_.sbOscRunSingle->setEnabled(!cyclic);
    ui_.sbOscRun->setEnabled(!single);
    // The read mode cannot change under a running acquisition.
    ui_.sbOscBufPipe->setEnabled(run_ == RunKind::None);
    if (!ui_.sbOscBufPipe->isChecked()) {
        ui_.sbOscBufPipe->setStyleSheet(
            QStringLiteral("QToolButton { color: %1; font-weight: bold; }").arg(kRed.name()));
    } else {
        ui_.sbOscBufPipe->setStyleSheet(
            QStringLiteral("QToolButton { color: %1; font-weight: bold; }").arg(kGreen.name()));
    }
}

void OscPage::sbOscRunSingleClick() {
    if (ui_.sbOscRunSingle->isChecked()) {
        if (run_ == RunKind::None)
            beginRun(RunKind::Single);
        else
            updateRunButtons();
    } else if (run_ == RunKind::Single) {
        stop_osc_acquisition();
        if (run_ != RunKind::None) finishRun();
    }
}

void OscPage::sbOscRunClick() {
    if (ui_.sbOscRun->isChecked()) {
        if (run_ == RunKind::None)
            beginRun(RunKind::Cyclic);
        else
            updateRunButtons();
    } else if (run_ == RunKind::Cyclic) {
        timerRunOsc_->stop();
        stop_osc_acquisition();
        if (run_ != RunKind::None) finishRun();
    }
}

bool OscPage::beginRun(RunKind kind) {
    // Without an instrument measuring commands do nothing.
    if (!context_.deviceOpen()) {
        updateRunButtons();
        return false;
    }
    run_ = kind;
    suppress_draw_ = false;
    restart_pending_ = false;
    updateRunButtons();
    emit runStarted();
    if (!start_osc_acquisition()) {
        finishRun();
        return false;
    }
    return true;
}

void OscPage::finishRun() {
    timerRunOsc_->stop();
    timerResetOscTrigger_->stop();
    const bool was_running = run_ != RunKind::None;
    run_ = RunKind::None;
    restart_pending_ = false;
    updateRunButtons();
    if (was_running) emit runStopped();
}

void OscPage::stopRun() {
    if (run_ == RunKind::None && !thread_) return;
    timerRunOsc_->stop();
    timerResetOscTrigger_->stop();
    // Released buttons: the end handler finishes the run.
    ui_.sbOscRunSingle->setChecked(false);
    ui_.sbOscRun->setChecked(false);
    stop_osc_acquisition();
    if (run_ != RunKind::None) finishRun();
}

bool OscPage::start_osc_acquisition() {
    if (thread_) return true;  // one analog worker at a time
    ins::AcquisitionCommand cmd;
    try {
        cmd = ins::osc_build_command(acquisitionSettings(), context_.calibration);
    } catch (const std::exception& e) {
        showError(QString::fromUtf8(e.what()));
        return false;
    }
    // The box shows the differential level as the instrument gets it.
    differential_fallback_ = cmd.differential_level;
    ui_.edOscTriggerDif->setText(QString::number(cmd.differential_level, 'g', 6));
    previous_range_ = {cmd.range_a, cmd.range_b};
    ins::InstrumentLink& link = context_.link();
    prepare_acquisition(link, *state_, cmd, nowMs());
    AcquisitionThread* thread = make_analog_thread(link, *state_, context_.eightBit, this);
    connect(thread, &AcquisitionThread::jobFinished, this, &OscPage::end_thread_osc,
            Qt::QueuedConnection);
    thread_ = thread;
    ++acq_seq_;
    launch(thread);
    return true;
}

void OscPage::stop_osc_acquisition() {
    // stop_analog_acquisition lets the queued end handler run while it
    // waits; the handler must not start the next acquisition before the
    // device has been stopped, so it runs again once the stop is complete.
    end_pending_ = false;
    {
        const QScopedValueRollback<bool> guard(stopping_, true);
        stop_analog_acquisition(thread_.data(), context_.link());
    }
    if (end_pending_) {
        end_pending_ = false;
        end_thread_osc();
    }
}

void OscPage::timerRunOscTimer() {
    if (run_ == RunKind::None || thread_) return;
    if (!start_osc_acquisition()) finishRun();
}

void OscPage::end_thread_osc() {
    if (stopping_) {
        end_pending_ = true;
        return;
    }
    // A handler queued by a worker that is no longer ours (its end was
    // already handled) changes nothing.
    if (auto* from = qobject_cast<AcquisitionThread*>(sender()); from && from != thread_.data())
        return;
    thread_ = nullptr;

    if (restart_pending_) {
        // A setting changed under a stream: a fresh one with the new settings.
        restart_pending_ = false;
        suppress_draw_ = false;
        if (run_ != RunKind::None) timerRunOsc_->start();
        return;
    }

    const bool button_down =
        run_ == RunKind::Single ? ui_.sbOscRunSingle->isChecked() : ui_.sbOscRun->isChecked();
    const bool streamed = state_->command.stream;
    const EndDecision d = decide_end_of_acquisition(run_, state_->data_ready.load(), button_down,
                                                    streamed, suppress_draw_);
    if (run_ == RunKind::Single) finishRun();

    if (d.decode_and_draw) {
        bool usable = true;
        if (!streamed) {
            DecodeOptions opt;
            opt.eight_bit = context_.eightBit;
            opt.old_board = context_.oldBoard;
            opt.filter_a = ui_.chboxOscFiltrationOnCh[0]->isChecked();
            opt.filter_b = ui_.chboxOscFiltrationOnCh[1]->isChecked();
            opt.force_small = options_.osc_force_small_buf;
            usable = decode_buffer_frame(*state_, opt) == DecodeStatus::Ok;
        }
        if (usable) {
            copy_frame(*state_, frame_);
            has_frame_ = !frame_.empty();
            draw_osc();
        }
    }

    switch (d.next) {
        case NextStep::StartNow:
            if (!start_osc_acquisition()) finishRun();
            break;
        case NextStep::StartAfterTimer:
            timerRunOsc_->start();
            break;
        case NextStep::Finish:
            finishRun();
            break;
    }
    suppress_draw_ = false;
}

void OscPage::reset_trigger(bool force) {
    // Only a frame in flight can be out of date; the next one is built from
    // the settings as they are then.
    if (!thread_ || run_ == RunKind::None) return;
    suppress_draw_ = true;
    const uint64_t elapsed = nowMs() - state_->acq_start_ticks;
    const ResetAction action = decide_trigger_reset(
        true, ui_.sbOscTriggerOn->isChecked(), force, elapsed,
        static_cast<uint32_t>(options_.wait_reset_trigger), state_->command.stream);
    switch (action) {
        case ResetAction::None:
            break;
        case ResetAction::RetryLater:
            reset_force_ = force;
            reset_seq_ = acq_seq_;
            timerResetOscTrigger_->start();
            break;
        case ResetAction::RestartStream:
            restart_pending_ = true;
            stop_osc_acquisition();
            break;
        case ResetAction::SkipBufferFrame:
            state_->data_ready = true;
            stop_osc_acquisition();
            break;
    }
}

void OscPage::timerResetOscTriggerTimer() {
    // An acquisition started since the change already has the new settings.
    if (acq_seq_ != reset_seq_ || !thread_) return;
    reset_trigger(reset_force_);
}

// ---- drawing ----

void OscPage::showFrame(OscFrame frame) {
    frame_ = std::move(frame);
    frame_.count_a = std::clamp(frame_.count_a, 0, static_cast<int>(frame_.a.size()));
    frame_.count_b = std::clamp(frame_.count_b, 0, static_cast<int>(frame_.b.size()));
    has_frame_ = !frame_.empty();
    draw_osc();
}

void OscPage::clearView() {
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
        const QSignalBlocker block(ui_.cbOscZoom);
        ui_.cbOscZoom->setCurrentIndex(0);
    }
    updateZoomButtons();
    setup_osc_view();
    ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
}

bool OscPage::processFrame() {
    const bool a_on = frame_.a_on && frame_.count_a > 0;
    const bool b_on = frame_.b_on && frame_.count_b > 0;
    trace_a_.assign(frame_.a.begin(), frame_.a.begin() + (a_on ? frame_.count_a : 0));
    trace_b_.assign(frame_.b.begin(), frame_.b.begin() + (b_on ? frame_.count_b : 0));
    count_a_ = static_cast<int>(trace_a_.size());
    count_b_ = static_cast<int>(trace_b_.size());
    count_c_ =
        apply_channel_math(math_, trace_a_, count_a_, a_on, trace_b_, count_b_, b_on, trace_c_);
    emit beforeProcessing();

    try {
        for (int ch = 0; ch < 2; ++ch) {
            std::vector<double>& trace = ch == 0 ? trace_a_ : trace_b_;
            int& count = ch == 0 ? count_a_ : count_b_;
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
    const bool both = count_a_ > 0 && count_b_ > 0;
    if (has_frame_) {
        if (auto span = frame_time_span(count_a_, frame_.trigger_a, count_b_, frame_.trigger_b,
                                        frame_.td, both))
            return *span;
    }
    const bool both_on = ui_.sbOscOnCh[0]->isChecked() && ui_.sbOscOnCh[1]->isChecked();
    return idle_time_span(tq_, capacity_, pretrigger_, ui_.sbOscTriggerOn->isChecked(),
                          both_on && !stream_);
}

void OscPage::plotTraces() {
    ScopeChart* chart = ui_.chOsc;
    const double td = frame_.td;
    const bool both = count_a_ > 0 && count_b_ > 0;
    const double unit = unit_.multiplier;
    const bool t_mode = !xyMode();
    if (count_a_ > 0) {
        const TracePlacement p = place_trace_a(frame_.trigger_a, td, unit);
        chart->setSeriesData(items_.srA, p.x0, p.dx, traceA());
    } else {
        chart->clearSeries(items_.srA);
    }
    if (count_b_ > 0) {
        const TracePlacement p = place_trace_b(frame_.trigger_b, td, unit, both);
        chart->setSeriesData(items_.srB, p.x0, p.dx, traceB());
    } else {
        chart->clearSeries(items_.srB);
    }
    const int nc = std::min({count_c_, count_a_, count_b_});
    if (nc > 0) {
        const TracePlacement p = place_trace_c(frame_.trigger_a, frame_.trigger_b, td, unit);
        chart->setSeriesData(items_.srC, p.x0, p.dx, traceC().first(static_cast<size_t>(nc)));
    } else {
        chart->clearSeries(items_.srC);
    }
    chart->setSeriesVisible(items_.srA, t_mode && ui_.sbOscOnCh[0]->isChecked());
    chart->setSeriesVisible(items_.srB, t_mode && ui_.sbOscOnCh[1]->isChecked());
    chart->setSeriesVisible(items_.srC, t_mode && nc > 0 && math_makes_c(math_.op));
}

void OscPage::applyAutoRangeAndZero() {
    for (int ch = 0; ch < 2; ++ch) {
        const auto i = static_cast<size_t>(ch);
        if (!ui_.sbOscAvtoRangeCh[i]->isChecked()) continue;
        const auto extremes =
            sample_extremes(ch == 0 ? traceA() : traceB(), ch == 0 ? count_a_ : count_b_);
        if (!extremes) continue;
        const bool auto_zero = ui_.sbOscAvtoZeroCh[i]->isChecked();
        controls::TDoubleKnob* knob = ui_.knOscCh[i];
        if (auto vdiv = auto_range_volts_per_div(extremes->upper, extremes->lower, auto_zero)) {
            const int last =
                knob->IndexMaxEnable() < 0 ? ins::kRangeCount - 1 : knob->IndexMaxEnable() - 1;
            const double top =
                ins::kVoltsPerDiv[static_cast<size_t>(std::clamp(last, 0, ins::kRangeCount - 1))];
            knob->SetCurValueReal(std::clamp(*vdiv, ins::kVoltsPerDiv[0], top));
        }
        if (auto_zero) {
            if (auto moved = auto_zero_range(channelAxis(ch), extremes->upper, extremes->lower,
                                             knob->GetCurValueReal()))
                setChannelAxis(ch, *moved);
        }
    }
}

void OscPage::plotXY() {
    std::vector<double> x;
    std::vector<double> y;
    build_xy(traceA(), count_a_, traceB(), count_b_, x, y);
    ui_.chOsc->setSeriesData(items_.srXY, std::move(x), std::move(y));
}

void OscPage::draw_osc() {
    ScopeChart* chart = ui_.chOsc;
    if (!has_frame_) {
        chart->clearAllSeries();
        return;
    }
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
        ui_.scbrOsc->setEnabled(false);
        return;
    }
    ui_.scbrOsc->setEnabled(true);
    const Span range = dataTimeSpan();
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
        const QScopedValueRollback<bool> guard(following_view_, true);
        chart->setAxisRange(Axis::Bottom, v.lower * unit_.multiplier, v.upper * unit_.multiplier);
    }
    chart->setAxisTitle(Axis::Bottom, QString::fromUtf8(unit_.title));
    if (has_frame_) {
        // With a frame the knob tells the time per division really shown;
        // the acquisition keeps the time base the user chose.
        const QSignalBlocker block(ui_.knOscTimeDiv);
        ui_.knOscTimeDiv->SetCurValueReal(v.size() / 10);
    }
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
    ui_.sbOscZoomIn->setEnabled(i < last);
    ui_.sbOscZoomOut->setEnabled(i > 0);
    ui_.sbOscZoomUndo->setEnabled(i > 0);
}

void OscPage::cbOscZoomChange(int index) {
    const auto& factors = osc_zoom_factors();
    if (index < 0 || index >= static_cast<int>(factors.size())) return;
    view_.set_zoom(factors[static_cast<size_t>(index)]);
    updateZoomButtons();
    setup_osc_view();
    ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
}

void OscPage::sbOscZoomInClick() {
    const int i = ui_.cbOscZoom->currentIndex();
    if (i < ui_.cbOscZoom->count() - 1) ui_.cbOscZoom->setCurrentIndex(i + 1);
}

void OscPage::sbOscZoomOutClick() {
    const int i = ui_.cbOscZoom->currentIndex();
    if (i > 0) ui_.cbOscZoom->setCurrentIndex(i - 1);
}

void OscPage::sbOscZoomUndoClick() {
    view_.reset();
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
        const double upper = a - static_cast<double>(position) / 10000 * 2 * a;
        setChannelAxis(ch, {upper - axis.size(), upper});
    }
    if (xyMode()) setup_osc_view();
    ui_.chOsc->replot(QCustomPlot::rpQueuedReplot);
    reset_trigger();
}

void OscPage::sbXYClick() {
    const bool xy = xyMode();
    ui_.sbXY->setText(xy ? QStringLiteral("XY") : QStringLiteral("T"));
    ScopeChart* chart = ui_.chOsc;
    for (int ch = 0; ch < 2; ++ch) updateChannelButton(ch);
    chart->setSeriesVisible(items_.srC, !xy && math_makes_c(math_.op) && count_c_ > 0);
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
    if (factor == 0.0) return;
    for (Axis a : {Axis::Bottom, Axis::Left, Axis::Right, Axis::Extra1, Axis::Extra2})
        zoom_axis(chart->axis(a), factor);
    chart->replot(QCustomPlot::rpQueuedReplot);
}

void OscPage::showError(const QString& message) {
    emit errorRaised(message);
    auto* box = new QMessageBox(QMessageBox::Warning, pageTitle(), message, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace bench::analog
