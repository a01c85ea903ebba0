// TfmAutoClbr ("Автокалибровка"): the calibration of orvx2 instruments. With
// both inputs grounded, "Измерить" reads the zero code of every range and
// derives the offsets; "Записать" puts the tables into the instrument's flash
// (requests 8 and 12). The window edits its own copy of the tables; the
// program takes them over only once they are in the instrument.
#pragma once

#include <QWidget>
#include <array>
#include <optional>

#include "benchscope/instrument/calibration.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace bench::page {
class BenchContext;
}

namespace bench::forms {

class TfmAutoClbr : public QWidget {
    Q_OBJECT
public:
    enum Column { kRange, kAdcA, kAdcB, kZeroA, kZeroB, kKumnA, kKumnB, kColumns };

    explicit TfmAutoClbr(page::BenchContext& context, QWidget* parent = nullptr);

    // "-CLBR": the service buttons (single steps, erase, loading a file).
    void setExtraButtonsVisible(bool visible);

    const instrument::CalibrationTables& tables() const { return tables_; }
    const instrument::CalibrationBlock& block() const { return block_; }
    QTableWidget* grid() const { return sgClbr_; }
    QPushButton* button(const QString& name) const;

    // "Калибровать" = "Измерить" then "Записать".
    void btnClbrClick();
    void btnMeasureClick();
    // True when the block reached the instrument's flash.
    bool btnWriteClick();
    void btnReadClick();
    void btnDefaultClick();
    void btnEraseClick();
    void btnOpenClick();
    void btnSaveClick();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QPushButton* addButton(const char* name, const QString& text);
    void showTables();
    bool requireDevice();

    page::BenchContext& context_;
    instrument::CalibrationTables tables_;
    instrument::CalibrationBlock block_;
    std::optional<std::array<instrument::ZeroCodes, instrument::kRangeCount>> zeros_;
    QTableWidget* sgClbr_ = nullptr;
    QLineEdit* edDeviceNumber_ = nullptr;
    QList<QPushButton*> buttons_;
    QList<QPushButton*> extra_;
};

}  // namespace bench::forms
