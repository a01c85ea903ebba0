// The instrument's I2C port (request 14) against the simulated bus: the
// terminal's exchange as the host performs it (transmit data through
// request 8, the exchange, the 2-byte answer, the received bytes through
// request 6).
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/simulator/core/sim_fixture.h"

namespace {

using nlohmann::json;
using simtest::Bytes;
using simtest::request;

constexpr const char* kId = "orvx2_000001";

// -round(24 MHz / (rate * 3000)) mod 256, the rate in kbit/s.
uint8_t rateByte(int kbps) {
    const long d = std::lround(24e6 / (kbps * 3000.0));
    return static_cast<uint8_t>(((-d) % 256 + 256) % 256);
}

class I2c : public simtest::SimTest {
protected:
    void SetUp() override {
        configure({{"speed", "max"}, {"reenumerate_ms", 0}, {"devices", {{{"serial", kId}}}}});
        openLink();
    }

    void transmit(const Bytes& data) {
        for (size_t off = 0; off < data.size(); off += 64) {
            Bytes chunk(
                data.begin() + static_cast<std::ptrdiff_t>(off),
                data.begin() + static_cast<std::ptrdiff_t>(std::min(off + 64, data.size())));
            ASSERT_EQ(exchange(8, 1, static_cast<uint16_t>(off), chunk, 1).bytes, (Bytes{0}));
        }
    }

    // One exchange; the answer (bytes not exchanged), or nothing on time-out.
    std::optional<int> run(int count, uint8_t address, uint8_t flags, int kbps = 100) {
        EXPECT_EQ(write(request(14, static_cast<uint16_t>(count),
                                static_cast<uint16_t>(address << 8 | rateByte(kbps)), {flags})),
                  SI_SUCCESS);
        const auto r = read(2, 2000);
        if (r.bytes.size() != 2) return std::nullopt;
        return r.bytes[0] | r.bytes[1] << 8;
    }

    // What the host reads back after a read: block 0, and block 1 past 512.
    Bytes received(int count) {
        Bytes out = exchange(6, 0, 0, {}, 512).bytes;
        if (count > 512) {
            const Bytes more = exchange(6, 1, 0, {}, 512).bytes;
            out.insert(out.end(), more.begin(), more.end());
        }
        out.resize(static_cast<size_t>(count));
        return out;
    }

    static constexpr uint8_t kMasterRead = 0x80, kMasterWrite = 0xC0, kSlaveRead = 0x00,
                             kSlaveWrite = 0x40;
};

TEST_F(I2c, RateByteOfTheTerminal) {
    EXPECT_EQ(rateByte(100), 0xB0);
}

TEST_F(I2c, EepromKeepsWhatTheMasterWrote) {
    // Word address 0x10, then eight bytes: one page.
    const Bytes data = {0x10, 'S', 'c', 'o', 'p', 'e', '2', '4', 'C'};
    transmit(data);
    EXPECT_EQ(run(9, 0x50 * 2, kMasterWrite), 0);
    // Set the word address back, then read on from it.
    transmit({0x10});
    EXPECT_EQ(run(1, 0x50 * 2, kMasterWrite), 0);
    EXPECT_EQ(run(8, 0x50 * 2 + 1, kMasterRead), 0);
    EXPECT_EQ(received(8), Bytes(data.begin() + 1, data.end()));
}

TEST_F(I2c, EepromWritesWrapInsideTheirPage) {
    // Ten bytes from word address 6: 6, 7, then back to 0 of the same page.
    transmit({0x06, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(run(11, 0xA0, kMasterWrite), 0);
    transmit({0x00});
    ASSERT_EQ(run(1, 0xA0, kMasterWrite), 0);
    ASSERT_EQ(run(8, 0xA1, kMasterRead), 0);
    EXPECT_EQ(received(8), (Bytes{3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(I2c, LongReadsWrapTheMemoryAndFillTwoBlocks) {
    Bytes contents(256);
    for (int i = 0; i < 256; ++i) contents[static_cast<size_t>(i)] = static_cast<uint8_t>(i ^ 0x5C);
    bench.setDigital(
        kId, {{"i2c",
               {{"devices", {{{"type", "eeprom"}, {"address", 0x50}, {"contents", contents}}}}}}});
    transmit({0xF0});
    ASSERT_EQ(run(1, 0xA0, kMasterWrite), 0);
    ASSERT_EQ(run(600, 0xA1, kMasterRead), 0);
    const Bytes got = received(600);
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(got[static_cast<size_t>(i)], contents[static_cast<size_t>((0xF0 + i) % 256)])
            << i;
}

TEST_F(I2c, FailuresAnswerTheWholeCount) {
    transmit({1, 2, 3, 4});
    EXPECT_EQ(run(4, 0x48 * 2, kMasterWrite), 4);  // acknowledges its address, not the data
    EXPECT_EQ(run(4, 0x11 * 2, kMasterWrite), 4);  // nobody there
    EXPECT_EQ(run(16, 0x11 * 2 + 1, kMasterRead), 16);
    bench.setDigital(kId, {{"i2c", {{"bus_held_low", true}}}});
    EXPECT_EQ(run(16, 0xA1, kMasterRead), 16);
    // A device that takes two bytes, then refuses.
    bench.setDigital(
        kId, {{"i2c", {{"devices", {{{"type", "nack"}, {"address", 0x3C}, {"accept", 2}}}}}}});
    EXPECT_EQ(run(4, 0x3C * 2, kMasterWrite), 2);
}

TEST_F(I2c, ExchangeTakesTheTimeOfItsBitRate) {
    for (int kbps : {50, 100, 400}) {
        SCOPED_TRACE(kbps);
        const double t0 = bench.now();
        ASSERT_EQ(run(16, 0xA1, kMasterRead, kbps), 0);
        // Address and 16 bytes of 9 bits each, plus start and stop.
        const double bitRate = 24e6 / (3.0 * std::lround(24e6 / (kbps * 3000.0)));
        EXPECT_NEAR(bench.now() - t0, (17 * 9 + 2) / bitRate, 0.1 * 17 * 9 / bitRate);
    }
}

TEST_F(I2c, SlaveAnswersTheSimulatedMaster) {
    bench.setDigital(kId,
                     {{"i2c", {{"master", {{"address", 0x30}, {"write", "hello"}, {"read", 4}}}}}});
    // Read as slave at own address 0110000: five bytes of sixteen came.
    EXPECT_EQ(run(16, 0x30 * 2, kSlaveRead), 11);
    EXPECT_EQ(received(5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    // Own address 0 answers any master.
    EXPECT_EQ(run(3, 0x00, kSlaveRead), 0);
    // Write as slave: the master reads four of eight bytes.
    transmit({9, 8, 7, 6, 5, 4, 3, 2});
    EXPECT_EQ(run(8, 0x30 * 2 + 1, kSlaveWrite), 4);
    // A master for another address never comes: no answer until stopped.
    EXPECT_EQ(run(4, 0x31 * 2, kSlaveRead), std::nullopt);
    ASSERT_EQ(write(request(0)), SI_SUCCESS);
    EXPECT_EQ(exchange(4).bytes, (Bytes{0xAA}));
}

}  // namespace
