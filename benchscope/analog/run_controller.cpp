/*
 * Runs a measuring page's acquisitions as a small state machine over a few flags: the run's kind,
 * whether a worker is out (in_flight_), what its report will mean (after_end_), whether a start is
 * deferred (start_waiting_) and whether the next frame is skipped. begin leads to
 * startAcquisition, which takes the acquisition gate, has the page prepare and starts a worker
 * under a new ticket. The worker's report arrives in workerEnded, which stops the instrument,
 * decides, restarts or discards according to after_end_. The gate is left only when no worker is
 * out.
 */
#include "benchscope/analog/run_controller.h"

namespace bench::analog {

// A single run always finishes, drawing only a ready, unsuppressed frame; a cyclic run goes on
// only while data is ready and its button is down, a stream through the pause timer and a buffer
// run at once.
EndDecision decide_end_of_acquisition(RunKind kind, bool data_ready, bool button_down, bool stream,
                                      bool draw_suppressed) {
    switch (kind) {
        case RunKind::Single:
            return {data_ready && !draw_suppressed, NextStep::Finish};
        case RunKind::Cyclic:
            if (data_ready && button_down)
                return {!draw_suppressed, stream ? NextStep::StartAfterTimer : NextStep::StartNow};
            return {false, NextStep::Finish};
        case RunKind::None:
            break;
    }
    return {false, NextStep::Finish};
}

RunController::RunController(RunPage& page, RunWorkers& workers, instrument::AcquisitionGate& gate)
    : page_(page), workers_(workers), gate_(gate) {}

// Drops any pending gate callback that captures this object, then gives the gate up.
RunController::~RunController() {
    gate_.forget(this);
    gate_.leave(this);
}

// A press during any run is ignored; a release stops only a run of the same kind.
void RunController::runButtonClicked(RunKind kind, bool down) {
    if (down) {
        if (!running()) begin(kind);
    } else if (run_ == kind) {
        stop();
    }
}

bool RunController::begin(RunKind kind) {
    if (running() || kind == RunKind::None) return false;
    run_ = kind;
    suppress_draw_ = false;
    // runBegan comes before the start so that a failed start's finish pairs it with runEnded.
    page_.runBegan();
    if (!startAcquisition()) {
        finish();
        return false;
    }
    return true;
}

void RunController::stop() {
    page_.stopRestartTimer();
    if (start_waiting_) {
        start_waiting_ = false;
        gate_.forget(this);
    }
    // With a worker out, the instrument stop waits for its report (the Discard case); the check
    // keeps a discarded worker from being asked twice.
    if (in_flight_) {
        if (after_end_ != AfterEnd::Discard) {
            after_end_ = AfterEnd::Discard;
            workers_.terminateWorker();
        }
    } else {
        page_.stopDevice();
    }
    finish();
}

void RunController::restartAcquisition() {
    interruptWorker(AfterEnd::Restart);
}

void RunController::skipAcquisition() {
    interruptWorker(AfterEnd::StopDecide);
}

void RunController::interruptWorker(AfterEnd after) {
    // A worker already discarded keeps Discard, so its end is not read as a restart or a decision.
    if (!acquiring()) return;
    after_end_ = after;
    workers_.terminateWorker();
}

void RunController::restartTimerFired() {
    // The timer can fire after a stop or while a worker is still out; a button released during the
    // pause ends the run.
    if (!running() || in_flight_) return;
    if (!page_.runButtonDown(run_) || !startAcquisition()) finish();
}

bool RunController::startAcquisition() {
    if (in_flight_) {
        // A stopped run's worker is still ending: this start follows it.
        if (after_end_ == AfterEnd::Discard) start_waiting_ = true;
        return true;
    }
    // Refused by the gate, the run waits: gateOpened starts it later, so this still counts as
    // success.
    if (!gate_.enter(this, [this] { gateOpened(); })) {
        start_waiting_ = true;
        return true;
    }
    start_waiting_ = false;
    if (!page_.prepareAcquisition()) {
        // No worker will report, so nothing else would leave the gate.
        gate_.leave(this);
        return false;
    }
    in_flight_ = true;
    after_end_ = AfterEnd::Decide;
    // The fresh ticket lets workerEnded ignore reports of older workers.
    workers_.startWorker(++ticket_);
    return true;
}

void RunController::gateOpened() {
    // A stop may have cancelled the wait before the gate opened.
    if (!start_waiting_) return;
    start_waiting_ = false;
    if (running() && !startAcquisition()) finish();
}

void RunController::finish() {
    page_.stopRestartTimer();
    if (!running()) return;
    run_ = RunKind::None;
    page_.runEnded();
}

void RunController::workerEnded(uint64_t ticket) {
    // A report of a worker whose end was already handled changes nothing.
    if (!in_flight_ || ticket != ticket_) return;
    in_flight_ = false;
    const AfterEnd after = after_end_;
    after_end_ = AfterEnd::Decide;
    switch (after) {
        case AfterEnd::Discard:
            page_.stopDevice();
            // A run begun while the discarded worker was ending starts now.
            if (start_waiting_) {
                start_waiting_ = false;
                if (running() && !startAcquisition()) finish();
            }
            break;
        case AfterEnd::Restart:
            page_.stopDevice();
            // The setting change that caused the restart already applies to the fresh stream, so
            // its frame is drawn.
            suppress_draw_ = false;
            if (running()) page_.startRestartTimer();
            break;
        case AfterEnd::StopDecide:
            page_.stopDevice();
            decideEnd();
            break;
        case AfterEnd::Decide:
            decideEnd();
            break;
    }
    // A worker started during the decision keeps the gate for itself.
    if (!in_flight_) gate_.leave(this);
}

void RunController::decideEnd() {
    const RunKind kind = run_;
    const bool down = kind != RunKind::None && page_.runButtonDown(kind);
    const EndDecision d = decide_end_of_acquisition(kind, page_.dataReady(), down,
                                                    page_.acquisitionStreams(), suppress_draw_);
    // A single run is over for the page before its frame is drawn.
    if (kind == RunKind::Single) finish();
    if (d.decode_and_draw) page_.showAcquisition();
    // Drawing may have ended the run (a message, a stop from outside).
    const NextStep next = running() ? d.next : NextStep::Finish;
    switch (next) {
        case NextStep::StartNow:
            if (!startAcquisition()) finish();
            break;
        case NextStep::StartAfterTimer:
            page_.startRestartTimer();
            break;
        case NextStep::Finish:
            finish();
            break;
    }
    // The suppression covered only the frame just decided.
    suppress_draw_ = false;
}

}  // namespace bench::analog
