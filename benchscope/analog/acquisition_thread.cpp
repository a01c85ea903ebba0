#include "benchscope/analog/acquisition_thread.h"

#include "benchscope/analog/acquisition_jobs.h"

namespace bench::analog {

AcquisitionThread::AcquisitionThread(std::unique_ptr<AcquisitionJob> job, bool streams,
                                     QObject* parent)
    : QThread(parent), job_(std::move(job)), streams_(streams) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

AcquisitionThread::~AcquisitionThread() = default;

void AcquisitionThread::run() {
    // A transfer call that fails (the instrument pulled mid-run) ends the
    // run: the frame stays not ready and the end handler shows nothing new.
    try {
        job_->execute([this] { return terminated_.load(); });
    } catch (const std::exception& e) {
        failure_ = e.what();
    }
    emit jobFinished();
}

TWaitOscBufThread::TWaitOscBufThread(instrument::InstrumentLink& link,
                                     AnalogAcquisitionState& state, QObject* parent)
    : AcquisitionThread(std::make_unique<OscBufferJob>(link, state), false, parent) {}

TWaitOscPipeThread::TWaitOscPipeThread(instrument::InstrumentLink& link,
                                       AnalogAcquisitionState& state, bool eightBit,
                                       QObject* parent)
    : AcquisitionThread(std::make_unique<OscStreamJob>(link, state, eightBit), true, parent) {}

AcquisitionThread* make_analog_thread(instrument::InstrumentLink& link,
                                      AnalogAcquisitionState& state, bool eightBit,
                                      QObject* parent) {
    if (state.command.stream) return new TWaitOscPipeThread(link, state, eightBit, parent);
    return new TWaitOscBufThread(link, state, parent);
}

void launch(AcquisitionThread* thread) {
    thread->start(thread->streams() ? QThread::TimeCriticalPriority : QThread::HighPriority);
}

}  // namespace bench::analog
