// What the main window shares with its pages: the instrument session, the
// calibration tables of the open instrument, and the program-wide options
// that change how pages build commands and decode frames.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "benchscope/instrument/acquisition_gate.h"
#include "benchscope/instrument/calibration.h"
#include "benchscope/instrument/device_session.h"
#include "benchscope/logic/lan_params.h"
#include "benchscope/shell/shell_settings.h"

namespace bench::page {

class BenchContext : public QObject {
    Q_OBJECT
public:
    explicit BenchContext(QObject* parent = nullptr) : QObject(parent) {}

    instrument::DeviceSession& session() { return session_; }
    instrument::InstrumentLink& link() { return session_.link(); }
    bool deviceOpen() const { return session_.link_open(); }
    const instrument::DeviceKind& deviceKind() const { return session_.kind(); }
    // Lets one page's acquisition worker at a time use the instrument.
    instrument::AcquisitionGate& acquisitionGate() { return gate_; }

    // The tables of the current instrument (reference values until a
    // calibration block has been loaded).
    instrument::CalibrationTables calibration = instrument::orvx2_reference_tables(false);

    // "system" section options that reach the pages.
    bool eightBit = false;  // "8bit": use only the high 8 bits of each sample
    bool oldBoard = false;  // "old": older analog board
    // "wait_reset_trigger": how long a trigger reset waits before it
    // restarts an acquisition (milliseconds).
    int waitResetTriggerMs = 300;

    // The last calibration block read from or written to the instrument
    // (erased until then); the calibration windows start from a copy of it.
    instrument::CalibrationBlock calibrationBlock = instrument::erased_calibration_block();

    // The options dialog's values ("opt" section). The shell reads and writes
    // them; pages read them here and hear optionsChanged after the dialog's OK.
    shell::AnalogOptions options;
    // The logic analyser's options ("opt" section): its page reads and writes
    // them, the options dialog edits them and emits optionsChanged.
    logic::LanOptions lanOptions;
    // The logic analyser's sixteen channel names (A.0..A.7, B.0..B.7), as its
    // page keeps them, for the choosers of other windows.
    QStringList lanChannelNames;

    // Last folder of each file dialog ("dir" section), by the dialog's key,
    // e.g. dialogFolder("sdSaveFileData"); starts in the working folders.
    shell::DialogFolders folders;
    QString dialogFolder(const char* key) const {
        return QString::fromStdString(folders.folder(key));
    }
    void setDialogFolder(const char* key, const QString& folder) {
        folders.set_folder(key, folder.toStdString());
    }

    // "-MOTOR" or "-ALL": the motor tester shows its pressure-sensor button.
    bool showPressureSensor = false;
    // "DeviceNumber" ("misc"): the device number the calibration window shows.
    QString deviceNumber;

signals:
    // The instrument was opened, closed or replaced; pages re-read the kind.
    void deviceChanged();
    // The calibration tables were reloaded.
    void calibrationChanged();
    // The options dialog changed `options`.
    void optionsChanged();
    // A page asks for the options dialog on its logic-analyser page.
    void lanOptionsRequested();

private:
    instrument::DeviceSession session_;
    instrument::AcquisitionGate gate_;
};

}  // namespace bench::page
