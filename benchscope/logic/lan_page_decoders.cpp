// The serial decoder windows opened from the logic-analyser menu, and what
// they see of the page: its data, markers, channel names and the generator
// refresh.
#include "benchscope/decoders/decoder_windows.h"
#include "benchscope/logic/lan_page.h"

namespace bench::logic {

namespace {

class PageDecoderHost final : public decoders::DecoderHost {
public:
    explicit PageDecoderHost(LanPage& page) : page_(page) {}
    LanData& lanData() override { return page_.data(); }
    double markerTime(int marker) const override { return page_.markerTime(marker); }
    void setMarker(int ch, int marker, double time) override { page_.set_marker(ch, marker, time); }
    std::array<std::string, 16> channelNames() const override { return page_.channelNames(); }
    void generatorChanged() override { page_.redrawTraces(); }

private:
    LanPage& page_;
};

}  // namespace

QDialog* LanPage::showDecoder(int which) {
    if (!decoder_host_) decoder_host_ = std::make_unique<PageDecoderHost>(*this);
    QPointer<QDialog>& w = decoders_[which == 0 ? 0 : 1];
    if (!w) {
        if (which == 0)
            w = new decoders::TfmLAN_UART(*decoder_host_, this);
        else
            w = new decoders::TfmLAN_SPI(*decoder_host_, this);
    }
    w->show();
    w->raise();
    return w;
}

void LanPage::change_decoder_names() {
    for (const QPointer<QDialog>& w : decoders_)
        if (auto* d = qobject_cast<decoders::DecoderWindow*>(w.data())) d->change_ch_name();
}

}  // namespace bench::logic
