/*
 * Both thread classes differ only in the job they wrap and the flag they pass to
 * AcquisitionThread: false with the buffer job, true with the stream job. make_lan_thread chooses
 * between them from state.streamed.
 */
#include "benchscope/logic/lan_threads.h"

namespace bench::logic {

TWaitLanBufThread::TWaitLanBufThread(instrument::InstrumentLink& link, LanAcquisitionState& state,
                                     QObject* parent)
    : AcquisitionThread(std::make_unique<LanBufferJob>(link, state), false, parent) {}

TWaitLanPipeThread::TWaitLanPipeThread(instrument::InstrumentLink& link, LanAcquisitionState& state,
                                       QObject* parent)
    : AcquisitionThread(std::make_unique<LanStreamJob>(link, state), true, parent) {}

analog::AcquisitionThread* make_lan_thread(instrument::InstrumentLink& link,
                                           LanAcquisitionState& state, QObject* parent) {
    // The thread is created with new. A parent QObject takes ownership of it; without a parent,
    // the caller owns it.
    if (state.streamed) return new TWaitLanPipeThread(link, state, parent);
    return new TWaitLanBufThread(link, state, parent);
}

}  // namespace bench::logic
