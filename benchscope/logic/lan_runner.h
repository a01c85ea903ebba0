// The run of the logic analyser: one capture per press of "Запуск", through
// the run controller every measuring page shares, with the reading threads
// of this folder. The page fills the run's inputs and shows what comes back;
// this object uploads the generator table, builds request 7, starts the
// thread, and hands over the assembled capture or the failure message.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "benchscope/analog/run_controller.h"
#include "benchscope/analog/run_threads.h"
#include "benchscope/instrument/acquisition_gate.h"
#include "benchscope/logic/generator_table.h"
#include "benchscope/logic/lan_jobs.h"

namespace bench::logic {

class LanRunner final : public QObject, private analog::RunPage {
    Q_OBJECT
public:
    // `link` and `gate` outlive the runner.
    LanRunner(instrument::InstrumentLink& link, instrument::AcquisitionGate& gate,
              QObject* parent = nullptr);
    ~LanRunner() override;

    // What the next start runs. `table` is uploaded before a generator run
    // (the whole table, or `selection` with "По выделенному диапазону").
    void setRun(const LanRunInputs& inputs, const GeneratorTable& table, RowRange selection);
    // sbLANRunClick: down starts one capture (ignored while one runs), up
    // cancels it and discards its result.
    void runClicked(bool down);
    bool running() const { return controller_->running(); }
    // A cancelled reading thread has not ended yet.
    bool busy() const { return controller_->workerAlive(); }

    // The capture of the run that has just ended (after captureReady).
    const LanCapture& capture() const { return capture_; }
    LanCapture takeCapture() { return std::move(capture_); }
    const LanRunParams& params() const { return state_.params; }

signals:
    void runStarted();
    // The run is over for the user (captured, failed or cancelled).
    void runFinished();
    void captureReady();
    // A warning to show (streamed failures, generator upload).
    void captureFailed(const QString& message);

private:
    bool prepareAcquisition() override;
    bool acquisitionStreams() const override { return state_.streamed; }
    bool dataReady() const override { return state_.data_ready; }
    bool runButtonDown(analog::RunKind) const override { return button_down_; }
    void showAcquisition() override;
    void runBegan() override;
    void runEnded() override;
    void startRestartTimer() override {}
    void stopRestartTimer() override {}
    void stopDevice() override;

    instrument::InstrumentLink& link_;
    LanAcquisitionState state_;
    LanRunInputs inputs_;
    GeneratorTable table_;
    RowRange selection_;
    bool button_down_ = false;
    LanCapture capture_;
    std::unique_ptr<analog::RunThreads> threads_;
    std::unique_ptr<analog::RunController> controller_;
};

}  // namespace bench::logic
