// The demonstration set through the wire: what the logic analyser of the
// demo shows on A.0 is the UART text, read back with a decoder written here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/simulator/core/sim_fixture.h"
#include "tests/simulator/digital/lan_host.h"

namespace {

using lanhost::Bytes;
using simtest::request;

// SetUp drops any previous link before the bench is reconfigured, and opens a new one only after
// the default bench has settled and runs as fast as possible.
class Demo : public simtest::SimTest {
protected:
    void SetUp() override {
        link.reset();
        bench.configureDefault();
        bench.waitForEvents();
        bench.setSpeed(sim::kAsFastAsPossible);
        openLink();
    }
};

// 8E1 frames found by their start bits, sampled at bit centres.
std::string decodeUart(const std::vector<bool>& line, double samplesPerBit) {
    std::string out;
    // Starting at 1 lets line[i - 1] be read at the first step.
    size_t i = 1;
    while (i < line.size()) {
        // A start bit shows as a high sample followed by a low one; any other position is skipped
        // one sample at a time.
        if (!(line[i - 1] && !line[i])) {
            ++i;
            continue;
        }
        auto bitAt = [&](int k) {
            // Bit k is sampled k + 0.5 bit widths past the edge. With 100e3 / 9600 ≈ 10.42 samples
            // per bit, bit 0 lands at i + 5.2, truncated to i + 5.
            const auto s = static_cast<size_t>(static_cast<double>(i) + (k + 0.5) * samplesPerBit);
            return s < line.size() ? std::optional<bool>(line[s]) : std::nullopt;
        };
        // Bit 10 is the stop bit after start, eight data bits and parity. It is the farthest
        // sample of the frame, so once it is in range every *bitAt below is too; a frame cut off
        // by the end of the capture ends the decoding.
        const auto stop = bitAt(10);
        if (!stop) break;
        int v = 0, ones = 0;
        for (int k = 0; k < 8; ++k) {
            const bool b = *bitAt(1 + k);
            // Data bits arrive least significant first.
            v |= b << k;
            ones += b;
        }
        // A frame counts only with a low start bit, a parity bit that makes the count of ones
        // even, and a high stop bit. Other frames are dropped without a character.
        if (!*bitAt(0) && *bitAt(9) == bool(ones & 1) && *stop) out += static_cast<char>(v);
        // Skipping 10.5 bits (about 109 samples here) lands inside the stop bit, so the next
        // search cannot mistake a data edge of this frame for a start bit.
        i += static_cast<size_t>(10.5 * samplesPerBit);
    }
    return out;
}

TEST_F(Demo, LogicAnalyserShowsTheUartText) {
    // The capture rate, given to the instrument as a clock word and used below to get samples per
    // UART bit.
    const double fd = 100e3;
    Bytes p(9, 0);
    p[0] = 6;
    ASSERT_EQ(write(request(7, lanhost::clockWord(fd), 0, p)), SI_SUCCESS);
    std::vector<bool> a0;
    // Twelve blocks of 512 samples at 100 kHz cover about 61 ms, roughly 53 eleven-bit frames at
    // 9600 baud.
    for (int block = 0; block < 12; ++block) {
        const auto r = read(512, 2000);
        ASSERT_EQ(r.bytes.size(), 512u);
        // Reversing moves bit 7 of each raw byte to bit 0, so A.0 is taken from the top bit of
        // what is read.
        for (uint8_t v : r.bytes) a0.push_back(lanhost::reverse(v) & 1);
    }
    ASSERT_EQ(write(request(0)), SI_SUCCESS);
    // The text is searched for rather than compared, since the capture can begin in the middle of
    // a frame.
    EXPECT_NE(decodeUart(a0, fd / 9600).find("Hello, bench!\r\n"), std::string::npos);
}

// The UART source here has no line. The error must carry the device's serial in its path, and the
// refused configuration must leave the earlier bench in place.
TEST_F(Demo, BadDigitalDescriptionsNameTheDevice) {
    try {
        bench.configure(nlohmann::json{
            {"devices",
             {{{"serial", "orvx2_000042"}, {"digital", {{"sources", {{{"type", "uart"}}}}}}}}}});
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("device orvx2_000042.digital.sources[0]"),
                  std::string::npos)
            << e.what();
    }
    // The bench is unchanged.
    EXPECT_EQ(bench.devices(), (std::vector<std::string>{"orvx2_000001"}));
}

}  // namespace
