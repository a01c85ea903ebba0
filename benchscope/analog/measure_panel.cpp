/*
 * Builds the parameter panel's grid of labels and fills it from per-channel records. showParams
 * passes each channel's record to showChannel, which formats it from the texts the labels show
 * now, so the choice between volts and millivolts depends on the previous frame. The spectrum page
 * creates no Urms row and no C column and leaves those slots null, so every walk over a row skips
 * nulls. updateMeasurements measures a frame and shows it.
 */
#include "benchscope/analog/measure_panel.h"

#include <QGridLayout>

namespace bench::analog {

namespace {

// Joined as prefix + quantity + suffix into object names such as lbOscUcCh1, in the same order as
// the Channel and Quantity enums that idx turns into indices.
constexpr std::array<const char*, 3> kChannelSuffix = {"Ch1", "Ch2", "Calc"};
constexpr std::array<const char*, 3> kChannelCaption = {"A", "B", "C"};
constexpr std::array<const char*, 4> kQuantityName = {"Uc", "Uv", "Urms", "F"};

std::size_t idx(MeasurementPanel::Channel c) {
    return static_cast<std::size_t>(c);
}
std::size_t idx(MeasurementPanel::Quantity q) {
    return static_cast<std::size_t>(q);
}

}  // namespace

MeasurementPanel::MeasurementPanel(Page page, QWidget* parent) : QWidget(parent), page_(page) {
    setObjectName(page == Page::Oscilloscope ? "pnOscParam" : "pnFFTParam");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setHorizontalSpacing(8);
    const bool osc = page == Page::Oscilloscope;
    const QString prefix = osc ? "lbOsc" : "lbFFT";
    const int channels = osc ? 3 : 2;

    // Row 0 holds the channel headers, so quantity rows start at 1; skipping Urms puts F in row 3
    // on the spectrum page and row 4 on the oscilloscope page.
    int row = 1;
    for (std::size_t q = 0; q < kQuantityName.size(); ++q) {
        if (!osc && q == idx(Quantity::Urms)) continue;
        captions_[q] = new QLabel(kQuantityName[q], this);
        grid->addWidget(captions_[q], row, 0);
        for (int c = 0; c < channels; ++c) {
            auto* label = new QLabel(this);
            label->setObjectName(prefix + kQuantityName[q] +
                                 kChannelSuffix[static_cast<std::size_t>(c)]);
            label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            // Sized for the widest expected text, so a column does not resize as values and units
            // change.
            label->setMinimumWidth(label->fontMetrics().horizontalAdvance("-0000.00 мВ"));
            labels_[static_cast<std::size_t>(c)][q] = label;
            grid->addWidget(label, row, c + 1);
        }
        ++row;
    }
    for (int c = 0; c < channels; ++c) {
        headers_[static_cast<std::size_t>(c)] =
            new QLabel(kChannelCaption[static_cast<std::size_t>(c)], this);
        headers_[static_cast<std::size_t>(c)]->setAlignment(Qt::AlignCenter);
        grid->addWidget(headers_[static_cast<std::size_t>(c)], 0, c + 1);
    }
    // The empty row after the last quantity takes the spare height and keeps the labels at the
    // top.
    grid->setRowStretch(row, 1);
    setCalculatedVisible(false);
}

QLabel* MeasurementPanel::valueLabel(Channel channel, Quantity quantity) const {
    return labels_[idx(channel)][idx(quantity)];
}

QString MeasurementPanel::valueText(Channel channel, Quantity quantity) const {
    const QLabel* l = valueLabel(channel, quantity);
    return l ? l->text() : QString();
}

void MeasurementPanel::setCalculatedVisible(bool visible) {
    // Also keeps the null C header of the spectrum page from being dereferenced.
    if (page_ != Page::Oscilloscope) return;
    c_visible_ = visible;
    headers_[idx(Channel::C)]->setVisible(visible);
    for (QLabel* l : labels_[idx(Channel::C)])
        if (l) l->setVisible(visible);
}

void MeasurementPanel::clearChannel(Channel channel) {
    for (QLabel* l : labels_[idx(channel)])
        if (l) l->clear();
}

void MeasurementPanel::showChannel(Channel channel, const ChannelParams& p) {
    if (!p.shown) {
        clearChannel(channel);
        return;
    }
    auto& row = labels_[idx(channel)];
    QLabel* uc = row[idx(Quantity::Uc)];
    QLabel* uv = row[idx(Quantity::Uv)];
    QLabel* urms = row[idx(Quantity::Urms)];
    QLabel* f = row[idx(Quantity::F)];
    // Reading the current texts gives the unit its hysteresis: a Uv label showing " мВ" stays in
    // millivolts for a deviation of 1.0 V ("1000.00 мВ") and switches to volts only above 1.1 V.
    const VoltageTexts t =
        format_channel_voltages(p.params, uc->text().toStdString(), uv->text().toStdString());
    uc->setText(QString::fromStdString(t.uc));
    uv->setText(QString::fromStdString(t.uv));
    // Urms is null on the spectrum page; Uc, Uv and F exist for A and B on both pages.
    if (urms) urms->setText(QString::fromStdString(t.urms));
    f->setText(QString::fromStdString(format_frequency(p.params.frequency)));
}

void MeasurementPanel::showParams(const FrameParams& params) {
    // Emitted before params_ and the labels change, so receivers still see the previous records
    // and texts.
    emit aboutToShowParams(params);
    params_ = params;
    showChannel(Channel::A, params.a);
    showChannel(Channel::B, params.b);
    // C has no labels on the spectrum page, so its record is ignored there.
    if (page_ == Page::Oscilloscope) showChannel(Channel::C, params.c);
}

void MeasurementPanel::clearParams() {
    params_ = FrameParams{};
    for (Channel c : {Channel::A, Channel::B, Channel::C}) clearChannel(c);
}

void updateMeasurements(MeasurementPanel& panel, const FrameView& frame) {
    panel.showParams(measure_frame(frame));
}

}  // namespace bench::analog
