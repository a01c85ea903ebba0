// Encoder -> generator -> capture -> decoder on the virtual instrument: the
// encoded table is uploaded, played on bus B with the lines wired back to
// bus A (loopback), captured in the same run, and decoded through the
// logic analyser's channel access functions.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "benchscope/decoders/spi.h"
#include "benchscope/decoders/uart.h"
#include "benchscope/logic/lan_data.h"
#include "benchscope/logic/lan_jobs.h"
#include "simulator/bench.h"
#include "tests/benchscope/logic/lan_device_fixture.h"

namespace bench::decoders {
namespace {

using logic::BusBMode;
using logic::GeneratorTable;
using logic::LanCapture;
using logic::LanData;
using logic::LanRunInputs;

class DecoderRoundTrip : public logic::LanDeviceTest {
protected:
    DecoderRoundTrip() : LanDeviceTest("orvx2_0023") {}

    // Plays the table at knob index `rate_index` and returns the logic data
    // the page would hold: bus A captured, bus B the generator table.
    LanData play(const GeneratorTable& table, int rate_index) {
        sim::Bench::instance().setDigital(serial_, {{"loopback", true}});
        EXPECT_EQ(logic::upload_generator(session_.link(), logic::generator_upload(table)), "");
        LanRunInputs in;
        in.reading =
            logic::resolve_lan_reading({rate_index, BusBMode::Generator, false, true}, in.options);
        const logic::LanRunParams p = logic::build_lan_run_params(in);
        logic::LanAcquisitionState st;
        st.begin(p, in.reading, in.options, true, 0);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        logic::LanBufferJob(session_.link(), st).execute([&] {
            return std::chrono::steady_clock::now() > give_up;
        });
        EXPECT_TRUE(st.data_ready);
        logic::release_generator_outputs(session_.link());
        LanData d;
        if (st.data_ready) d.capture = st.take_capture();
        d.generator = table;
        d.generator_on = true;
        d.generator_td = 1 / logic::lan_rate_hz(rate_index);
        return d;
    }

    static LogicLine line(const LanData& d, int ch) {
        const std::size_t n = d.get_lan_ch_count(ch);
        return LogicLine{d.get_lan_ch_data(ch), LanData::lan_ch_bit(ch), d.get_lan_ch_Td(ch), n};
    }
};

TEST_F(DecoderRoundTrip, UartBytesComeBack) {
    struct Case {
        int rate_index;  // 31: 1 MHz, 25: 400 kHz
        int baud;
        UartFormat format;
        int tx;  // B.tx, captured on A.tx
    };
    for (const Case& c :
         {Case{31, 115200, {8, Parity::None, 1}, 3}, Case{25, 19200, {7, Parity::Odd, 1}, 6},
          Case{31, 57600, {5, Parity::None, 2}, 0}}) {
        SCOPED_TRACE(std::to_string(c.baud) + " baud");
        GeneratorTable table;
        const double tgen = 1 / logic::lan_rate_hz(c.rate_index);
        ASSERT_EQ(uart_encode_check(true, 8 + c.tx, std::to_string(c.baud), tgen), "");
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 16; ++i)
            bytes.push_back(
                static_cast<uint8_t>((i * 45 + 0x1D) & ((1 << c.format.data_bits) - 1)));
        const auto starts = uart_encode(table, c.tx, 20, tgen, 1.0 / c.baud, bytes, c.format);
        const LanData d = play(table, c.rate_index);
        ASSERT_EQ(d.capture.countA(), 1544u);
        // The generator's own channel and its loopback on bus A agree.
        for (int ch : {8 + c.tx, c.tx}) {
            const auto got = uart_decode(line(d, ch), 0, 1.0 / c.baud, c.format);
            ASSERT_FALSE(got.bytes.empty());
            // Frames cut by the table's end are not written whole.
            const std::size_t whole = got.bytes.size();
            EXPECT_GE(whole + 1, starts.size());
            EXPECT_EQ(got.bytes, std::vector<uint8_t>(bytes.begin(), bytes.begin() + whole));
            for (std::size_t i = 0; i < whole; ++i)
                EXPECT_EQ(got.starts[i], static_cast<std::size_t>(starts[i]));
        }
    }
}

TEST_F(DecoderRoundTrip, SpiBytesComeBackInEveryMode) {
    const std::vector<uint8_t> bytes = {0x9F, 0x01, 0x80, 0x5A, 0xC3, 0x7E};
    for (int mode = 0; mode < 4; ++mode)
        for (bool lsb : {false, true}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + (lsb ? " LSB" : " MSB"));
            const SpiMode m = SpiMode::from_mode(mode, lsb);
            GeneratorTable table;
            const double tgen = 1 / logic::lan_rate_hz(31);
            ASSERT_EQ(spi_encode_check(true, 8 + 4, 8 + 1, "100", tgen), "");
            spi_encode(table, 4, 1, 30, tgen, 1e-5, bytes, m);
            const LanData d = play(table, 31);
            ASSERT_EQ(d.capture.countA(), 1544u);
            // MOSI and SCK looped back onto A.4 and A.1; MISO read from the
            // generator's own B.4.
            SpiLines l{line(d, 1), line(d, 4), line(d, 12), {}};
            const auto got = spi_decode(l, 0, m);
            EXPECT_EQ(got.mosi, bytes);
            EXPECT_EQ(got.miso, bytes);
        }
}

}  // namespace
}  // namespace bench::decoders
