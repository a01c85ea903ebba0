// The logic analyser's reading threads on the acquisition thread base the
// analog modes use; the run controller starts them through RunThreads.
#pragma once

#include "benchscope/analog/acquisition_thread.h"
#include "benchscope/logic/lan_jobs.h"

namespace bench::logic {

class TWaitLanBufThread final : public analog::AcquisitionThread {
    Q_OBJECT
public:
    TWaitLanBufThread(instrument::InstrumentLink& link, LanAcquisitionState& state,
                      QObject* parent = nullptr);
};

class TWaitLanPipeThread final : public analog::AcquisitionThread {
    Q_OBJECT
public:
    TWaitLanPipeThread(instrument::InstrumentLink& link, LanAcquisitionState& state,
                       QObject* parent = nullptr);
};

// The thread for the state's run (streamed or buffered), not started.
analog::AcquisitionThread* make_lan_thread(instrument::InstrumentLink& link,
                                           LanAcquisitionState& state, QObject* parent = nullptr);

}  // namespace bench::logic
