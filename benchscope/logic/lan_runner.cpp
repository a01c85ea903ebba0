/*
 * Connects the logic-analyser page to the run controller that the measuring pages share. The
 * constructor wires a RunThreads that makes a LAN reading thread over link_ and state_, and a
 * RunController that calls back into this object through the RunPage interface. setRun stores the
 * inputs. When a run starts, prepareAcquisition copies those inputs, uploads the generator table
 * if bus B is a generator, and hands request 7 to state_.begin. The controller then calls
 * showAcquisition to move the capture out of state_, and calls runEnded to report stream errors
 * and finish the run.
 */
#include "benchscope/logic/lan_runner.h"

#include "benchscope/logic/lan_threads.h"

namespace bench::logic {

LanRunner::LanRunner(instrument::InstrumentLink& link, instrument::AcquisitionGate& gate,
                     QObject* parent)
    : QObject(parent), link_(link) {
    threads_ = std::make_unique<analog::RunThreads>(
        this, [this] { return make_lan_thread(link_, state_); },
        [this](uint64_t ticket) { controller_->workerEnded(ticket); });
    // controller_ is built after threads_ because it takes a reference to *threads_; the ended
    // callback above looks up controller_ only when a worker ends.
    controller_ = std::make_unique<analog::RunController>(static_cast<analog::RunPage&>(*this),
                                                          *threads_, gate);
}

LanRunner::~LanRunner() {
    // The threads first: a worker still running writes into state_.
    threads_.reset();
    controller_.reset();
}

void LanRunner::setRun(const LanRunInputs& inputs, const GeneratorTable& table,
                       RowRange selection) {
    inputs_ = inputs;
    table_ = table;
    selection_ = selection;
}

void LanRunner::runClicked(bool down) {
    button_down_ = down;
    controller_->runButtonClicked(analog::RunKind::Single, down);
}

bool LanRunner::prepareAcquisition() {
    const bool generator = inputs_.reading.controls.bus_b == BusBMode::Generator;
    // Works on a copy so that the stored inputs keep their own selected_rows; only this run's
    // block sees the uploaded range length.
    LanRunInputs in = inputs_;
    if (generator) {
        uint16_t length = 0;
        const bool ranged = in.cyclic && in.cyclic_sized;
        const auto writes =
            ranged ? generator_upload_range(table_, selection_, &length) : generator_upload(table_);
        if (ranged) in.selected_rows = length;
        const std::string error = upload_generator(link_, writes);
        // A non-empty text means the upload failed: the run is not started and the message goes to
        // the page.
        if (!error.empty()) {
            emit captureFailed(QString::fromStdString(error));
            return false;
        }
    }
    state_.begin(build_lan_run_params(in), in.reading, in.options, generator, 0);
    return true;
}

void LanRunner::showAcquisition() {
    capture_ = state_.take_capture();
    emit captureReady();
}

void LanRunner::runBegan() {
    emit runStarted();
}

void LanRunner::runEnded() {
    // Cleared on every ending so that runButtonDown reports the button as up afterwards.
    button_down_ = false;
    // After a cancel the thread may still be writing: its outcome is not
    // read, and not shown.
    if (!controller_->workerAlive() && state_.streamed &&
        state_.stream_error != LanStreamError::None)
        emit captureFailed(QString::fromStdString(lan_stream_error_text(state_.stream_error)));
    emit runFinished();
}

void LanRunner::stopDevice() {
    link_.device_stop();
}

}  // namespace bench::logic
