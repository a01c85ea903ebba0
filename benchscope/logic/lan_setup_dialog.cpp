/*
 * Builds the dialog for one logic-analyser channel: a name field capped at kLanNameMaxChars,
 * sixteen colour swatches plus a button that opens the colour dialog, an "inverted" check box, a
 * preview, and OK and Cancel. No widget holds the chosen colour; it lives in color_, and setColor
 * is where this file writes it and repaints the preview. The preview reads the name field and
 * color_ through pointers each time it paints. setChannel fills the controls from a LanChannel,
 * and channel() builds one back from them.
 */
#include "benchscope/logic/lan_setup_dialog.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace bench::logic {

namespace {

// The caption in its colour beside a few periods of a square wave.
class ChannelPreview final : public QWidget {
public:
    // The preview keeps no copies: it reads the line edit and the QColor it is given on every
    // paint, so both must live as long as it does. The dialog passes its own child widget and its
    // own member.
    ChannelPreview(QWidget* parent, const QLineEdit* name, const QColor* color)
        : QWidget(parent), name_(name), color_(color) {
        setMinimumSize(220, 40);
    }

protected:
    // The caption is drawn right-aligned in an 80-pixel column starting at x = 4 and elided to
    // fit. The wave starts at x = 92, at the low level, and alternates levels every 16 pixels.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        p.setPen(*color_);
        const QRect text(4, 0, 80, height());
        p.drawText(text, Qt::AlignVCenter | Qt::AlignRight,
                   p.fontMetrics().elidedText(name_->text(), Qt::ElideRight, text.width()));
        // Qt's y grows downward, so lo (three quarters down) is drawn below hi (one quarter down).
        const int lo = height() * 3 / 4, hi = height() / 4;
        int x = 92;
        bool high = false;
        QPolygon wave;
        // Only the start of each segment is tested, so the last segment can reach the edge. At
        // width 220 the loop runs while x < 216 and gives eight segments, x = 92, 108 … 204, the
        // last one ending at 220.
        while (x < width() - 4) {
            wave << QPoint(x, high ? hi : lo);
            x += 16;
            wave << QPoint(x, high ? hi : lo);
            high = !high;
        }
        // The caption used a 1-pixel pen in the same colour; the trace is drawn 2 pixels wide.
        p.setPen(QPen(*color_, 2));
        p.drawPolyline(wave);
    }

private:
    const QLineEdit* name_;
    const QColor* color_;
};

// Unpacks the 0x00BBGGRR value the settings store; the QColor gets the default opaque alpha.
QColor to_qcolor(uint32_t c) {
    return QColor(lan_color_red(c), lan_color_green(c), lan_color_blue(c));
}

}  // namespace

TfmLANSetup::TfmLANSetup(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("TfmLANSetup"));
    setWindowTitle(QStringLiteral("Задание параметров канала"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    edName_ = new QLineEdit(this);
    edName_->setObjectName(QStringLiteral("edLANSetupName"));
    // This only limits what can be typed or pasted; channel() still passes the text through
    // clean_lan_name.
    edName_->setMaxLength(static_cast<int>(kLanNameMaxChars));
    form->addRow(QStringLiteral("Название канала:"), edName_);

    // Standard colours as swatches, any other through the colour dialog.
    static const QColor swatches[] = {Qt::black,
                                      QColor(150, 75, 0),
                                      QColor(220, 0, 0),
                                      QColor(255, 140, 0),
                                      QColor(190, 170, 0),
                                      QColor(0, 150, 0),
                                      QColor(0, 0, 220),
                                      QColor(140, 0, 170),
                                      Qt::gray,
                                      Qt::darkRed,
                                      Qt::red,
                                      Qt::magenta,
                                      Qt::darkGreen,
                                      Qt::darkCyan,
                                      Qt::blue,
                                      Qt::darkBlue};
    // Swatch i becomes button btnLANSetupColor<i> at row i / 8, column i % 8, so the sixteen
    // colours fill two rows of eight.
    auto* colours = new QGridLayout;
    int i = 0;
    for (const QColor& c : swatches) {
        auto* b = new QToolButton(this);
        b->setObjectName(QStringLiteral("btnLANSetupColor%1").arg(i));
        b->setFixedSize(20, 20);
        b->setStyleSheet(QStringLiteral("background-color: %1").arg(c.name()));
        // The colour is captured by value, so each button keeps its own swatch colour.
        connect(b, &QToolButton::clicked, this, [this, c] { setColor(c); });
        colours->addWidget(b, i / 8, i % 8);
        ++i;
    }
    auto* more = new QToolButton(this);
    more->setObjectName(QStringLiteral("btnLANSetupColorMore"));
    more->setText(QStringLiteral("..."));
    connect(more, &QToolButton::clicked, this, [this] {
        // The dialog opens on the current colour. An invalid result means it was cancelled, and
        // then the colour stays as it was.
        const QColor c = QColorDialog::getColor(color_, this, QStringLiteral("Цвет канала"));
        if (c.isValid()) setColor(c);
    });
    // The "..." button spans both swatch rows in column 8.
    colours->addWidget(more, 0, 8, 2, 1);
    form->addRow(QStringLiteral("Цвет канала:"), colours);
    chbInverted_ = new QCheckBox(QStringLiteral("Инвертированный  канал"), this);
    chbInverted_->setObjectName(QStringLiteral("chbLANSetupInverted"));
    form->addRow(chbInverted_);
    layout->addLayout(form);
    preview_ = new ChannelPreview(this, edName_, &color_);
    preview_->setObjectName(QStringLiteral("pbLANSetupPreview"));
    layout->addWidget(preview_);
    // Name edits repaint the preview here, and colour changes repaint it through setColor. The
    // inverted flag does not affect the preview.
    connect(edName_, &QLineEdit::textChanged, preview_, qOverload<>(&QWidget::update));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("btnOk"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("btnCancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void TfmLANSetup::setChannel(const LanChannel& channel) {
    // setText emits textChanged and repaints the preview. setColor below repaints it again with
    // the new colour.
    edName_->setText(QString::fromStdString(channel.name));
    chbInverted_->setChecked(channel.inverted);
    setColor(to_qcolor(channel.color));
}

LanChannel TfmLANSetup::channel() const {
    // Any alpha the colour dialog returned is dropped when the colour is packed back to
    // 0x00BBGGRR.
    return {clean_lan_name(edName_->text().toStdString()),
            lan_color(color_.red(), color_.green(), color_.blue()), chbInverted_->isChecked()};
}

void TfmLANSetup::setColor(const QColor& color) {
    color_ = color;
    preview_->update();
}

}  // namespace bench::logic
