// The decoding and encoding cores on waveforms built by the tests' own
// generator (wave.h): every byte back, at its start time, in every format;
// the recovery rules; the baud estimate; the encoders' rows and checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "benchscope/decoders/decoder_common.h"
#include "benchscope/decoders/spi.h"
#include "benchscope/decoders/uart.h"
#include "wave.h"

namespace bench::decoders {
namespace {

using testing::UartWave;

LogicLine line_of(const std::vector<uint8_t>& s, double fd, int bit = 0) {
    return LogicLine{s, static_cast<uint8_t>(1u << bit), 1 / fd, s.empty() ? 0 : s.size() - 1};
}

UartFormat format_of(const UartWave& w) {
    return {w.data_bits,
            w.parity == 0   ? Parity::None
            : w.parity == 1 ? Parity::Even
                            : Parity::Odd,
            w.stop_bits};
}

struct UartCase {
    int baud;
    double fd;
    int data_bits, parity, stop_bits;
    double gap_bits;
};

TEST(UartDecode, EveryFormatAndRateGivesTheBytesAtTheirStartBits) {
    const UartCase cases[] = {
        {9600, 100e3, 8, 0, 1, 0},     {9600, 1e6, 8, 1, 1, 0},     {1200, 10e3, 7, 2, 1, 0.5},
        {115200, 1e6, 8, 0, 2, 0},     {115200, 800e3, 5, 1, 1, 0}, {57600, 250e3, 6, 2, 1, 3},
        {2400, 7e3, 8, 0, 1, 0},       {300, 1e3, 8, 0, 2, 0},      {38400, 2666666.67, 7, 0, 2, 1},
        {76800, 400e3, 5, 0, 2, 0.25},
    };
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<uint8_t>(i * 37 + 5));
    for (const UartCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " baud, Fd " + std::to_string(c.fd) + ", " +
                     std::to_string(c.data_bits) + "/" + std::to_string(c.parity) + "/" +
                     std::to_string(c.stop_bits));
        UartWave w;
        w.baud = c.baud;
        w.fd = c.fd;
        w.data_bits = c.data_bits;
        w.parity = c.parity;
        w.stop_bits = c.stop_bits;
        w.gap_bits = c.gap_bits;
        w.lead = 5.0 / c.baud;
        std::vector<uint8_t> want;
        for (uint8_t b : bytes) want.push_back(static_cast<uint8_t>(b & ((1 << c.data_bits) - 1)));
        std::vector<double> starts;
        const auto s = w.samples(want, &starts);
        const auto got = uart_decode(line_of(s, c.fd), 0, 1.0 / c.baud, format_of(w));
        EXPECT_EQ(got.bytes, want);
        ASSERT_EQ(got.starts.size(), starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i)
            EXPECT_NEAR(static_cast<double>(got.starts[i]) / c.fd, starts[i], 1.01 / c.fd);
    }
}

TEST(UartDecode, BitsAlternateSoThatTenBitsSpanTheirTime) {
    // 9600 baud at 100 kHz: 10.42 samples a bit; back-to-back frames must
    // start 104 or 105 samples apart, never drift by a bit.
    UartWave w;
    w.fd = 100e3;
    w.lead = 0.0005;
    const std::vector<uint8_t> bytes(200, 0x55);
    const auto s = w.samples(bytes, nullptr);
    const auto got = uart_decode(line_of(s, w.fd), 0, 1.0 / 9600, {});
    ASSERT_EQ(got.bytes, bytes);
    for (std::size_t i = 1; i < got.starts.size(); ++i) {
        const auto d = got.starts[i] - got.starts[i - 1];
        EXPECT_TRUE(d == 104 || d == 105) << "frame " << i << ": " << d;
    }
}

TEST(UartDecode, RecoveryRules) {
    UartWave w;
    w.fd = 1e6;
    w.gap_bits = 2;
    // A dropped frame: its stop bit is low; the next frames still come.
    w.bad_stop = {1};
    // A wrong parity is not checked: the byte stays.
    w.parity = 1;
    w.bad_parity = {2};
    const std::vector<uint8_t> bytes = {0x11, 0x22, 0x33, 0x44};
    const auto s = w.samples(bytes, nullptr);
    const auto got = uart_decode(line_of(s, w.fd), 0, 1.0 / 9600, format_of(w));
    // 22 is dropped and the search goes on one bit after its start: that
    // bit is low, taken for a start bit, and its "frame" (11, ending in the
    // gap) is well formed, as on any line that resumes inside a frame.
    EXPECT_EQ(got.bytes, (std::vector<uint8_t>{0x11, 0x11, 0x33, 0x44}));
    // 13 bits a frame with the gap; the phantom starts one bit into frame 1.
    EXPECT_NEAR(static_cast<double>(got.starts.at(1)), 1000 + 14e6 / 9600, 1.5);
}

TEST(UartDecode, GlitchAtTheMarkerIsNoStartBit) {
    UartWave w;
    w.fd = 1e6;
    auto s = w.samples({0xA5}, nullptr);
    // A 30 µs low glitch (under a third of a bit) at 200 µs.
    for (int j = 200; j < 230; ++j) s[static_cast<std::size_t>(j)] = 0;
    const auto got = uart_decode(line_of(s, w.fd), 210, 1.0 / 9600, {});
    EXPECT_EQ(got.bytes, (std::vector<uint8_t>{0xA5}));
    EXPECT_NEAR(static_cast<double>(got.starts.at(0)), 1000, 1);
}

TEST(UartDecode, MarkerInsideAStartBitAlignsToItsBeginning) {
    UartWave w;
    w.fd = 1e6;
    const auto s = w.samples({0xF0, 0x0F}, nullptr);
    // 1000 is the first start bit's first sample; 1040 is inside it.
    const auto got = uart_decode(line_of(s, w.fd), 1040, 1.0 / 9600, {});
    EXPECT_EQ(got.bytes, (std::vector<uint8_t>{0xF0, 0x0F}));
    EXPECT_EQ(got.starts.at(0), 1000u);
}

TEST(UartDecode, LimitsAndCutFrames) {
    UartWave w;
    w.fd = 100e3;
    w.lead = 0.0002;
    w.tail = 0;
    const auto s = w.samples(std::vector<uint8_t>(30, 0x00), nullptr);
    const LogicLine line = line_of(s, w.fd);
    EXPECT_EQ(uart_decode(line, 0, 1.0 / 9600, {}, 7).bytes.size(), 7u);
    // The data ends inside the last frame's stop bit: that frame is dropped.
    LogicLine cut = line;
    cut.last = s.size() - 6;
    EXPECT_EQ(uart_decode(cut, 0, 1.0 / 9600, {}).bytes.size(), 29u);
    EXPECT_TRUE(uart_decode(line, s.size(), 1.0 / 9600, {}).bytes.empty());
    EXPECT_TRUE(uart_decode(LogicLine{}, 0, 1.0 / 9600, {}).bytes.empty());
    // Two samples a bit is too few: no decode, and the run says why.
    EXPECT_TRUE(uart_decode(line, 0, 2e-5, {}).bytes.empty());
    EXPECT_EQ(uart_rate_error("RxD", 2e-5, 1e-5),
              "Для декодирования временной диаграммы необходимо\nчтобы частота дискретизации по "
              "каналу RxD была \nкак минимум в 2 раза больше чем скорость передачи.\nУвеличите "
              "частоту дискретизации до 100000 Гц");
    EXPECT_EQ(uart_rate_error("TxD", 1.0 / 9600, 1e-5), "");
}

TEST(UartBaud, ParseAndEstimate) {
    EXPECT_EQ(parse_uart_baud("9600").baud, 9600);
    EXPECT_EQ(parse_uart_baud("12a").error,
              "Задана не верная скорость обмена.\n12a - не является правильным целым числом.");
    EXPECT_EQ(parse_uart_baud("299").error,
              "Задайте, пожалуйста, скорость обмена в пределах 300 - 115 200 бод.");
    EXPECT_EQ(parse_uart_baud("115201").baud, 0);
    EXPECT_EQ(parse_uart_baud("").baud, 0);

    for (int baud : {1200, 9600, 19200, 115200}) {
        UartWave w;
        w.baud = baud;
        w.fd = baud * 23.7;
        w.gap_bits = 1.5;
        const auto s = w.samples({0x55, 0x12, 0xA5, 0x0F, 0x33, 0x5A}, nullptr);
        const auto e = uart_estimate_baud(line_of(s, w.fd), s.size() - 1, "A.0");
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(e.baud, baud);
    }
    // Off the list: the estimate itself, rounded.
    UartWave w;
    w.baud = 11000;
    w.fd = 1e6;
    const auto s = w.samples({0x55, 0x55, 0x55}, nullptr);
    EXPECT_NEAR(uart_estimate_baud(line_of(s, w.fd), s.size() - 1, "A.0").baud, 11000, 150);

    const auto none = uart_estimate_baud(line_of(s, w.fd), 0, "RX line");
    EXPECT_NE(none.error.find("нет данных по выбранному каналу: RX line."), std::string::npos);
    // Four low pulses are not enough.
    std::vector<uint8_t> four(200, 1);
    for (int p = 0; p < 4; ++p)
        for (int j = 0; j < 10; ++j) four[static_cast<std::size_t>(20 + p * 40 + j)] = 0;
    EXPECT_NE(uart_estimate_baud(line_of(four, 1e5), 199, "A.0").error.find("не достаточно"),
              std::string::npos);
    four[185] = 0;  // a fifth, one sample long
    EXPECT_NE(uart_estimate_baud(line_of(four, 1e5), 199, "A.0").error.find("соизмерима"),
              std::string::npos);
    // FE bytes with gaps have no short high level: no estimate.
    UartWave z;
    z.fd = 1e6;
    z.gap_bits = 3;
    const auto zs = z.samples(std::vector<uint8_t>(8, 0xFE), nullptr);
    EXPECT_NE(uart_estimate_baud(line_of(zs, z.fd), zs.size() - 1, "A.0").error.find("коротких"),
              std::string::npos);
}

TEST(UartEncode, FramesRowsAndChecks) {
    UartFormat f{8, Parity::Even, 1};
    // 0x03 has two ones: even parity bit 0; odd would be 1.
    EXPECT_EQ(uart_frame_bits(std::vector<uint8_t>{0x03}, f),
              (std::vector<uint8_t>{0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    f.parity = Parity::Odd;
    EXPECT_EQ(uart_frame_bits(std::vector<uint8_t>{0x03}, f).at(9), 1);
    EXPECT_EQ(uart_frame_bits(std::vector<uint8_t>{0x1F}, UartFormat{5, Parity::None, 2}),
              (std::vector<uint8_t>{0, 1, 1, 1, 1, 1, 1, 1}));

    // 10 kbaud at 1 µs a row: 100 rows a bit, 1000 a frame. The second frame
    // is cut at the last row.
    logic::GeneratorTable t;
    const std::vector<uint8_t> bytes = {0x00, 0xFF};
    const auto starts = uart_encode(t, 3, 100, 1e-6, 1e-4, bytes, {});
    EXPECT_EQ(starts, (std::vector<int>{100, 1100}));
    for (int i = 0; i < logic::kGeneratorRows; ++i) {
        const bool low = (i >= 100 && i < 1000) || (i >= 1100 && i < 1200);
        EXPECT_EQ((t.row(i) >> 3) & 1, low ? 0 : 1) << "row " << i;
        EXPECT_EQ(t.row(i) & ~0x08, 0) << "row " << i;
    }

    EXPECT_EQ(uart_encode_check(false, 8, "9600", 1e-6), no_generator_mode_text());
    EXPECT_NE(uart_encode_check(true, 7, "9600", 1e-6).find("(TxD)"), std::string::npos);
    EXPECT_EQ(uart_encode_check(true, 8, "x", 1e-6), parse_uart_baud("x").error);
    EXPECT_EQ(uart_encode_check(true, 8, "57600", 1e-5), low_generator_rate_text("115200", "Гц"));
    EXPECT_EQ(uart_encode_check(true, 15, "9600", 1e-5), "");
}

TEST(UartEncode, EncodedTableDecodesBack) {
    for (const UartFormat f : {UartFormat{8, Parity::None, 1}, UartFormat{7, Parity::Odd, 1},
                               UartFormat{5, Parity::None, 2}}) {
        logic::GeneratorTable t;
        const std::vector<uint8_t> bytes = {0x15, 0x0A, 0x1F, 0x00, 0x11};
        const auto starts = uart_encode(t, 5, 7, 1.0 / 150e3, 1.0 / 9600, bytes, f);
        std::vector<uint8_t> table(t.data().begin(), t.data().end());
        const auto got = uart_decode(line_of(table, 150e3, 5), 0, 1.0 / 9600, f);
        EXPECT_EQ(got.bytes, bytes);
        ASSERT_EQ(got.starts.size(), starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i)
            EXPECT_EQ(got.starts[i], static_cast<std::size_t>(starts[i]));
    }
}

TEST(SpiDecode, FourModesBothOrders) {
    const std::vector<uint8_t> mosi = {0x9F, 0x00, 0x01, 0x80, 0xA5, 0x3C};
    const std::vector<uint8_t> miso = {0xFF, 0xEF, 0x5A, 0x12, 0x00, 0xC3};
    for (int mode = 0; mode < 4; ++mode)
        for (bool lsb : {false, true}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + (lsb ? " LSB" : " MSB"));
            const auto s = testing::spi_wave(mosi, miso, mode, lsb, 5);
            SpiLines l{line_of(s, 1e6, 0), line_of(s, 1e6, 1), line_of(s, 1e6, 2), {}};
            const auto got = spi_decode(l, 0, SpiMode::from_mode(mode, lsb));
            EXPECT_EQ(got.mosi, mosi);
            EXPECT_EQ(got.miso, miso);
            ASSERT_EQ(got.first_edges.size(), mosi.size());
            // The first sampling edge of byte b: half a clock into it (with
            // CPHA 1 the edge at its very start only shifts data out).
            for (std::size_t b = 0; b < mosi.size(); ++b)
                EXPECT_EQ(got.first_edges[b], 20 + b * 80 + 5);
            EXPECT_DOUBLE_EQ(got.half_period, 5e-6);
        }
}

TEST(SpiDecode, EdgesMarkerAndChipSelect) {
    const std::vector<uint8_t> mosi = {0x12, 0x34, 0x56};
    const auto s = testing::spi_wave(mosi, {0, 0, 0}, 0, false, 4);
    SpiLines l{line_of(s, 1e6, 0), line_of(s, 1e6, 1), line_of(s, 1e6, 2), {}};
    // Mode 1 samples the falling edges instead: other bytes.
    EXPECT_NE(spi_decode(l, 0, SpiMode::from_mode(1)).mosi, mosi);
    // From a marker past the first byte's first edge: edges regroup.
    EXPECT_EQ(spi_decode(l, 20 + 64, SpiMode::from_mode(0)).mosi,
              (std::vector<uint8_t>{0x34, 0x56}));
    // Fewer than eight edges after the marker: nothing.
    EXPECT_TRUE(spi_decode(l, 20 + 64 * 2 + 8, SpiMode::from_mode(0)).mosi.empty());
    // A line without data: nothing.
    SpiLines empty = l;
    empty.miso = LogicLine{};
    EXPECT_TRUE(spi_decode(empty, 0, SpiMode::from_mode(0)).mosi.empty());
    // Chip select rising in the middle of the second byte drops that byte;
    // it falls again before the third.
    std::vector<uint8_t> cs;
    for (std::size_t j = 0; j < s.size(); ++j) cs.push_back(j >= 20 + 64 + 30 && j < 20 + 64 * 2);
    l.cs = line_of(cs, 1e6, 0);
    EXPECT_EQ(spi_decode(l, 0, SpiMode::from_mode(0)).mosi, (std::vector<uint8_t>{0x12, 0x56}));
}

TEST(SpiEncode, RowsDecodeBackAndChecks) {
    // Two bytes at 100 kHz with a 1 µs step: 5 rows a slot, 160 rows.
    for (int mode = 0; mode < 4; ++mode)
        for (bool lsb : {false, true}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + (lsb ? " LSB" : " MSB"));
            logic::GeneratorTable t;
            const SpiMode m = SpiMode::from_mode(mode, lsb);
            const std::vector<uint8_t> bytes = {0xC5, 0x3A};
            const auto starts = spi_encode(t, 2, 6, 40, 1e-6, 1e-5, bytes, m);
            EXPECT_EQ(starts, (std::vector<int>{40, 120}));
            int last_active = -1;
            for (int i = 0; i < logic::kGeneratorRows; ++i) {
                const int sck = (t.row(i) >> 6) & 1;
                if (i < 40 || i >= 200) {
                    EXPECT_EQ(sck, m.polarity) << "row " << i;
                }
                if (((t.row(i) >> 2) & 1) == 0) last_active = i;
            }
            EXPECT_LT(last_active, 200);
            std::vector<uint8_t> table(t.data().begin(), t.data().end());
            SpiLines l{line_of(table, 1e6, 6), line_of(table, 1e6, 2), line_of(table, 1e6, 2), {}};
            EXPECT_EQ(spi_decode(l, 0, m).mosi, bytes);
        }

    EXPECT_EQ(spi_encode_check(false, 8, 9, "100", 1e-6), no_generator_mode_text());
    EXPECT_NE(spi_encode_check(true, 0, 9, "100", 1e-6).find("(MOSI)"), std::string::npos);
    EXPECT_NE(spi_encode_check(true, 8, 1, "100", 1e-6).find("(SCK)"), std::string::npos);
    EXPECT_NE(spi_encode_check(true, 8, 8, "100", 1e-6).find("не могут быть"), std::string::npos);
    EXPECT_EQ(spi_encode_check(true, 8, 9, "1o0", 1e-6),
              "Задана не верная скорость обмена.\n1o0 - не является правильным целым числом.");
    EXPECT_EQ(spi_encode_check(true, 8, 9, "4", 1e-6),
              "Задайте, пожалуйста, тактовую частоту в пределах 5 - 1000 кГц.");
    EXPECT_EQ(spi_encode_check(true, 8, 9, "500", 1e-6), low_generator_rate_text("1000", "кГц"));
    EXPECT_EQ(spi_encode_check(true, 8, 9, "100", 1e-6), "");
}

TEST(DecoderTable, CellsKeysKeywordsRows) {
    EXPECT_EQ(byte_to_bin(0xA1), "10100001");
    EXPECT_EQ(byte_to_hex(0x0A), "0A");
    EXPECT_EQ(bin_to_byte("101"), 5);
    EXPECT_EQ(bin_to_byte(" 11111111 "), 255);
    EXPECT_FALSE(bin_to_byte("102"));
    EXPECT_FALSE(bin_to_byte("111111111"));
    EXPECT_EQ(hex_to_byte("fE"), 0xFE);
    EXPECT_FALSE(hex_to_byte("1G"));
    EXPECT_FALSE(hex_to_byte("   "));
    EXPECT_TRUE(cell_accepts(CellKind::Binary, U'1'));
    EXPECT_FALSE(cell_accepts(CellKind::Binary, U'2'));
    EXPECT_TRUE(cell_accepts(CellKind::Hex, U'f'));
    EXPECT_FALSE(cell_accepts(CellKind::Hex, U'g'));
    EXPECT_FALSE(cell_accepts(CellKind::Hex, U'ф'));
    EXPECT_EQ(cell_kind(3), CellKind::Binary);
    EXPECT_EQ(cell_kind(4), CellKind::Hex);

    const std::vector<std::string> names = {"A.0", "Ввод rxd", "A.2", "txd", "MOSI_x", "Rxd2"};
    EXPECT_EQ(default_channel(names, "RXD"), 1);
    EXPECT_EQ(default_channel(names, "TXD"), 3);
    EXPECT_EQ(default_channel(names, "MISO"), -1);

    EXPECT_EQ(result_table_rows(10), 65);
    EXPECT_EQ(result_table_rows(100), 101);
    const std::vector<std::string> cells = {"0A", " f", "", "11"};
    EXPECT_EQ(column_bytes(cells), (std::vector<uint8_t>{0x0A, 0x0F}));
}

}  // namespace
}  // namespace bench::decoders
