// Line sources against expectations computed here from the protocols' own
// timing rules: bit centres of UART frames, the sampling edges of the four
// SPI modes, I2C conditions and bits, 1-Wire slot lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/digital/digital.h"

namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Builds the lines from a sources array and an optional glitches array, with no glitches by
// default.
sim::DigitalLines make(const json& sources, const json& glitches = json::array()) {
    return sim::makeDigitalLines({{"sources", sources}, {"glitches", glitches}});
}

// Lines are indexed A.0..A.7 as 0..7 and B.0 onward from 8, as the B-line tests read B.0 at index
// 8.
bool at(const sim::DigitalLines& l, int line, double t) {
    return l.line[static_cast<size_t>(line)]->level(t);
}

// Level changes of one line in [from, to), found by stepping at `dt`
// (independent of the sources' own change reports).
struct Edge {
    // The first step at which the new level was seen, so up to one step after the real change.
    double t;
    bool rising;
};
// Changes shorter than dt can fall between steps and go unseen. Because t accumulates by repeated
// addition, step times drift slightly over long windows.
std::vector<Edge> edges(const sim::DigitalLines& l, int line, double from, double to, double dt) {
    std::vector<Edge> out;
    bool prev = at(l, line, from);
    for (double t = from + dt; t < to; t += dt) {
        const bool v = at(l, line, t);
        if (v != prev) out.push_back({t, v});
        prev = v;
    }
    return out;
}

TEST(Lines, UartFramesHaveTheirBitsAtTheBitCentres) {
    struct Case {
        double baud;
        int bits;
        std::string parity;
        double stop;
        Bytes data;
        std::vector<int> framing, parityErrors;
    };
    // framing_errors and parity_errors list the indexes of bytes whose stop bit is driven low or
    // whose parity bit is inverted.
    const Case cases[] = {
        {9600, 8, "none", 1, {0x55, 0x00, 0xFF, 0x41}, {}, {}},
        {115200, 8, "even", 1, {0x01, 0x03, 0x80}, {}, {1}},
        {19200, 7, "odd", 2, {0x7F, 0x2A}, {0}, {}},
        {300, 5, "mark", 1.5, {0x1F, 0x0A}, {}, {}},
        {57600, 9, "space", 1, {0xA5}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " " + c.parity);
        const double start = 2e-3, gap = 1e-4;
        const auto l = make({{{"type", "uart"},
                              {"line", "A.6"},
                              {"baud", c.baud},
                              {"data_bits", c.bits},
                              {"parity", c.parity},
                              {"stop_bits", c.stop},
                              {"bytes", c.data},
                              {"gap", gap},
                              {"start", start},
                              {"framing_errors", c.framing},
                              {"parity_errors", c.parityErrors}}});
        const double bit = 1 / c.baud;
        // Counts start, data and parity bits. The stop length is added separately because it may
        // be fractional: at 300 baud, 5 bits, mark, 1.5 stop, a frame is 8.5 / 300 + 1e-4 ≈ 28.43
        // ms.
        const int frameBits = 1 + c.bits + (c.parity == "none" ? 0 : 1);
        const double frame = (frameBits + c.stop) * bit + gap;
        EXPECT_TRUE(at(l, 6, start - bit / 2));  // idle before the first frame
        for (size_t i = 0; i < c.data.size(); ++i) {
            // Frames are expected back to back at a fixed pitch of the frame plus the gap,
            // including after a framing error.
            const double t0 = start + static_cast<double>(i) * frame;
            // Bit 0 is the start bit, so data bit k sits at centre(1 + k).
            auto centre = [&](int k) { return t0 + (k + 0.5) * bit; };
            EXPECT_FALSE(at(l, 6, centre(0))) << "start bit of byte " << i;
            int ones = 0;
            for (int k = 0; k < c.bits; ++k) {
                // Least significant bit first. For the nine-bit case with 0xA5, bit 8 is expected
                // low.
                const bool expected = (c.data[i] >> k) & 1;
                ones += expected;
                EXPECT_EQ(at(l, 6, centre(1 + k)), expected) << "byte " << i << " bit " << k;
            }
            int k = 1 + c.bits;
            if (c.parity != "none") {
                // An even parity bit is set when the ones are odd, an odd one when they are even,
                // and mark is 1 and space 0. Byte 1 (0x03, two ones, even) would give 0, but it is
                // listed in parityErrors, so 1 is expected.
                bool p = c.parity == "even"  ? ones % 2
                         : c.parity == "odd" ? ones % 2 == 0
                                             : c.parity == "mark";
                if (std::count(c.parityErrors.begin(), c.parityErrors.end(), int(i))) p = !p;
                EXPECT_EQ(at(l, 6, centre(k)), p) << "parity of byte " << i;
                ++k;
            }
            const bool framingError = std::count(c.framing.begin(), c.framing.end(), int(i)) > 0;
            // Only the centre of the first stop bit is checked; a framing error shows as a low
            // level there.
            EXPECT_EQ(at(l, 6, centre(k)), !framingError) << "stop bit of byte " << i;
        }
    }
}

TEST(Lines, UartBurstRepeatsAfterItsGap) {
    const double baud = 10000, repeatGap = 5e-3, start = 1e-3;
    const auto l = make({{{"type", "uart"},
                          {"line", 0},
                          {"baud", baud},
                          {"text", "AB"},
                          {"start", start},
                          {"repeat_gap", repeatGap}}});
    // Two frames of ten bits, then the gap: the next 'A' starts here.
    const double second = start + 20 / baud + repeatGap;
    EXPECT_TRUE(at(l, 0, second - 0.5 / baud));
    EXPECT_FALSE(at(l, 0, second + 0.5 / baud));
    EXPECT_TRUE(at(l, 0, second + 1.5 / baud));  // 'A' = 0x41, bit 0 set
    // Bit 1 of 0x41 is clear.
    EXPECT_FALSE(at(l, 0, second + 2.5 / baud));
}

TEST(Lines, SpiDataAreStableOnTheSamplingEdgeOfEveryMode) {
    const Bytes mosi = {0x9F, 0x00, 0xA5}, miso = {0x12, 0xEF, 0x80};
    for (int mode = 0; mode < 4; ++mode) {
        for (bool lsbFirst : {false, true}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + (lsbFirst ? " lsb" : " msb"));
            const double f = 1e6, start = 1e-4;
            const auto l =
                make({{{"type", "spi"},
                       {"lines", {{"cs", "A.1"}, {"sck", "A.2"}, {"mosi", "A.3"}, {"miso", "A.4"}}},
                       {"mode", mode},
                       {"lsb_first", lsbFirst},
                       {"frequency", f},
                       {"mosi", mosi},
                       {"miso", miso},
                       {"start", start}}});
            // CPOL is bit 1 of the mode and CPHA is bit 0.
            const bool cpol = mode & 2, cpha = mode & 1;
            EXPECT_EQ(at(l, 2, start / 2), cpol) << "clock idles at CPOL";
            EXPECT_TRUE(at(l, 1, start / 2)) << "select idles high";
            // Mode 0 and 3 sample on rising edges, 1 and 2 on falling ones.
            const bool sampleRising = cpol == cpha;
            // Three bytes at 1 MHz take 24 us, so the window from 1 us before start to 40 us after
            // holds the whole transfer. The 5 ns step is far below the 500 ns half period.
            const auto e = edges(l, 2, start - 1e-6, start + 40e-6, 5e-9);
            Bytes gotMosi, gotMiso;
            int bits = 0;
            uint8_t mo = 0, mi = 0;
            for (const Edge& x : e) {
                if (x.rising != sampleRising) continue;
                // Data must not change around the sampling edge.
                const double t = x.t;
                // Chip select is active low, so it must be low on every sampling edge.
                ASSERT_FALSE(at(l, 1, t)) << "select inactive on a clock edge";
                // Checking 100 ns on each side, a fifth of the half period, shows that MOSI does
                // not change at the sampling edge.
                ASSERT_EQ(at(l, 3, t - 100e-9), at(l, 3, t + 100e-9));
                const bool vo = at(l, 3, t), vi = at(l, 4, t);
                // MSB first puts the first sampled bit at position 7.
                const int pos = lsbFirst ? bits : 7 - bits;
                mo = static_cast<uint8_t>(mo | vo << pos);
                mi = static_cast<uint8_t>(mi | vi << pos);
                if (++bits == 8) {
                    gotMosi.push_back(mo);
                    gotMiso.push_back(mi);
                    bits = 0;
                    mo = mi = 0;
                }
            }
            EXPECT_EQ(gotMosi, mosi);
            EXPECT_EQ(gotMiso, miso);
            // Two edges per bit and 48 for the three bytes means that the clock makes no extra
            // transitions in the window.
            EXPECT_EQ(e.size(), 2 * 8 * mosi.size());
        }
    }
}

// Decodes SCL/SDA into "S", "Sr", "P" and bytes with their ACK bit ("A0"/"A1").
std::vector<std::string> decodeI2c(const sim::DigitalLines& l, int scl, int sda, double from,
                                   double to, double dt, std::vector<double>* rises = nullptr) {
    std::vector<std::string> out;
    // Previous levels of SCL and SDA are kept so that both edges and SDA changes during SCL high
    // can be found.
    bool pc = at(l, scl, from), pd = at(l, sda, from);
    int bits = 0, value = 0;
    bool inTransfer = false;
    for (double t = from + dt; t < to; t += dt) {
        const bool c = at(l, scl, t), d = at(l, sda, t);
        // An SDA change while SCL stays high is a condition: falling gives a start, written as Sr
        // if it comes before any stop, and rising gives a stop. Both reset the bit count.
        if (c && pc && d != pd) {
            if (!d) {
                out.push_back(inTransfer ? "Sr" : "S");
                inTransfer = true;
            } else {
                out.push_back("P");
                inTransfer = false;
            }
            bits = value = 0;
        } else if (c && !pc) {
            // Every rise is recorded, including those of ACK bits, so rises[8] is the first byte's
            // ACK.
            if (rises) rises->push_back(t);
            if (bits < 8) {
                value = value << 1 | d;
                ++bits;
            } else {
                char buf[16];
                // For example, address 0x50 written gives the byte 0xA0 and, when acknowledged,
                // "A0/A0".
                std::snprintf(buf, sizeof buf, "%02X/A%d", value, d ? 1 : 0);
                out.push_back(buf);
                bits = value = 0;
            }
        }
        pc = c;
        pd = d;
    }
    return out;
}

TEST(Lines, I2cTransactionsOnTheWire) {
    const double rate = 100e3;
    const auto l = make(
        {{{"type", "i2c"},
          {"lines", {{"scl", "A.5"}, {"sda", "A.6"}}},
          {"bit_rate", rate},
          {"start", 1e-4},
          {"transactions",
           {{{"address", 0x50}, {"data", {0x10}}},
            {{"address", 0x50}, {"read", true}, {"repeated_start", true}, {"data", {0x53, 0x63}}},
            {{"address", 0x3C}, {"data", {1, 2, 3}}, {"nack", 1}},
            {{"address", 0x11}, {"address_nack", true}}}}}});
    std::vector<double> rises;
    // SCL and SDA are A.5 and A.6, sampled at 0.1 us over 2 ms.
    const auto got = decodeI2c(l, 5, 6, 0, 2e-3, 0.1e-6, &rises);
    // Addresses appear shifted left with the read flag in bit 0: 0x50 → A0 or A1, 0x3C → 78, 0x11
    // → 22. The last read byte gets A1. With nack 1 the byte 02 is refused and 03 is never sent.
    // The refused address 0x11 is followed directly by P.
    const std::vector<std::string> expected = {"S",     "A0/A0", "10/A0", "Sr",    "A1/A0", "53/A0",
                                               "63/A1", "P",     "S",     "78/A0", "01/A0", "02/A1",
                                               "P",     "S",     "22/A1", "P"};
    EXPECT_EQ(got, expected);
    // Within a byte the clock runs at the bit rate.
    ASSERT_GT(rises.size(), 9u);
    // The first eight rises belong to the address byte, so their spacing must be 10 us at 100 kHz.
    for (size_t i = 1; i < 8; ++i) EXPECT_NEAR(rises[i] - rises[i - 1], 1 / rate, 0.2e-6);
}

TEST(Lines, I2cClockStretchingLengthensTheLowPhase) {
    const double rate = 400e3, stretch = 20e-6;
    const auto l =
        make({{{"type", "i2c"},
               {"lines", {{"scl", "B.0"}, {"sda", "B.1"}}},
               {"bit_rate", rate},
               {"start", 1e-5},
               {"transactions", {{{"address", 0x50}, {"data", {0xAA}}, {"stretch", stretch}}}}}});
    std::vector<double> rises;
    // B.0 and B.1 are indexes 8 and 9.
    const auto got = decodeI2c(l, 8, 9, 0, 1e-3, 0.05e-6, &rises);
    EXPECT_EQ(got, (std::vector<std::string>{"S", "A0/A0", "AA/A0", "P"}));
    ASSERT_GE(rises.size(), 10u);
    // The ninth rise is the ACK; the tenth comes one stretch late.
    EXPECT_NEAR(rises[9] - rises[8], 1 / rate + stretch, 0.2e-6);
}

TEST(Lines, OneWireSlotsFollowStandardSpeed) {
    const Bytes rom = {0x28, 0xFF, 0x64, 0x1E, 0x0F, 0x16, 0x03, 0x78};
    const auto l =
        make({{{"type", "onewire"},
               {"line", "A.7"},
               {"start", 1e-4},
               {"transactions",
                {{{"rom", "read"}, {"rom_code", rom}}, {{"rom", "skip"}, {"write", {0x44}}}}}}});
    // 20 ms at a 0.25 us step covers both transactions, each a reset, a presence pulse and bit
    // slots.
    const auto e = edges(l, 7, 0, 20e-3, 0.25e-6);
    // Low pulses: start and width.
    struct Pulse {
        double start, width;
    };
    std::vector<Pulse> pulses;
    // A pulse is a falling edge followed directly by a rising one; its width is the low time.
    for (size_t i = 0; i + 1 < e.size(); ++i)
        if (!e[i].rising && e[i + 1].rising) pulses.push_back({e[i].t, e[i + 1].t - e[i].t});
    ASSERT_GT(pulses.size(), 3u);
    size_t i = 0;
    std::vector<Bytes> transactions;
    while (i < pulses.size()) {
        // A pulse of at least 480 us is a reset and starts each transaction.
        ASSERT_GE(pulses[i].width, 480e-6) << "reset";
        const double release = pulses[i].start + pulses[i].width;
        ++i;
        ASSERT_LT(i, pulses.size());
        // The next pulse is the presence answer, which must start 15 to 60 us after the reset is
        // released and last 60 to 240 us.
        const double wait = pulses[i].start - release;
        EXPECT_GE(wait, 15e-6);
        EXPECT_LE(wait, 60e-6);
        EXPECT_GE(pulses[i].width, 60e-6);
        EXPECT_LE(pulses[i].width, 240e-6);
        ++i;
        Bytes bytes;
        int bits = 0, v = 0;
        while (i < pulses.size() && pulses[i].width < 480e-6) {
            // Bit slots: a 1 is a short low (< 15 us), a 0 holds past the sample point.
            EXPECT_TRUE(pulses[i].width < 15e-6 || pulses[i].width >= 15e-6 + 10e-6);
            if (i + 1 < pulses.size() && pulses[i + 1].width < 480e-6) {
                EXPECT_GE(pulses[i + 1].start - pulses[i].start, 60e-6);
            }
            // Bits are collected least significant first; a byte left incomplete at the next reset
            // is discarded.
            v |= (pulses[i].width < 15e-6 ? 1 : 0) << bits;
            if (++bits == 8) {
                bytes.push_back(static_cast<uint8_t>(v));
                bits = v = 0;
            }
            ++i;
        }
        transactions.push_back(bytes);
        if (transactions.size() == 2) break;
    }
    ASSERT_EQ(transactions.size(), 2u);
    // The first transaction is expected to be the Read ROM command 0x33 followed by the eight ROM
    // bytes, and the second Skip ROM 0xCC followed by the written byte.
    Bytes first = {0x33};
    first.insert(first.end(), rom.begin(), rom.end());
    EXPECT_EQ(transactions[0], first);
    EXPECT_EQ(transactions[1], (Bytes{0xCC, 0x44}));
}

TEST(Lines, ClockCounterAndRandomAreFunctionsOfTime) {
    const auto l =
        make({{{"type", "clock"}, {"line", "B.0"}, {"frequency", 1000}, {"duty", 0.25}},
              {{"type", "counter"}, {"lines", {"B.1", "B.2"}}, {"rate", 100}, {"bit", 1}},
              {{"type", "random"}, {"line", "B.3"}, {"rate", 1e4}, {"seed", 5}},
              {{"type", "constant"}, {"line", "B.4"}, {"level", 1}}});
    // At 1 kHz with duty 0.25 the line is high for the first 0.25 ms of each period: 0.1 ms into
    // it is high and 0.3 ms is low.
    EXPECT_TRUE(at(l, 8, 0.0101));
    EXPECT_FALSE(at(l, 8, 0.0103));
    // Counter at 100/s from bit 1: B.1 = bit 1, B.2 = bit 2 of floor(t * 100).
    for (double t : {0.005, 0.025, 0.035, 0.065, 0.135}) {
        // For example, t = 0.035 gives n = 3, so B.1 reads bit 1 (set) and B.2 reads bit 2
        // (clear).
        const int n = static_cast<int>(std::floor(t * 100));
        EXPECT_EQ(at(l, 9, t), bool((n >> 1) & 1)) << t;
        EXPECT_EQ(at(l, 10, t), bool((n >> 2) & 1)) << t;
    }
    int ones = 0;
    // A thousand samples at the middles of 100 us intervals should be about half high.
    for (int k = 0; k < 1000; ++k) ones += at(l, 11, (k + 0.5) * 1e-4);
    EXPECT_GT(ones, 400);
    EXPECT_LT(ones, 600);
    // Two reads at the same time must agree, so the level depends on time alone.
    EXPECT_EQ(at(l, 11, 0.12345), at(l, 11, 0.12345));
    EXPECT_TRUE(at(l, 12, 3.0));
    EXPECT_FALSE(at(l, 13, 3.0));  // unassigned lines stay low
}

TEST(Lines, GlitchesInvertShortWindows) {
    const auto l =
        make({{{"type", "constant"}, {"line", "A.0"}, {"level", 1}}},
             {{{"line", "A.0"}, {"at", 1e-3}, {"width", 100e-9}, {"period", 1e-3}, {"count", 3}},
              {{"line", "A.1"}, {"at", 5e-3}, {"width", 1e-6}}});
    // A.0 is held high, so each 100 ns glitch at 1, 2 and 3 ms shows as a low window.
    EXPECT_TRUE(at(l, 0, 1e-3 - 1e-9));
    EXPECT_FALSE(at(l, 0, 1e-3 + 50e-9));
    EXPECT_TRUE(at(l, 0, 1e-3 + 150e-9));
    EXPECT_FALSE(at(l, 0, 3e-3 + 50e-9));
    EXPECT_TRUE(at(l, 0, 4e-3 + 50e-9));  // three only
    // A.1 has no source and sits low, so its glitch shows as high.
    EXPECT_TRUE(at(l, 1, 5e-3 + 0.5e-6));
    // The sampler that walks the reported changes sees the glitch too.
    const auto s = sim::sampleLines(l, 0.9e-3 + 5e-9, 10e-9, 40000);
    int low = 0;
    for (uint16_t w : s) low += !(w & 1);
    EXPECT_EQ(low, 10);
}

TEST(Lines, BadDescriptionsSayWhereTheyAre) {
    struct Case {
        json digital;
        std::string says;
    };
    const Case cases[] = {
        {{{"sources", {{{"type", "uart"}, {"line", "C.1"}}}}}, "digital.sources[0].line"},
        {{{"sources", {{{"type", "uart"}, {"line", "A.1"}, {"parity", "sometimes"}}}}}, "parity"},
        {{{"sources", {{{"type", "clock"}, {"line", 3}}, {{"type", "constant"}, {"line", "A.3"}}}}},
         "driven by another source"},
        {{{"sources", {{{"type", "laser"}, {"line", 3}}}}}, "\"laser\""},
        {{{"sources", {{{"type", "spi"}, {"lines", {{"cs", "A.1"}}}}}}}, "sck"},
        {{{"sources", {{{"type", "clock"}, {"line", 3}, {"frequency", -1}}}}}, "frequency"},
        {{{"glitches", {{{"line", "A.0"}, {"width", 1e-3}, {"period", 1e-4}}}}}, "period"},
        {{{"loopback", "yes"}}, "loopback"},
        {{{"i2c", {{"devices", {{{"type", "flash"}, {"address", 3}}}}}}}, "\"flash\""},
        {{{"i2c", {{"devices", {{{"address", 80}}, {{"address", 80}}}}}}}, "used twice"},
        {{{"bus_a_reversed", 1}}, "bus_a_reversed"},
        {{{"colour", "blue"}}, "unknown key \"colour\""},
        {"demos", "\"demo\""},
    };
    for (const Case& c : cases) {
        try {
            // The path passed in must appear in every message, so errors can be traced to their
            // device.
            sim::checkDigitalConfig(c.digital, "device x.digital");
            ADD_FAILURE() << "accepted: " << c.digital.dump();
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("device x.digital"), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
        }
    }
}

TEST(Lines, DemoPresetPutsEachProtocolOnItsLines) {
    // A preset name given as a string is expanded into a full description that makeDigitalLines
    // accepts.
    const json demo = sim::checkDigitalConfig("demo", "digital");
    const auto l = sim::makeDigitalLines(demo);
    // Every A line moves within a few milliseconds.
    for (int k = 0; k < 8; ++k) {
        // Each A line must change at least once in the first 10 ms.
        const auto e = edges(l, k, 0, 10e-3, 0.5e-6);
        EXPECT_FALSE(e.empty()) << "A." << k;
    }
    // The preset's I2C traffic on A.5 and A.6 must begin with a start and an acknowledged byte A0.
    const auto i2c = decodeI2c(l, 5, 6, 0, 4e-3, 0.1e-6);
    ASSERT_GE(i2c.size(), 3u);
    EXPECT_EQ(i2c[0], "S");
    EXPECT_EQ(i2c[1], "A0/A0");
    // A preset with one setting changed.
    const json older =
        sim::checkDigitalConfig({{"preset", "demo"}, {"bus_a_reversed", false}}, "d");
    EXPECT_EQ(older["bus_a_reversed"], false);
    EXPECT_EQ(older["sources"], demo["sources"]);
}

}  // namespace
