// Test waveforms written independently of the decoders: UART frames and SPI
// transfers sampled at a given rate, one bit of each byte per line.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench::decoders::testing {

struct UartWave {
    int baud = 9600;
    double fd = 1e6;
    int data_bits = 8;
    int parity = 0;  // 0 none, 1 even, 2 odd
    int stop_bits = 1;
    double lead = 1e-3;           // idle time before the first frame, s
    double gap_bits = 0;          // idle bits between frames
    std::vector<int> bad_stop;    // frame indexes whose stop bit is low
    std::vector<int> bad_parity;  // frame indexes with the wrong parity bit
    double tail = 1e-3;

    // Levels of one frame, start bit first.
    std::vector<int> frame(uint8_t v, int index) const {
        std::vector<int> b{0};
        int ones = 0;
        for (int k = 0; k < data_bits; ++k) {
            b.push_back((v >> k) & 1);
            ones += (v >> k) & 1;
        }
        bool wrong = false;
        for (int i : bad_parity) wrong |= i == index;
        if (parity) b.push_back(((ones & 1) == (parity == 1 ? 1 : 0)) != wrong);
        bool low = false;
        for (int i : bad_stop) low |= i == index;
        for (int k = 0; k < stop_bits; ++k) b.push_back(low ? 0 : 1);
        return b;
    }

    // Samples (bit `bit` of each byte) and the time of each frame's start.
    std::vector<uint8_t> samples(const std::vector<uint8_t>& bytes, std::vector<double>* starts,
                                 int bit = 0) const {
        std::vector<int> levels;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (starts) starts->push_back(lead + static_cast<double>(levels.size()) / baud);
            const auto f = frame(bytes[i], static_cast<int>(i));
            levels.insert(levels.end(), f.begin(), f.end());
            for (int g = 0; g < gap_bits; ++g) levels.push_back(1);
        }
        const double total = lead + static_cast<double>(levels.size()) / baud + tail;
        const std::size_t n = static_cast<std::size_t>(total * fd);
        std::vector<uint8_t> out(n);
        for (std::size_t j = 0; j < n; ++j) {
            const double t = static_cast<double>(j) / fd;
            int level = 1;
            if (t >= lead) {
                const auto k = static_cast<std::size_t>(std::floor((t - lead) * baud));
                if (k < levels.size()) level = levels[k];
            }
            out[j] = static_cast<uint8_t>(level << bit);
        }
        return out;
    }
};

// SPI: SCK on bit 0, MOSI on bit 1, MISO on bit 2; `samples_per_half`
// samples per half clock, data changing half a clock before sampling.
inline std::vector<uint8_t> spi_wave(const std::vector<uint8_t>& mosi,
                                     const std::vector<uint8_t>& miso, int mode, bool lsb_first,
                                     int samples_per_half, int lead = 20) {
    const int cpol = mode >> 1, cpha = mode & 1;
    std::vector<uint8_t> out;
    auto put = [&](int sck, int mo, int mi, int count) {
        for (int i = 0; i < count; ++i)
            out.push_back(static_cast<uint8_t>(sck | (mo << 1) | (mi << 2)));
    };
    put(cpol, 1, 1, lead);
    for (std::size_t b = 0; b < mosi.size(); ++b) {
        for (int k = 0; k < 8; ++k) {
            const int bit = lsb_first ? k : 7 - k;
            const int mo = (mosi[b] >> bit) & 1, mi = (miso[b] >> bit) & 1;
            if (cpha == 0) {
                // Data set with the clock idle, sampled on the first edge.
                put(cpol, mo, mi, samples_per_half);
                put(1 - cpol, mo, mi, samples_per_half);
            } else {
                // The first edge shifts the data out, the second samples it.
                put(1 - cpol, mo, mi, samples_per_half);
                put(cpol, mo, mi, samples_per_half);
            }
        }
    }
    put(cpol, 1, 1, lead);
    return out;
}

}  // namespace bench::decoders::testing
