// The motor-tester page (TframeMotorTester): streams channel A (ignition
// probe) and B (sync pickup) through a MotorStream, follows the marks every
// 50 ms, and shows the newest (or a chosen) engine cycle, the cylinder
// parade with its values and the speed. The stream is behind MotorStream so
// that the page runs on the instrument's engine or on a played one.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <array>
#include <functional>
#include <optional>

#include "benchscope/motor/motor_core.h"
#include "benchscope/motor/motor_cycle.h"
#include "benchscope/motor/motor_file.h"
#include "benchscope/motor/motor_stream.h"
#include "benchscope/page/measuring_page.h"

class QComboBox;
class QCustomPlot;
class QLabel;
class QRadioButton;
class QScrollBar;
class QSpinBox;
class QToolButton;

namespace bench::controls {
class TOscKnob;
}

namespace bench::motor {

enum class ViewMode { vmHorizontal = 0, vmVertical = 1, vmOverlap = 2 };

class TframeMotorTester : public page::MeasuringPage {
    Q_OBJECT
public:
    explicit TframeMotorTester(MotorStream* stream, QWidget* parent = nullptr);
    ~TframeMotorTester() override;

    QString pageTitle() const override { return QStringLiteral("Мотор-тестер"); }
    QAbstractButton* singleRunButton() const override;
    QAbstractButton* cyclicRunButton() const override;
    void stopRun() override;
    bool isRunning() const override { return TestActive; }
    void clearView() override { Clear(); }
    void loadSettings(ini::IniFile& ini) override { LoadOptions(ini); }
    void saveSettings(ini::IniFile& ini) const override { SaveOptions(ini); }

    // The stream to use from now on (null: none); the instrument's family
    // picks the sampling rate.
    void setStream(MotorStream* stream);
    void setFamily(const QString& family);
    // Milliseconds of a monotonic clock; tests replace it.
    std::function<qint64()> clock;
    // The remark saved with the file and restored from it.
    std::function<QString()> remarkText;
    std::function<void(const QString&)> setRemarkText;

    // Handlers, under the names the technicians' manual uses.
    void SetParameters();
    void sbRunClick();
    void tmrOscTimer();
    void scbFramesChange();
    void UpdateCharts();
    void DrawLastValues(long long start, int count);
    void cbMotorSchChange();
    void knAChange();
    void knBChange();
    void cbOscZoomChange();
    void eWindowChange();
    void RadioGroup1Click();
    void sbPlayClick();
    void tmrPlayTimer();
    void SaveOptions(ini::IniFile& ini) const;
    void LoadOptions(ini::IniFile& ini);
    bool SaveToFile(const QString& fileName);
    bool LoadFromFile(const QString& fileName);
    void Clear();
    void N2Click(int keep);
    void N3Click();
    void lsbSetupHideClick();
    void lsbSetupShowClick();

    // State (names of the original frame).
    bool TestActive = false;
    double PulseLevel = 0.0;
    double TriggerLevelA = 5.0, TriggerLevelB = 0.25;
    int BaseTrigger = 1;
    int SyncPerScreen = 1;
    int iUsefulLen = 0;
    ViewMode viewMode = ViewMode::vmHorizontal;
    std::optional<int> Revo;
    CycleView view;
    std::array<bool, kMaxCylinders> folded{};

    // Controls.
    QWidget* pnMotorParams = nullptr;
    QToolButton* sbRun = nullptr;
    QToolButton* sbSingle = nullptr;
    QToolButton* sbPlay = nullptr;
    QToolButton* sbOscTriggerSourceCh1 = nullptr;
    QToolButton* sbOscTriggerSourceCh2 = nullptr;
    QToolButton* spOscTriggerSigma = nullptr;
    QToolButton* sbOscOnCh1 = nullptr;
    QToolButton* sbOscOnCh2 = nullptr;
    QToolButton* sbInvA = nullptr;
    QToolButton* sbInvB = nullptr;
    QToolButton* lsbSetupHide = nullptr;
    QToolButton* lsbSetupShow = nullptr;
    QComboBox* cbMotorSch = nullptr;
    QComboBox* cbSync = nullptr;
    QComboBox* cbOscZoom = nullptr;
    QSpinBox* eWindow = nullptr;
    controls::TOscKnob* knA = nullptr;
    controls::TOscKnob* knB = nullptr;
    std::array<QRadioButton*, 3> RadioGroup1{};
    QScrollBar* scbFrames = nullptr;
    QScrollBar* ScrollBar1 = nullptr;
    QLabel* stTime = nullptr;
    QLabel* lRevo = nullptr;
    QLabel* lStatus = nullptr;
    std::array<QLabel*, kMaxCylinders> lValues{};
    QCustomPlot* chMotor = nullptr;
    QCustomPlot* chMotor1 = nullptr;
    QTimer tmrOsc, tmrPlay;

signals:
    // A line for the log (kept out of the main window's caption).
    void logLine(const QString& text);

private:
    SyncSource source() const;
    int cylinders() const;
    MotorSetup setup() const;
    CycleRequest request() const;
    void refillSync();
    void applyRanges();
    void drawCycle();
    void drawParade();
    void showValues();
    void fail(const QString& text);
    qint64 now() const;

    MotorStream* stream_ = nullptr;
    double fs_ = 200000.0;
    FrameScroll scroll_;
    long long lastCount_ = 0;
    qint64 startTime_ = 0, lastUpdateTime_ = 0, startPlay_ = 0;
    long long startPosition_ = 0;
    bool updatingScroll_ = false;
    QElapsedTimer elapsed_;
};

}  // namespace bench::motor
