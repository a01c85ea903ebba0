// The decoder windows "UART" (TfmLAN_UART) and "SPI" (TfmLAN_SPI): thin Qt
// shells over the cores of this folder. Both stay above the program's other
// windows, are shown modelessly from the logic-analyser menu, hold a result
// table of byte pairs with its editing rules, and choose their channels by
// the keyword rule until the user picks one.
#pragma once

#include <QDialog>
#include <QStyledItemDelegate>
#include <array>
#include <string>
#include <vector>

#include "benchscope/decoders/decoder_host.h"
#include "benchscope/decoders/spi.h"
#include "benchscope/decoders/uart.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QTableWidget;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;

namespace bench::decoders {

// The result table's cell editor: binary columns take '0'/'1' (8 digits),
// hex columns hex digits (2); Enter commits, rewrites both forms of the byte
// and moves down.
class ResultCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ResultCellDelegate(QCheckBox* auto_fill, QObject* parent = nullptr)
        : QStyledItemDelegate(parent), auto_fill_(auto_fill) {}
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;

signals:
    void enterPressed() const;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    QCheckBox* auto_fill_;
};

// What both windows share.
class DecoderWindow : public QDialog {
    Q_OBJECT
public:
    QTableWidget* table() const { return strgridResult_; }
    // Channel chooser i (in the order the window lists its lines).
    QComboBox* chooser(int i) const { return choosers_.at(static_cast<std::size_t>(i)); }
    int channel(int i) const;
    QToolButton* terminalButton() const { return sbHard_; }
    // change_ch_name: refills the choosers from the page's names; choosers
    // the user has not set since pick their keyword's channel.
    void change_ch_name();
    // set_def_ch_name: the keyword rule on the choosers not set by the user.
    void set_def_ch_name();
    // The error text of the last run (empty when none), also shown in a box.
    const QString& lastError() const { return last_error_; }

protected:
    DecoderWindow(DecoderHost& host, const QString& caption, std::vector<std::string> keywords,
                  const QStringList& line_names, QWidget* parent);
    void showEvent(QShowEvent* e) override;
    void error(const QString& text);
    // Empties columns 1-4 (or one line's two) below the header.
    void clearColumns(int first, int last);
    void setRows(std::size_t items);
    void putByte(int row, int column, uint8_t v);
    std::vector<uint8_t> hexColumn(int column) const;
    // strgridResultDblClick: columns 1-2 move marker 1 to the byte's start on
    // line 0's channel and time list, columns 3-4 on line 1's.
    void strgridResultDblClick(int row, int column);
    LogicLine line(int ch) const;

    DecoderHost& host_;
    QVBoxLayout* layout_ = nullptr;
    QHBoxLayout* buttons_ = nullptr;
    QCheckBox* cbAvtoFill_ = nullptr;
    QTableWidget* strgridResult_ = nullptr;
    QToolButton* sbHard_ = nullptr;
    std::vector<QComboBox*> choosers_;
    std::vector<std::string> keywords_;
    std::vector<bool> user_set_;
    // Start times (seconds) of the bytes of the table's two lines.
    std::array<std::vector<double>, 2> times_;
    std::array<int, 2> time_channel_{0, 0};
    QString last_error_;
};

class TfmLAN_UART final : public DecoderWindow {
    Q_OBJECT
public:
    explicit TfmLAN_UART(DecoderHost& host, QWidget* parent = nullptr);

    QComboBox* cbChRxD() const { return choosers_[0]; }
    QComboBox* cbChTxD() const { return choosers_[1]; }
    QComboBox* cbBaud() const { return cbBaud_; }
    QComboBox* cbDataBit() const { return cbDataBit_; }
    QComboBox* cbCRCBit() const { return cbCRCBit_; }
    QComboBox* cbStopBit() const { return cbStopBit_; }
    QToolButton* spbtDeCode() const { return spbtDeCode_; }
    QToolButton* spbtCode() const { return spbtCode_; }
    QToolButton* spbtCalcBaud() const { return spbtCalcBaud_; }
    const std::vector<double>& rxdTimes() const { return times_[0]; }
    const std::vector<double>& txdTimes() const { return times_[1]; }
    UartFormat format() const;

    void spbtDeCodeClick();
    void spbtCodeClick();
    void spbtCalcBaudClick();

private:
    // Decodes one line into its columns; returns the bytes found.
    std::size_t decode(bool rxd, double tbaud, QString& errors);

    QComboBox* cbBaud_ = nullptr;
    QComboBox* cbDataBit_ = nullptr;
    QComboBox* cbCRCBit_ = nullptr;
    QComboBox* cbStopBit_ = nullptr;
    QToolButton* spbtDeCode_ = nullptr;
    QToolButton* spbtCode_ = nullptr;
    QToolButton* spbtCalcBaud_ = nullptr;
};

class TfmLAN_SPI final : public DecoderWindow {
    Q_OBJECT
public:
    explicit TfmLAN_SPI(DecoderHost& host, QWidget* parent = nullptr);

    QComboBox* cbChMISO() const { return choosers_[0]; }
    QComboBox* cbChMOSI() const { return choosers_[1]; }
    QComboBox* cbChSCK() const { return choosers_[2]; }
    QLineEdit* edBaud() const { return edBaud_; }
    QComboBox* cbPolarity() const { return cbPolarity_; }
    QComboBox* cbPhase() const { return cbPhase_; }
    QComboBox* cbOrder() const { return cbOrder_; }
    QToolButton* spbtDeCode() const { return spbtDeCode_; }
    QToolButton* spbtCode() const { return spbtCode_; }
    const std::vector<double>& misoTimes() const { return times_[0]; }
    const std::vector<double>& mosiTimes() const { return times_[1]; }
    SpiMode mode() const;
    // The names of the two pictures the choices select.
    QString sckPictureName() const;
    QString dataPictureName() const;

    void spbtDeCodeClick();
    void spbtCodeClick();

private:
    QLineEdit* edBaud_ = nullptr;
    QComboBox* cbPolarity_ = nullptr;
    QComboBox* cbPhase_ = nullptr;
    QComboBox* cbOrder_ = nullptr;
    QToolButton* spbtDeCode_ = nullptr;
    QToolButton* spbtCode_ = nullptr;
    QWidget* imInfoSCK_ = nullptr;
    QWidget* imInfoData_ = nullptr;
};

}  // namespace bench::decoders
