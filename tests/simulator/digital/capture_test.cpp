// Logic-analyser capture and pattern generator through the wire, checked
// with the host-side assembly of lan_host.h. Counters on the lines, started
// at the moment of the request, make every sample say which sample it is.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/simulator/core/sim_fixture.h"
#include "tests/simulator/digital/lan_host.h"

namespace {

using lanhost::Bytes;
using nlohmann::json;
using simtest::request;

constexpr const char* kId = "orvx2_000001";
constexpr double kFixedRates[5] = {8e6, 6e6, 4e6, 24e6 / 9, 2e6};

json counterLines(double rate, double delay, int busBFirstBit, bool reversed = true) {
    return {{"bus_a_reversed", reversed},
            {"sources",
             {{{"type", "counter"},
               {"lines", {"A.0", "A.1", "A.2", "A.3", "A.4", "A.5", "A.6", "A.7"}},
               {"rate", rate},
               {"delay", delay}},
              {{"type", "counter"},
               {"lines", {"B.0", "B.1", "B.2", "B.3", "B.4", "B.5", "B.6", "B.7"}},
               {"rate", rate},
               {"bit", busBFirstBit},
               {"delay", delay}}}}};
}

class Capture : public simtest::SimTest {
protected:
    void SetUp() override {
        configure({{"speed", "max"}, {"reenumerate_ms", 0}, {"devices", {{{"serial", kId}}}}});
        openLink();
    }

    // Counters that read 0 at the first sample of the next run.
    void countSamples(double rate, int busBFirstBit = 8, bool reversed = true) {
        bench.setDigital(kId, counterLines(rate, bench.now(), busBFirstBit, reversed));
    }

    // Sends request 7 and reads the way the buffered reading thread does;
    // the receive area as it leaves the reads. Empty when nothing came.
    Bytes runBuffered(int code, uint16_t clock, uint16_t word, const Bytes& params) {
        EXPECT_EQ(write(request(7, clock, word, params)), SI_SUCCESS);
        Bytes area(3460, 0);
        if (code <= 2) {
            auto r = read(128, 5000);
            if (r.bytes.size() != 128) return {};
            std::copy(r.bytes.begin(), r.bytes.end(), area.begin());
            return area;
        }
        auto first = read(512, 5000);
        if (first.bytes.size() != 512) return {};
        std::copy(first.bytes.begin(), first.bytes.end(), area.begin() + 512);
        const struct {
            uint16_t block;
            size_t size, keep, at;
        } blocks[] = {{1, 512, 512, 1024}, {2, 388, 384, 1536}, {3, 137, 137, 0}};
        for (const auto& b : blocks) {
            const auto r = exchange(6, b.block, 0, {}, static_cast<uint32_t>(b.size));
            EXPECT_EQ(r.bytes.size(), b.size) << "block " << b.block;
            if (r.bytes.size() != b.size) return {};
            std::copy_n(r.bytes.begin(), b.keep, area.begin() + static_cast<std::ptrdiff_t>(b.at));
        }
        return area;
    }
};

void expectConsecutive(const Bytes& v, const char* what) {
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] != static_cast<uint8_t>(v[i - 1] + 1)) {
            ADD_FAILURE() << what << ": sample " << i << " is " << int(v[i]) << " after "
                          << int(v[i - 1]);
            return;
        }
}

// Every rate code, with and without trigger: the record is complete, in time
// order once assembled, sampled at the code's rate, and the trigger sample
// sits at the pretrigger index.
TEST_F(Capture, EveryRateCodeAssemblesInTimeOrder) {
    struct Case {
        int code;
        double fd;  // knob rate for codes 5 (ignored by codes 0..4)
        bool trigger;
        int pretrigger;
        bool sixteen;
        uint8_t maskValue;  // bus A value that triggers
    };
    const Case cases[] = {
        {0, 0, false, 0, false, 0},         {1, 0, true, 0, false, 0x5A},
        {2, 0, true, 0, false, 0x03},       {3, 0, false, 0, false, 0},
        {3, 0, true, 8, false, 0x5A},       {3, 0, true, 8, false, 0x0C},
        {4, 0, true, 8, false, 0x5A},       {4, 0, true, 8, false, 0x0F},
        {4, 0, true, 8, false, 0x10},       {5, 1e6, false, 0, false, 0},
        {5, 1e3, true, 8, false, 0x5A},     {5, 100e3, true, 32, false, 0x21},
        {5, 250e3, true, 120, false, 0x5A}, {5, 400e3, true, 120, false, 0x7A},
        {5, 100e3, false, 0, true, 0},      {5, 24e6 / 7, true, 1, false, 0xF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " fd " + std::to_string(c.fd) +
                     " pretrigger " + std::to_string(c.pretrigger) + " mask " +
                     std::to_string(c.maskValue));
        const double fd = c.code <= 4 ? kFixedRates[c.code] : 24e6 / std::lround(24e6 / c.fd);
        countSamples(fd);
        // Mask text: first character = channel 7.
        std::string text;
        for (int k = 7; k >= 0; --k) text += (c.maskValue >> k) & 1 ? '1' : '0';
        const lanhost::Mask m = lanhost::maskOf(text.c_str());
        Bytes p(9, 0);
        p[0] = static_cast<uint8_t>(c.code);
        p[1] = c.sixteen ? 0x80 : 0x00;
        if (c.trigger) {
            p[2] = 0x80 | 0x40 | 0x10;  // on, mask, bus A
            p[5] = m.valueLsb;          // bus A with LanBusAInverse
            p[6] = m.careLsb;
            p[7] = static_cast<uint8_t>(c.pretrigger);
        }
        const Bytes area = runBuffered(c.code, lanhost::clockWord(fd), 0, p);
        ASSERT_FALSE(area.empty());
        lanhost::Run run;
        run.code = c.code;
        run.sixteen = c.sixteen;
        run.trigger = c.trigger;
        run.pretrigger = c.pretrigger;
        const auto cap = lanhost::assemble(run, area);
        const size_t expected = c.code <= 2 ? 128 : c.code <= 4 ? 1160 : c.sixteen ? 772 : 1544;
        ASSERT_EQ(cap.a.size(), expected);
        expectConsecutive(cap.a, "bus A");
        if (c.sixteen) {
            ASSERT_EQ(cap.b.size(), 772u);
            // Bus B counts the upper byte of the sample number.
            for (size_t i = 0; i < cap.a.size(); ++i)
                ASSERT_EQ(cap.a[i] + 256 * cap.b[i], static_cast<int>(i)) << i;
        }
        if (!c.trigger) {
            EXPECT_EQ(cap.a[0], 0);  // the run starts at once
            continue;
        }
        // Codes 3..5 need a full ring before the trigger counts.
        const int ringNeeded = c.code <= 2 ? 0 : c.code <= 4 ? 8 : c.pretrigger - 1;
        int first = c.maskValue;
        while (first < ringNeeded) first += 256;
        const int pre = c.code <= 2 ? 0 : c.code <= 4 ? 8 : c.pretrigger - 1;
        EXPECT_EQ(cap.pretrigger, pre);
        EXPECT_EQ(cap.a[static_cast<size_t>(pre)], c.maskValue);
        EXPECT_EQ(cap.a[0], static_cast<uint8_t>(first - pre));
    }
}

// The mask compares only the cared-for channels, and the device side of a
// mask follows the device's bit order.
TEST_F(Capture, MaskTriggerHonoursCareBitsAndBitOrder) {
    for (bool reversed : {true, false}) {
        SCOPED_TRACE(reversed ? "newer device" : "older device");
        const double fd = 100e3;
        countSamples(fd, 8, reversed);
        const lanhost::Mask m = lanhost::maskOf("1x0x1x0x");
        Bytes p(9, 0);
        p[0] = 5;
        p[2] = 0x80 | 0x40 | 0x10;
        p[5] = reversed ? m.valueLsb : m.valueMsb;
        p[6] = reversed ? m.careLsb : m.careMsb;
        p[7] = 16;
        const Bytes area = runBuffered(5, lanhost::clockWord(fd), 0, p);
        ASSERT_FALSE(area.empty());
        lanhost::Run run;
        run.trigger = true;
        run.pretrigger = 16;
        run.inverse = reversed;
        const auto cap = lanhost::assemble(run, area);
        expectConsecutive(cap.a, "bus A");
        // First sample >= 15 with bit 7 set, bit 5 clear, bit 3 set, bit 1 clear.
        int j = 15;
        while ((j & 0xAA) != 0x88) ++j;
        EXPECT_EQ(cap.a[15], static_cast<uint8_t>(j));
    }
}

// Edge triggers on either bus and in both directions, at the slow and the
// fast rate codes.
TEST_F(Capture, EdgeTriggerFindsTheFirstEdgeAfterTheRing) {
    struct Case {
        int code;
        bool busA;
        int channel;
        bool rising;
        int pretrigger;
    };
    const Case cases[] = {{5, true, 3, true, 32},   {5, true, 3, false, 32}, {5, false, 1, true, 8},
                          {5, false, 2, false, 64}, {0, false, 0, true, 0},  {3, false, 1, true, 8},
                          {4, false, 0, false, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + (c.busA ? " A." : " B.") +
                     std::to_string(c.channel) + (c.rising ? " rising" : " falling"));
        const double fd = c.code <= 4 ? kFixedRates[c.code] : 200e3;
        // Bus B counts from bit 2: B.k is bit k + 2 of the sample number.
        countSamples(fd, 2);
        Bytes p(9, 0);
        p[0] = static_cast<uint8_t>(c.code);
        p[2] = static_cast<uint8_t>(0x80 | (c.rising ? 0x20 : 0));
        if (c.code <= 4) {
            p[4] = static_cast<uint8_t>(c.channel + (c.rising ? 8 : 0));
        } else if (c.busA) {
            p[2] |= 0x10;
            p[5] = static_cast<uint8_t>(1 << (7 - c.channel));
        } else {
            p[4] = static_cast<uint8_t>(c.channel * 16 + (c.rising ? 0x80 : 0));
            p[5] = static_cast<uint8_t>(1 << c.channel);
        }
        p[7] = static_cast<uint8_t>(c.pretrigger);
        const Bytes area = runBuffered(c.code, lanhost::clockWord(fd), 0, p);
        ASSERT_FALSE(area.empty());
        lanhost::Run run;
        run.code = c.code;
        run.trigger = true;
        run.pretrigger = c.pretrigger;
        const auto cap = lanhost::assemble(run, area);
        expectConsecutive(cap.a, "bus A");
        const int bit = c.busA ? c.channel : c.channel + 2;
        const int pre = c.code <= 2 ? 0 : c.code <= 4 ? 8 : c.pretrigger - 1;
        const int ringNeeded = pre;
        int j = std::max(ringNeeded, 1);
        auto at = [&](int n) { return (n >> bit) & 1; };
        while (!(c.rising ? (!at(j - 1) && at(j)) : (at(j - 1) && !at(j)))) ++j;
        EXPECT_EQ(cap.a[static_cast<size_t>(pre)], static_cast<uint8_t>(j));
    }
}

// Passing N impulses: the edge trigger on the same channel then takes the
// edge after the N-th. The pass word carries N in its two counters.
TEST_F(Capture, PassImpulsesSkipTheCountedEdges) {
    for (int n : {1, 3, 255, 256, 257}) {
        SCOPED_TRACE(n);
        const double fd = 1e6;
        countSamples(fd, 8);
        Bytes p(9, 0);
        p[0] = 5;
        p[1] = 0x80;                // 16 channels: the whole sample number is seen
        p[2] = 0x80 | 0x20 | 0x10;  // edge, rising, bus A
        p[5] = 1 << (7 - 3);        // A.3, reversed order
        p[3] = 0x80 | 0x40 | 0x20;  // pass on bus A, rising impulses
        p[8] = 1 << (7 - 3);
        const Bytes area = runBuffered(5, lanhost::clockWord(fd), lanhost::passWord(n), p);
        ASSERT_FALSE(area.empty());
        lanhost::Run run;
        run.sixteen = true;
        run.trigger = true;
        run.pass = true;
        const auto cap = lanhost::assemble(run, area);
        // A.3 rises at samples 8, 24, 40, ...: passed n of them, the next one triggers.
        EXPECT_EQ(cap.a[0] + 256 * cap.b[0], 8 + 16 * n);
    }
    EXPECT_EQ(lanhost::passWord(256), 0x0100);
    EXPECT_EQ(lanhost::passWord(257), 0x0201);
    EXPECT_EQ(lanhost::passWord(255), 0x01FF);
}

TEST_F(Capture, NothingArrivesUntilTheTriggerHolds) {
    bench.setDigital(kId, json::object());  // all lines low
    Bytes p(9, 0);
    p[0] = 5;
    p[2] = 0x80 | 0x40 | 0x10;
    p[5] = 0x01;
    p[6] = 0x01;
    ASSERT_EQ(write(request(7, lanhost::clockWord(1e6), 0, p)), SI_SUCCESS);
    const auto r = read(512, 200);
    EXPECT_EQ(r.status, SI_READ_TIMED_OUT);
    EXPECT_TRUE(r.bytes.empty());
    // Stop ends the wait; the device answers other requests.
    ASSERT_EQ(write(request(0)), SI_SUCCESS);
    EXPECT_EQ(exchange(4).bytes, (Bytes{0xAA}));
}

// The external clock: one sample per chosen edge of a bus B line.
TEST_F(Capture, ExternalClockSamplesOnTheChosenEdge) {
    for (bool rising : {true, false}) {
        SCOPED_TRACE(rising ? "rising" : "falling");
        const double f = 50e3, t0 = bench.now();
        // B.5 rises at t0 + (k + 1/4) / f and falls at t0 + (k + 3/4) / f;
        // the counter on bus A reads k at the k-th chosen edge.
        const double edge = rising ? 0.25 : 0.75;
        json d = counterLines(f, t0 + (edge - 0.5) / f, 8);
        d["sources"][1] = {
            {"type", "clock"}, {"line", "B.5"}, {"frequency", f}, {"delay", t0 + 0.25 / f}};
        bench.setDigital(kId, d);
        Bytes p(9, 0);
        p[0] = 5;
        p[1] = 0x20;
        p[4] = static_cast<uint8_t>(5 + (rising ? 8 : 0));
        const Bytes area = runBuffered(5, 0, 0, p);
        ASSERT_FALSE(area.empty());
        const auto cap = lanhost::assemble(lanhost::Run{}, area);
        EXPECT_EQ(cap.a[0], 0);
        expectConsecutive(cap.a, "bus A");
    }
}

// Streamed reading: bus A flows at once, at the clock word's rate, in the
// host's 512-byte blocks.
TEST_F(Capture, StreamFlowsAtTheClockRate) {
    const double fd = 24e6 / 240;
    countSamples(fd);
    Bytes p(9, 0);
    p[0] = 6;
    p[2] = 0x80 | 0x40 | 0x10;  // the host triggers streams itself
    p[5] = 0xFF;
    p[6] = 0xFF;
    p[7] = 10;
    const double t0 = bench.now();
    ASSERT_EQ(write(request(7, lanhost::clockWord(fd), 0, p)), SI_SUCCESS);
    Bytes all;
    for (int block = 0; block < 16; ++block) {
        const auto r = read(512, 2000);
        ASSERT_EQ(r.bytes.size(), 512u);
        all.insert(all.end(), r.bytes.begin(), r.bytes.end());
    }
    for (auto& v : all) v = lanhost::reverse(v);
    EXPECT_EQ(all[0], 0);
    expectConsecutive(all, "stream");
    // 8192 samples at 100 kHz take 81.92 ms of virtual time.
    EXPECT_NEAR(bench.now() - t0, 8192 / fd, 2e-3);
    ASSERT_EQ(write(request(0)), SI_SUCCESS);
}

// ---------------------------------------------------------------------------
// Generator

class Generator : public Capture {
protected:
    void upload(const Bytes& table) {
        for (const auto& w : lanhost::fullUpload()) {
            const Bytes chunk(table.begin() + w.row, table.begin() + w.row + w.count);
            const auto r = exchange(8, static_cast<uint16_t>(w.bank),
                                    static_cast<uint16_t>(w.offset), chunk, 1);
            ASSERT_EQ(r.bytes, (Bytes{0x00}));
        }
    }
    static Bytes pattern(uint32_t seed) {
        Bytes t(1544);
        for (auto& v : t) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<uint8_t>(seed >> 24);
        }
        return t;
    }
};

TEST_F(Generator, LoopbackCapturesTheTableOnce) {
    bench.setDigital(kId, {{"loopback", true}});
    const Bytes table = pattern(7);
    upload(table);
    const double fd = 100e3;
    Bytes p(9, 0);
    p[0] = 5;
    p[1] = 0x40;
    const double t0 = bench.now();
    const Bytes area = runBuffered(5, lanhost::clockWord(fd), 0, p);
    ASSERT_FALSE(area.empty());
    lanhost::Run run;
    run.generator = true;
    const auto cap = lanhost::assemble(run, area);
    EXPECT_EQ(cap.a, table);
    // Bus B itself shows the steps; the outputs are released after the run.
    const double td = 1 / fd;
    for (int j : {0, 1, 700, 1543})
        EXPECT_EQ(bench.digitalInputs(kId, t0 + (j + 0.5) * td) >> 8, table[j]) << j;
    EXPECT_EQ(bench.digitalInputs(kId, t0 + 1544.5 * td) >> 8, 0);
}

TEST_F(Generator, HeldOutputsStayUntilReleased) {
    bench.setDigital(kId, {{"loopback", {{"A.2", "B.7"}}}});
    Bytes table = pattern(9);
    table.back() = 0xA5;
    upload(table);
    Bytes p(9, 0);
    p[0] = 5;
    p[1] = 0x40 | 0x10;
    const double t0 = bench.now();
    ASSERT_FALSE(runBuffered(5, lanhost::clockWord(1e6), 0, p).empty());
    const double later = t0 + 0.01;
    ASSERT_GE(bench.now(), t0 + 1543e-6);  // the run is over
    EXPECT_EQ(bench.digitalInputs(kId, later) >> 8, 0xA5);
    EXPECT_EQ(bench.digitalInputs(kId, later) & 0xFF, 0x04);  // A.2 follows B.7
    ASSERT_EQ(write(request(9)), SI_SUCCESS);
    EXPECT_EQ(bench.digitalInputs(kId, bench.now() + 1e-3), 0);
}

TEST_F(Generator, CyclicRangePlaysTheSelectedRows) {
    bench.setDigital(kId, {{"loopback", true}});
    const Bytes table = pattern(11);
    // Rows 200..299 selected: bank 1, sixteen 64-byte writes from row 200 on.
    const int first = 200, n = 100;
    for (int i = 0; i < 16; ++i) {
        Bytes chunk(64, 0);
        for (int k = 0; k < 64; ++k) {
            const int row = first + i * 64 + k;
            chunk[static_cast<size_t>(k)] = row < 1544 ? table[static_cast<size_t>(row)] : 0;
        }
        ASSERT_EQ(exchange(8, 1, static_cast<uint16_t>(i * 64), chunk, 1).bytes, (Bytes{0}));
    }
    Bytes p(9, 0);
    p[0] = 5;
    p[1] = 0x48;
    const Bytes area = runBuffered(5, lanhost::clockWord(50e3), static_cast<uint16_t>(n), p);
    ASSERT_FALSE(area.empty());
    lanhost::Run run;
    run.generator = true;
    const auto cap = lanhost::assemble(run, area);
    for (size_t j = 0; j < cap.a.size(); ++j) ASSERT_EQ(cap.a[j], table[first + j % n]) << j;
    ASSERT_EQ(write(request(0)), SI_SUCCESS);
}

}  // namespace
