// What the main window shares with its pages: the instrument session, the
// calibration tables of the open instrument, and the program-wide options
// that change how pages build commands and decode frames.
#pragma once

#include <QObject>

#include "benchscope/instrument/calibration.h"
#include "benchscope/instrument/device_session.h"

namespace bench::shell {

class BenchContext : public QObject {
    Q_OBJECT
public:
    explicit BenchContext(QObject* parent = nullptr) : QObject(parent) {}

    instrument::DeviceSession& session() { return session_; }
    instrument::InstrumentLink& link() { return session_.link(); }
    bool deviceOpen() const { return session_.link_open(); }
    const instrument::DeviceKind& deviceKind() const { return session_.kind(); }

    // The tables of the current instrument (reference values until a
    // calibration block has been loaded).
    instrument::CalibrationTables calibration;

    // "system" section options that reach the pages.
    bool eightBit = false;   // "8bit": use only the high 8 bits of each sample
    bool oldBoard = false;   // "old": older analog board

signals:
    // The instrument was opened, closed or replaced; pages re-read the kind.
    void deviceChanged();
    // The calibration tables were reloaded.
    void calibrationChanged();

private:
    instrument::DeviceSession session_;
};

}  // namespace bench::shell
