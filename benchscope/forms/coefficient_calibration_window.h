// TfmClbr ("Калибровка"): the coefficient calibration of the older devices.
// Each channel has one (U0, K) pair for the low ranges and one for the high
// ranges. The user measures known voltages, types what the reference meter
// showed, and fits a new pair (">>"); "<<" or "SET" put a pair into use at
// once, "Write K" stores all four pairs in the instrument.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "benchscope/instrument/calibration.h"
#include "benchscope/instrument/coefficient_fit.h"

class QCheckBox;
class QCustomPlot;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTableWidget;

namespace bench::page {
class BenchContext;
}

namespace bench::forms {

class TfmClbr : public QWidget {
    Q_OBJECT
public:
    // The four pairs, in the order of the selector and of the block.
    enum Pair { kAHigh, kALow, kBHigh, kBLow };
    enum Column { kNumber, kMeasured, kCode, kReference, kCorrected, kColumns };
    static constexpr int kRows = 20;

    explicit TfmClbr(page::BenchContext& context, QWidget* parent = nullptr);

    // Where "Uconst -> [Uиз]" takes a channel's mean value from (channel 0 =
    // A, 1 = B); false when there is none.
    void setMeanSource(std::function<bool(int channel, double* value)> source);

    const instrument::OlderCoefficients& coefficients() const { return coeffs_; }
    instrument::CoefficientPair pair(Pair which) const;
    Pair selected() const { return selected_; }
    void select(Pair which);
    int deviceType() const;
    int deviceNumber() const;
    void setDeviceIdentity(int type, int number);
    const std::optional<instrument::CoefficientFitResult>& fit() const { return fit_; }
    QTableWidget* grid() const { return sgClbr_; }
    QLineEdit* newU0() const { return edNewU0_; }
    QLineEdit* newK() const { return edNewK_; }
    QLabel* errorMeasuredLabel() const { return lbErrMeasured_; }
    QLabel* errorCorrectedLabel() const { return lbErrCorrected_; }
    QCheckBox* endPointsBox() const { return chbEndPoints_; }
    QSpinBox* deviceTypeBox() const { return edDeviceType_; }
    QPushButton* button(const QString& name) const;
    // Sets a row's "Uиз" and "Uэ" (empty text clears).
    void setRow(int row, const QString& measured, const QString& reference);

    void btnReadKClick();
    bool btnWriteKClick();
    void btnDefaultKClick();
    void btnSetClick();
    void btnCalcClick();      // ">>"
    void btnTakeClick();      // "<<"
    void btnCopyDownClick();  // "\/": channel A's pair of this range to channel B
    void btnCopyUpClick();    // "/\": channel B's pair of this range to channel A
    void btnUconstClick();    // "Uconst -> [Uиз]"
    void btnClrAllClick();
    void btnClrCurClick();
    void btnOpenClick();
    void btnSaveClick();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPushButton* addButton(const char* name, const QString& text, void (TfmClbr::*handler)());
    instrument::CoefficientPair& pairRef(Pair which);
    void takeFromContext();
    void showPair();
    void showIdentity();
    void recomputeCode(int row);
    void recomputeCodes();
    void clearFit();
    void applyToContext();
    void plotRows(const std::vector<instrument::CalibrationRow>& rows);
    QString cellText(int row, int col) const;
    void setCell(int row, int col, const QString& text);

    page::BenchContext& context_;
    instrument::OlderCoefficients coeffs_;
    instrument::CalibrationBlock block_;
    Pair selected_ = kAHigh;
    std::optional<instrument::CoefficientFitResult> fit_;
    std::function<bool(int, double*)> mean_;
    bool filling_ = false;

    QRadioButton* rbPair_[4] = {};
    QLineEdit* edOldU0_ = nullptr;
    QLineEdit* edOldK_ = nullptr;
    QLineEdit* edNewU0_ = nullptr;
    QLineEdit* edNewK_ = nullptr;
    QTableWidget* sgClbr_ = nullptr;
    QCheckBox* chbEndPoints_ = nullptr;
    QLabel* lbErrMeasured_ = nullptr;
    QLabel* lbErrCorrected_ = nullptr;
    QSpinBox* edDeviceType_ = nullptr;
    QSpinBox* edDeviceNumber_ = nullptr;
    QCustomPlot* chClbr_ = nullptr;
    QList<QPushButton*> buttons_;
};

}  // namespace bench::forms
