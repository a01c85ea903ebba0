// The host's side of the analog wire, written for the tests without looking
// at the front end: how the workbench builds the acquisition payload, how it
// unpacks buffer frames and streams, and what code an ideal converter gives
// for a voltage. Round trips against these catch encoder faults that a
// shared helper would hide.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include "simulator/analog/analog.h"

namespace hostside {

inline constexpr double kSteps[11] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20};
inline constexpr uint8_t kOrvA[11] = {1, 3, 2, 0, 11, 10, 8, 7, 6, 4, 12};
inline constexpr uint8_t kOrvB[11] = {8, 4, 12, 0, 6, 14, 2, 5, 13, 1, 3};

struct Cal {
    double offset;
    double scale;  // volts = offset - code * scale * 64
};

inline Cal orvReference(int range) {
    const double v = kSteps[range];
    return {v * -1.22 * 10, v * -0.0023828125 * 10 / 64};
}
inline constexpr Cal kOldHigh{22.8748891964313, 0.00071381527528063};
inline constexpr Cal kOldLow{2.5062196601162, 7.46321147175893e-05};

// Ideal 10-bit converter of the instrument, unrounded.
inline double exactCode(const Cal& c, double volts) {
    return (c.offset - volts) / (c.scale * 64);
}
inline int idealCode(const Cal& c, double volts) {
    const double x = std::floor(exactCode(c, volts) + 0.5);
    return static_cast<int>(std::fmin(1023.0, std::fmax(0.0, x)));
}
inline double toVolts(const Cal& c, int code) {
    return c.offset - code * c.scale * 64;
}

inline double quantise(double rate) {
    return 24e6 / std::round(24e6 / rate);
}

// What the workbench sends for one acquisition.
struct Osc {
    bool orvx2 = true;
    bool channelA = true;
    bool channelB = false;
    int rangeA = 6;  // 1 V/div
    int rangeB = 6;
    bool openA = true;
    bool openB = true;
    bool stream = false;
    bool trigger = false;
    bool external = false;
    bool differential = false;
    bool rising = true;  // in volts
    bool sourceB = false;
    int pretrigger = 0;  // pre-trigger byte as sent
    double levelVolts = 0.0;
    double diffVolts = 1.0;
    uint16_t value = 20000;  // tens of Hz
    bool hertz = false;
    bool oldBoard = false;

    Cal calA() const {
        if (orvx2) return orvReference(rangeA);
        return kSteps[rangeA] >= 0.5 ? kOldHigh : kOldLow;
    }
    Cal calB() const {
        if (orvx2) return orvReference(rangeB);
        return kSteps[rangeB] >= 0.5 ? kOldHigh : kOldLow;
    }
    uint8_t lowA() const { return oldBoard ? 9 : 8; }
    uint8_t lowB() const { return oldBoard ? 8 : 9; }
    uint8_t slotA() const { return orvx2 ? lowA() : (kSteps[rangeA] >= 0.5 ? 11 : lowA()); }
    uint8_t slotB() const { return orvx2 ? lowB() : (kSteps[rangeB] >= 0.5 ? 10 : lowB()); }

    sim::AcquisitionRequest request() const {
        sim::AcquisitionRequest r;
        r.value = value;
        std::vector<uint8_t> p(12, 0);
        uint8_t flags = 0;
        if (stream) flags |= 0x80;
        if (hertz) flags |= 0x02;
        p[1] = 0x74;
        p[2] = static_cast<uint8_t>(pretrigger);
        const uint8_t a = slotA();
        const uint8_t b = slotB();
        if (channelA && channelB) {
            for (int i = 0; i < 8; ++i) p[4 + i] = i % 2 == 0 ? a : b;
            p[3] = sourceB ? a : b;
        } else {
            const uint8_t c = channelA ? a : b;
            for (int i = 0; i < 8; ++i) p[4 + i] = c;
            p[3] = c;
        }
        if (trigger) {
            flags |= 0x40;
            const Cal src = sourceB ? calB() : calA();
            if (external) {
                flags |= 0x10;
                if (rising) flags |= 0x20;
            } else {
                const bool falling = !rising;
                if (orvx2 ? !falling : falling) flags |= 0x20;
                if (differential) {
                    flags |= 0x08;
                    long w = std::lround(diffVolts / src.scale);
                    if (rising) w = -w;
                    r.index = static_cast<uint16_t>(w);
                } else {
                    r.index =
                        static_cast<uint16_t>(std::lround((src.offset - levelVolts) / src.scale));
                }
            }
        }
        p[0] = flags;
        if (orvx2) {
            p[6] = 1;
            p[7] = 1;
            p[8] = static_cast<uint8_t>((kOrvB[rangeB] << 4) | kOrvA[rangeA]);
            p[9] = static_cast<uint8_t>((openA ? 0x10 : 0) | (openB ? 0x40 : 0));
        }
        r.payload = p;
        return r;
    }
};

// One unpacked buffer frame: codes in time order, pre-trigger first.
struct Frame {
    std::vector<int> codes;
    int pre = 0;  // samples before the trigger point
    int writePos = 0;
    bool firstIsB = false;  // with both channels on
};

// The workbench's unpacking of a 3460-byte buffer frame.
inline Frame decodeBufferFrame(const std::vector<uint8_t>& f, const Osc& o) {
    if (f.size() != 3460)
        throw std::runtime_error("buffer frame of " + std::to_string(f.size()) + " bytes");
    Frame out;
    auto group = [&](const uint8_t* g, uint8_t low) {
        for (int i = 0; i < 4; ++i) out.codes.push_back(g[i] * 4 + ((low >> (2 * i)) & 3));
    };
    std::size_t start = 0;
    const int P = o.pretrigger;
    const int n = static_cast<int>(std::lround(1.25 * P));
    if (o.trigger) {
        const int w = f[3458] | (f[3459] << 8);
        out.writePos = w;
        const uint8_t byte3 = o.request().payload[3];
        out.firstIsB = o.external ? (w % 5) % 2 == 1 : (byte3 == 10 || byte3 == o.lowB());
    }
    if (o.trigger && n > 0) {
        const int w = out.writePos;
        if (w >= n)
            throw std::runtime_error("write position " + std::to_string(w) + " outside the ring");
        std::vector<uint8_t> seq(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            seq[static_cast<std::size_t>(i)] = f[static_cast<std::size_t>((w + i) % n)];
        const int r = w % 5;
        // a. the old part of the torn group
        for (int k = 0; k < 4 - r; ++k)
            out.codes.push_back(seq[static_cast<std::size_t>(k)] * 4 +
                                ((seq[static_cast<std::size_t>(4 - r)] >> (2 * (r + k))) & 3));
        // b. complete groups; the first one's low bits are taken as 0
        for (int pos = 5 - r; pos + 4 <= n - r - 1; pos += 5)
            group(&seq[static_cast<std::size_t>(pos)],
                  pos == 5 - r ? 0 : seq[static_cast<std::size_t>(pos + 4)]);
        // c. the new part, low bits from byte 3456
        const uint8_t lows = f[3456];
        for (int k = 0; k < r; ++k) {
            const int age = r - 1 - k;  // 0 = newest
            const int low = age == 0   ? (lows >> 4) & 3
                            : age == 1 ? (lows >> 2) & 3
                            : age == 2 ? lows & 3
                                       : 0;
            out.codes.push_back(seq[static_cast<std::size_t>(n - r + k)] * 4 + low);
        }
        out.pre = static_cast<int>(out.codes.size());
        start = static_cast<std::size_t>(n);
    }
    for (std::size_t pos = start; pos <= 3451; pos += 5) group(&f[pos], f[pos + 4]);
    return out;
}

// Decodes a 10-bit stream that arrives in arbitrary pieces.
class StreamDecoder {
public:
    void feed(const uint8_t* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            pending_[count_++] = data[i];
            if (count_ == 5) {
                for (int k = 0; k < 4; ++k)
                    codes.push_back(pending_[k] * 4 + ((pending_[4] >> (2 * k)) & 3));
                count_ = 0;
            }
        }
    }
    std::size_t partial() const { return count_; }
    std::vector<int> codes;

private:
    uint8_t pending_[5]{};
    std::size_t count_ = 0;
};

}  // namespace hostside
