#include "benchscope/analog/acquisition_thread.h"

#include "benchscope/analog/acquisition_jobs.h"

namespace bench::analog {

AcquisitionThread::AcquisitionThread(std::unique_ptr<AcquisitionJob> job, bool streams,
                                     QObject* parent)
    : QThread(parent), job_(std::move(job)), streams_(streams) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    // Queued to this object's (the GUI) thread ahead of the page's end
    // handler, which is connected later: the handler reads the job's state.
    connect(this, &AcquisitionThread::jobFinished, this, [this] { (void)jobEnded(); });
    // Connected last, so it runs on the ending thread after Qt has last
    // touched this object there (queuing the deletion reads its meta-object).
    connect(
        this, &QThread::finished, this, [this] { ended_.store(true, std::memory_order_release); },
        Qt::DirectConnection);
}

AcquisitionThread::~AcquisitionThread() {
    // Pairs with the thread's last store, so that the deletion is seen to
    // follow everything the thread did.
    (void)jobEnded();
}

void AcquisitionThread::run() {
    // A transfer call that fails (the instrument pulled mid-run) ends the
    // run: the frame stays not ready and the end handler shows nothing new.
    try {
        job_->execute([this] { return terminated_.load(); });
    } catch (const std::exception& e) {
        failure_ = e.what();
    }
    ended_.store(true, std::memory_order_release);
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
