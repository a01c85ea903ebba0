// The host's side of the logic analyser, written from the protocol
// description and not from the simulator: the 9-byte parameter block, the
// order of the buffered reads, the assembly of the received bytes into bus
// arrays, and the generator upload.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace lanhost {

using Bytes = std::vector<uint8_t>;

inline uint8_t reverse(uint8_t b) {
    uint8_t r = 0;
    for (int k = 0; k < 8; ++k)
        if (b & (1 << k)) r = static_cast<uint8_t>(r | 1 << (7 - k));
    return r;
}

// Clock word: -round(24 MHz / Fd) as a signed 16-bit number.
inline uint16_t clockWord(double fd) {
    return static_cast<uint16_t>(static_cast<int16_t>(-std::lround(24e6 / fd)));
}

// Pass word: (N mod 256) + 256 * ((N div 256 + (1 if N mod 256 != 0)) mod 256).
inline uint16_t passWord(int n) {
    const int lo = n % 256;
    const int hi = (n / 256 + (lo != 0 ? 1 : 0)) % 256;
    return static_cast<uint16_t>(lo + 256 * hi);
}

// A mask text ('1', '0', other = ignored; first character = channel 7) in
// the two bit orders.
struct Mask {
    uint8_t valueMsb = 0, careMsb = 0, valueLsb = 0, careLsb = 0;
};
inline Mask maskOf(const char* text) {
    Mask m;
    for (const char* c = text; *c; ++c) {
        const bool one = *c == '1', care = *c == '0' || *c == '1';
        m.valueMsb = static_cast<uint8_t>(m.valueMsb << 1 | one);
        m.careMsb = static_cast<uint8_t>(m.careMsb << 1 | care);
        m.valueLsb = static_cast<uint8_t>(m.valueLsb >> 1 | (one ? 0x80 : 0));
        m.careLsb = static_cast<uint8_t>(m.careLsb >> 1 | (care ? 0x80 : 0));
    }
    return m;
}

// What the assembled capture holds.
struct Capture {
    Bytes a, b;
    int pretrigger = 0;
};

struct Run {
    int code = 5;
    bool sixteen = false, trigger = false, pass = false, generator = false;
    int pretrigger = 0;   // P of the parameter block
    bool inverse = true;  // LanBusAInverse
};

// Assembles the receive area: bytes 0..136 the final block, 512..1919 the
// 1408 bytes of the first three reads (or, at rate codes 0..2, 0..127 the
// single read).
inline Capture assemble(const Run& r, const Bytes& area) {
    Capture c;
    if (r.code <= 2) {
        c.a.assign(area.begin(), area.begin() + 128);
    } else {
        const Bytes fin(area.begin(), area.begin() + 137);
        const Bytes more(area.begin() + 512, area.begin() + 1920);
        if (r.code <= 4) {
            c.a.assign(fin.begin() + 128, fin.begin() + 136);
            c.a.insert(c.a.end(), fin.begin(), fin.begin() + 128);
            c.a.insert(c.a.end(), more.begin(), more.end());
            c.a.resize(1160);
            if (r.trigger && !r.pass) {
                int w = fin[136];
                if (r.code == 4) w = (w & 7) == 0 ? 7 : (w & 7) - 1;
                if (w < 7) std::rotate(c.a.begin(), c.a.begin() + w + 1, c.a.begin() + 8);
                c.pretrigger = 8;
            }
        } else {
            Bytes seq(fin.begin(), fin.begin() + 136);
            seq.insert(seq.end(), more.begin(), more.end());
            if (r.sixteen) {
                for (size_t i = 0; i + 1 < seq.size(); i += 2) {
                    c.a.push_back(seq[i]);
                    c.b.push_back(seq[i + 1]);
                }
            } else {
                c.a = seq;
                if (r.trigger && !r.pass && !r.generator) {
                    const int p = r.pretrigger, w = fin[136];
                    if (w > 1) std::rotate(c.a.begin(), c.a.begin() + (p - w + 1), c.a.begin() + p);
                    c.pretrigger = p - 1;
                }
            }
        }
    }
    if (r.inverse)
        for (auto& v : c.a) v = reverse(v);
    return c;
}

// The generator upload: (bank, offset, first table row, count) in the order
// the host writes them.
struct Write {
    int bank, offset, row, count;
};
inline std::vector<Write> fullUpload() {
    std::vector<Write> w = {{0, 128, 0, 64}, {0, 192, 64, 64}, {0, 48, 128, 8}};
    for (int i = 0; i < 16; ++i) w.push_back({1, i * 64, 136 + i * 64, 64});
    for (int i = 0; i < 4; ++i) w.push_back({1, 1088 + i * 64, 1160 + i * 64, 64});
    w.push_back({1, 1408, 1480, 64});
    w.push_back({1, 1344, 1416, 64});
    w.push_back({1, 1024, 1416, 16});
    return w;
}

}  // namespace lanhost
