// The windows "UART" and "SPI", headless, driven with real input events: the
// keyword rule of the choosers, decoding into the table, the editing rules,
// marker moves, the encoders' checks and their generator rows.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <tuple>
#include <vector>

#include "benchscope/decoders/decoder_common.h"
#include "benchscope/decoders/decoder_windows.h"
#include "benchscope/page/ui_hooks.h"
#include "tests/benchscope/decoders/wave.h"

namespace bench::decoders {
namespace {

class FakeHost : public DecoderHost {
public:
    logic::LanData data;
    std::array<std::string, 16> names;
    double markers[2] = {0, 0};
    std::vector<std::tuple<int, int, double>> moves;
    int generator_refreshes = 0;

    FakeHost() {
        for (int i = 0; i < 16; ++i)
            names[static_cast<std::size_t>(i)] = (i < 8 ? "A." : "B.") + std::to_string(i % 8);
    }
    logic::LanData& lanData() override { return data; }
    double markerTime(int m) const override { return markers[m - 1]; }
    void setMarker(int ch, int m, double t) override { moves.emplace_back(ch, m, t); }
    std::array<std::string, 16> channelNames() const override { return names; }
    void generatorChanged() override { ++generator_refreshes; }
};

class DecoderWindows : public ::testing::Test {
protected:
    void SetUp() override {
        hooks_ = std::make_unique<page::ui::ScopedHooks>(
            page::ui::Hooks{[this](QWidget*, const page::ui::Message& m) {
                                messages_ << m.text;
                                return page::ui::Answer::Ok;
                            },
                            nullptr, nullptr, nullptr, nullptr});
    }
    void TearDown() override { hooks_.reset(); }

    // Chooses item `index` of a closed combo box with the keyboard.
    static void choose(QComboBox* c, int index) {
        c->setFocus();
        while (c->currentIndex() < index) QTest::keyClick(c, Qt::Key_Down);
        while (c->currentIndex() > index) QTest::keyClick(c, Qt::Key_Up);
    }
    static QString cell(QTableWidget* t, int row, int col) {
        return t->item(row - 1, col) ? t->item(row - 1, col)->text() : QString();
    }
    static void click(QToolButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    static void doubleClick(QTableWidget* t, int row, int col) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(t->window()));
        t->scrollToItem(t->item(row - 1, col));
        const QRect r = t->visualItemRect(t->item(row - 1, col));
        // As a real double-click: a click, then the second press.
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, r.center());
        QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, r.center());
    }

    FakeHost host_;
    QStringList messages_;
    std::unique_ptr<page::ui::ScopedHooks> hooks_;
};

TEST_F(DecoderWindows, ChoosersFollowKeywordsUntilTheUserPicks) {
    host_.names[5] = "rxd вход";
    host_.names[9] = "Modem TxD";
    TfmLAN_UART w(host_);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(w.isModal());
    EXPECT_FALSE(w.terminalButton()->isEnabled());
    w.show();
    EXPECT_EQ(w.cbChRxD()->currentIndex(), 5);
    EXPECT_EQ(w.cbChTxD()->currentIndex(), 9);
    EXPECT_EQ(w.cbChRxD()->count(), 16);
    choose(w.cbChRxD(), 2);
    // A name change elsewhere keeps the user's pick only until the refill.
    w.set_def_ch_name();
    EXPECT_EQ(w.cbChRxD()->currentIndex(), 2);
    host_.names[3] = "RXD2";
    w.change_ch_name();
    EXPECT_EQ(w.cbChRxD()->itemText(3), "RXD2");
    EXPECT_EQ(w.cbChRxD()->currentIndex(), 3);

    host_.names[1] = "SCK";
    host_.names[12] = "miso";
    TfmLAN_SPI s(host_);
    s.show();
    EXPECT_EQ(s.cbChSCK()->currentIndex(), 1);
    EXPECT_EQ(s.cbChMISO()->currentIndex(), 12);
    EXPECT_EQ(s.cbChMOSI()->currentIndex(), 0);  // no name holds MOSI: A.0
}

TEST_F(DecoderWindows, UartDecodesFromTheMarkersAndMovesThem) {
    testing::UartWave w;
    w.fd = 1e6;
    w.parity = 1;
    std::vector<double> rx_starts;
    const std::vector<uint8_t> rx = {0x48, 0x69, 0x0D}, tx = {0xAA, 0x55};
    auto a = w.samples(rx, &rx_starts, 5);
    const auto b = w.samples(tx, nullptr, 2);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] |= i < b.size() ? b[i] : 4;
    host_.data.capture.a = a;
    host_.data.capture.td = 1e-6;
    host_.data.capture.pretrigger = 100;  // time 0 at sample 100
    // Marker 2 after TxD's first frame: TxD gives 55 only.
    host_.markers[1] = (2000 - 100) * 1.0;

    TfmLAN_UART win(host_);
    win.show();
    choose(win.cbChRxD(), 5);
    choose(win.cbChTxD(), 2);
    choose(win.cbCRCBit(), 1);
    click(win.spbtDeCode());
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
    auto* t = win.table();
    EXPECT_EQ(t->rowCount(), 64);
    EXPECT_EQ(cell(t, 1, 0), "1");
    EXPECT_EQ(cell(t, 1, 1), "01001000");
    EXPECT_EQ(cell(t, 2, 2), "69");
    EXPECT_EQ(cell(t, 3, 2), "0D");
    EXPECT_EQ(cell(t, 4, 2), "");
    EXPECT_EQ(cell(t, 1, 4), "55");
    EXPECT_EQ(cell(t, 2, 4), "");
    ASSERT_EQ(win.rxdTimes().size(), 3u);
    EXPECT_NEAR(win.rxdTimes()[1], rx_starts[1] - 100e-6, 1.5e-6);

    // Double-click on RxD byte 2: marker 1 to its start on the RxD channel.
    doubleClick(t, 2, 2);
    ASSERT_EQ(host_.moves.size(), 1u);
    EXPECT_EQ(std::get<0>(host_.moves[0]), 5);
    EXPECT_EQ(std::get<1>(host_.moves[0]), 1);
    EXPECT_NEAR(std::get<2>(host_.moves[0]), win.rxdTimes()[1] * 1e6, 1e-6);
    doubleClick(t, 1, 3);
    EXPECT_EQ(std::get<0>(host_.moves.at(1)), 2);
    doubleClick(t, 5, 1);  // no byte there
    EXPECT_EQ(host_.moves.size(), 2u);

    // The baud estimate from RxD.
    win.cbBaud()->setCurrentText("1200");
    click(win.spbtCalcBaud());
    EXPECT_EQ(win.cbBaud()->currentText(), "9600");

    // 100 bytes give 101 rows (one header).
    testing::UartWave many;
    many.fd = 1e6;
    host_.data.capture.a = many.samples(std::vector<uint8_t>(100, 0x31), nullptr, 5);
    choose(win.cbCRCBit(), 0);
    click(win.spbtDeCode());
    EXPECT_EQ(t->rowCount(), 100);
    EXPECT_EQ(cell(t, 100, 2), "31");
}

TEST_F(DecoderWindows, UartRunErrors) {
    host_.data.capture.a = std::vector<uint8_t>(1000, 0xFF);
    host_.data.capture.td = 1e-4;  // 10 kHz
    TfmLAN_UART win(host_);
    win.show();
    // The list takes digits only; 100 is out of range.
    win.cbBaud()->setFocus();
    win.cbBaud()->lineEdit()->selectAll();
    QTest::keyClicks(win.cbBaud(), "1x00");
    EXPECT_EQ(win.cbBaud()->currentText(), "100");
    click(win.spbtDeCode());
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_EQ(messages_[0].toStdString(), parse_uart_baud("100").error);
    // 9600 baud at 10 kHz: both lines refuse, one message each.
    win.cbBaud()->setCurrentText("9600");
    click(win.spbtDeCode());
    ASSERT_EQ(messages_.size(), 2);
    EXPECT_EQ(messages_[1].toStdString(), uart_rate_error("RxD", 1.0 / 9600, 1e-4) + "\n" +
                                              uart_rate_error("TxD", 1.0 / 9600, 1e-4));
    // No capture: the estimate names the channel.
    host_.data.capture = {};
    click(win.spbtCalcBaud());
    EXPECT_TRUE(messages_.last().contains("нет данных по выбранному каналу: A.0."));
}

TEST_F(DecoderWindows, TableEditingRules) {
    TfmLAN_UART win(host_);
    win.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
    auto* t = win.table();
    // Hex column 4: typing starts the edit; a non-hex key is refused.
    t->setCurrentCell(0, 4);
    t->setFocus();
    QTest::keyClicks(t->viewport()->focusWidget() ? t->viewport()->focusWidget() : t, "a");
    QWidget* editor = QApplication::focusWidget();
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, "g5");
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(cell(t, 1, 4), "A5");
    EXPECT_EQ(cell(t, 1, 3), "10100101");
    EXPECT_EQ(t->currentRow(), 1);  // Enter moves down
    // Binary column 3: only 0 and 1; short entries are padded.
    t->setCurrentCell(1, 3);
    QTest::keyClicks(t, "1");
    editor = QApplication::focusWidget();
    QTest::keyClicks(editor, "2301");
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(cell(t, 2, 3), "00000101");
    EXPECT_EQ(cell(t, 2, 4), "05");
    // "Авто": an empty cell opens as zeros.
    QTest::mouseClick(win.findChild<QCheckBox*>("cbAvtoFill"), Qt::LeftButton);
    t->setCurrentCell(2, 1);
    t->setFocus();
    QTest::keyClick(t, Qt::Key_F2);
    editor = QApplication::focusWidget();
    auto* line = qobject_cast<QLineEdit*>(editor);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "00000000");
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(cell(t, 3, 2), "00");

    // Two stop bits and parity exclude each other.
    choose(win.cbCRCBit(), 1);
    choose(win.cbStopBit(), 1);
    EXPECT_EQ(win.cbCRCBit()->currentIndex(), 0);
    choose(win.cbCRCBit(), 2);
    EXPECT_EQ(win.cbStopBit()->currentIndex(), 0);
}

TEST_F(DecoderWindows, UartEncodesTheTxdColumnIntoTheGenerator) {
    TfmLAN_UART win(host_);
    win.show();
    auto* t = win.table();
    t->item(0, 4)->setText("55");
    t->item(1, 4)->setText("0F");
    choose(win.cbChTxD(), 11);  // B.3
    // Generator off: refused, table untouched.
    click(win.spbtCode());
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_EQ(messages_[0].toStdString(), no_generator_mode_text());
    EXPECT_EQ(host_.data.generator.row(0), 0);
    host_.data.generator_on = true;
    host_.data.generator_td = 1e-5;  // 100 kHz
    host_.markers[0] = 50 * 10.0;    // marker 1 at row 50 (chart units: µs)
    click(win.spbtCode());
    EXPECT_EQ(messages_.size(), 1);
    EXPECT_EQ(host_.generator_refreshes, 1);
    std::vector<uint8_t> rows(host_.data.generator.data().begin(),
                              host_.data.generator.data().end());
    const auto got = uart_decode(LogicLine{rows, 1 << 3, 1e-5, rows.size() - 1}, 0, 1.0 / 9600, {});
    EXPECT_EQ(got.bytes, (std::vector<uint8_t>{0x55, 0x0F}));
    EXPECT_EQ(got.starts.at(0), 50u);
    ASSERT_EQ(win.txdTimes().size(), 2u);
    EXPECT_NEAR(win.txdTimes()[0], 50e-5, 1e-9);
    // An empty column is its own error.
    t->item(0, 4)->setText(" ");
    click(win.spbtCode());
    EXPECT_EQ(messages_.last().toStdString(), uart_no_data_text());
}

TEST_F(DecoderWindows, SpiDecodeEncodeAndPictures) {
    const std::vector<uint8_t> mosi = {0x9F, 0x00, 0x3C}, miso = {0xFF, 0xEF, 0x81};
    // SCK bit 0, MOSI bit 1, MISO bit 2 of bus A.
    host_.data.capture.a = testing::spi_wave(mosi, miso, 3, true, 5);
    host_.data.capture.td = 1e-6;
    TfmLAN_SPI win(host_);
    win.show();
    choose(win.cbChMOSI(), 1);
    choose(win.cbChMISO(), 2);
    EXPECT_EQ(win.sckPictureName(), "LAN_SPI_SCK_0");
    choose(win.cbPolarity(), 1);
    choose(win.cbPhase(), 1);
    choose(win.cbOrder(), 1);
    EXPECT_EQ(win.sckPictureName(), "LAN_SPI_SCK_3");
    EXPECT_EQ(win.dataPictureName(), "LAN_SPI_DATA_LSB");
    EXPECT_NE(win.findChild<QWidget*>("LAN_SPI_SCK_3"), nullptr);
    click(win.spbtDeCode());
    EXPECT_TRUE(messages_.isEmpty());
    auto* t = win.table();
    EXPECT_EQ(cell(t, 1, 2), "FF");
    EXPECT_EQ(cell(t, 1, 3), "10011111");
    EXPECT_EQ(cell(t, 3, 4), "3C");
    EXPECT_EQ(t->horizontalHeaderItem(3)->text(), "BIN (MOSI)");
    ASSERT_EQ(win.mosiTimes().size(), 3u);
    doubleClick(t, 3, 4);
    ASSERT_EQ(host_.moves.size(), 1u);
    EXPECT_EQ(std::get<0>(host_.moves[0]), 1);

    // MOSI on bus B with no bus B capture: the no-data error, table kept.
    choose(win.cbChMOSI(), 9);
    click(win.spbtDeCode());
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_EQ(messages_[0].toStdString(), spi_no_data_text());
    EXPECT_EQ(cell(t, 3, 4), "3C");

    // Encoding two bytes at 100 kHz with a 1 µs step: 160 rows.
    host_.data.generator_on = true;
    host_.data.generator_td = 1e-6;
    choose(win.cbChSCK(), 10);
    t->item(2, 4)->setText("");
    click(win.spbtCode());
    EXPECT_EQ(messages_.size(), 1) << messages_.last().toStdString();
    std::vector<uint8_t> rows(host_.data.generator.data().begin(),
                              host_.data.generator.data().end());
    int last_active = -1;
    for (int i = 0; i < static_cast<int>(rows.size()); ++i)
        if (((rows[static_cast<std::size_t>(i)] >> 2) & 1) != 1) last_active = i;
    // Mode 3 drives the clock low in the first half of every bit: the last
    // bit's low half is rows 150..154 of the 160.
    EXPECT_EQ(last_active, 154);
    SpiLines l{LogicLine{rows, 1 << 2, 1e-6, rows.size() - 1},
               LogicLine{rows, 1 << 1, 1e-6, rows.size() - 1},
               LogicLine{rows, 1 << 1, 1e-6, rows.size() - 1},
               {}};
    EXPECT_EQ(spi_decode(l, 0, win.mode()).mosi, (std::vector<uint8_t>{0x9F, 0x00}));
    // SCK and MOSI on one generator channel: refused.
    choose(win.cbChSCK(), 9);
    click(win.spbtCode());
    EXPECT_TRUE(messages_.last().contains("не могут быть одним и тем же"));
}

}  // namespace
}  // namespace bench::decoders
