#include "benchscope/analog/run_threads.h"

#include "benchscope/analog/acquisition_thread.h"

namespace bench::analog {

RunThreads::RunThreads(QObject* receiver, Factory factory, Ended ended)
    : receiver_(receiver), factory_(std::move(factory)), ended_(std::move(ended)) {}

RunThreads::~RunThreads() {
    for (const QPointer<AcquisitionThread>& p : threads_) {
        if (AcquisitionThread* t = p) {
            t->terminateJob();
            t->wait();
            // Qt's wait is invisible to thread checkers: the acquire shows
            // that the worker's last write to the page's state comes before
            // the page frees it.
            (void)t->jobEnded();
        }
    }
}

void RunThreads::startWorker(uint64_t ticket) {
    AcquisitionThread* t = factory_();
    QObject::connect(
        t, &AcquisitionThread::jobFinished, receiver_, [this, ticket] { ended_(ticket); },
        Qt::QueuedConnection);
    std::erase_if(threads_, [](const QPointer<AcquisitionThread>& p) { return p.isNull(); });
    threads_.emplace_back(t);
    launch(t);
}

void RunThreads::terminateWorker() {
    if (threads_.empty()) return;
    if (AcquisitionThread* t = threads_.back()) t->terminateJob();
}

}  // namespace bench::analog
