// "Задание параметров канала" (TfmLANSetup): one logic-analyser channel's
// name, trace colour and "inverted" flag, with a preview of the caption and
// of a trace in the colour. Opened from the channel's caption on the chart.
#pragma once

#include <QColor>
#include <QDialog>

#include "benchscope/logic/lan_settings.h"

class QCheckBox;
class QLineEdit;
class QWidget;

namespace bench::logic {

class TfmLANSetup final : public QDialog {
    Q_OBJECT
public:
    explicit TfmLANSetup(QWidget* parent = nullptr);

    // The channel the controls show; channel() gives back what they hold.
    void setChannel(const LanChannel& channel);
    LanChannel channel() const;
    QColor color() const { return color_; }
    void setColor(const QColor& color);

private:
    QLineEdit* edName_ = nullptr;
    QCheckBox* chbInverted_ = nullptr;
    QWidget* preview_ = nullptr;
    QColor color_;
};

}  // namespace bench::logic
