// A small model of the instrument's side of the analog formats, written for
// the tests: it lays out codes the way the instrument writes them, so the
// decoder can be checked against codes it never saw packed.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace bench::testing {

// Four 10-bit codes per 5-byte group: high bytes first, then the low bits.
inline std::vector<uint8_t> pack_groups(const std::vector<uint16_t>& codes) {
    std::vector<uint8_t> out;
    for (std::size_t g = 0; g + 4 <= codes.size(); g += 4) {
        uint8_t low = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(codes[g + i] >> 2));
            low = static_cast<uint8_t>(low | ((codes[g + i] & 3) << (2 * i)));
        }
        out.push_back(low);
    }
    return out;
}

inline std::vector<uint16_t> random_codes(std::size_t n, std::mt19937& rng) {
    std::uniform_int_distribution<int> d(0, 1023);
    std::vector<uint16_t> out(n);
    for (auto& c : out) c = static_cast<uint16_t>(d(rng));
    return out;
}

struct EncodedFrame {
    std::array<uint8_t, 3460> bytes{};
    // The codes a correct decoder must give back, in time order: the low bits
    // the instrument could not keep are 0 here.
    std::vector<uint16_t> expected;
};

// A frame without trigger: 691 groups from byte 0.
inline EncodedFrame encode_untriggered(const std::vector<uint16_t>& codes, std::mt19937& rng) {
    EncodedFrame f;
    for (auto& b : f.bytes) b = static_cast<uint8_t>(rng());
    const auto g = pack_groups(codes);
    std::copy(g.begin(), g.end(), f.bytes.begin());
    f.expected = codes;
    return f;
}

// A triggered frame. `pre` holds the P pre-trigger codes oldest first (P a
// multiple of 4), `post` the 2764 - P codes after the trigger, `w` the write
// position the instrument stopped at inside the n = 1.25 P byte ring.
//
// The instrument writes groups round the ring without pause, so the ring
// holds, from w on: the old part of the group it was writing when it stopped
// (high bytes of offsets r..3 and that group's low-bit byte, r = w mod 5),
// the complete groups, and the r high bytes it had written of the torn group.
// It parks the torn group's low bits in byte 3456 (newest in bits 4-5). The
// oldest complete group's low-bit byte has been overwritten by then.
inline EncodedFrame encode_triggered(const std::vector<uint16_t>& pre,
                                     const std::vector<uint16_t>& post, std::size_t w,
                                     std::mt19937& rng) {
    EncodedFrame f;
    for (auto& b : f.bytes) b = static_cast<uint8_t>(rng());
    const std::size_t p = pre.size();
    const std::size_t n = p * 5 / 4;
    const std::size_t r = w % 5;
    std::vector<uint8_t> seq(n);
    std::vector<uint16_t> expect = pre;

    std::size_t s = 0;  // next pre-trigger sample to place
    uint8_t low = static_cast<uint8_t>(rng());
    for (std::size_t off = r; off < 4; ++off) {
        seq[off - r] = static_cast<uint8_t>(pre[s] >> 2);
        low = static_cast<uint8_t>((low & ~(3u << (2 * off))) | ((pre[s] & 3u) << (2 * off)));
        ++s;
    }
    seq[4 - r] = low;

    const std::size_t groups = n / 5 - 1;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t at = 5 - r + 5 * g;
        uint8_t gl = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            seq[at + i] = static_cast<uint8_t>(pre[s + i] >> 2);
            gl = static_cast<uint8_t>(gl | ((pre[s + i] & 3u) << (2 * i)));
        }
        if (g == 0) {
            gl = static_cast<uint8_t>(rng());
            for (std::size_t i = 0; i < 4; ++i)
                expect[s + i] = static_cast<uint16_t>(expect[s + i] & ~3u);
        }
        seq[at + 4] = gl;
        s += 4;
    }

    uint8_t parked = static_cast<uint8_t>(rng());
    for (std::size_t j = 0; j < r; ++j) {
        seq[n - r + j] = static_cast<uint8_t>(pre[s] >> 2);
        const std::size_t age = r - 1 - j;
        if (age < 3)
            parked = static_cast<uint8_t>((parked & ~(3u << (4 - 2 * age))) |
                                          ((pre[s] & 3u) << (4 - 2 * age)));
        else
            expect[s] = static_cast<uint16_t>(expect[s] & ~3u);
        ++s;
    }

    for (std::size_t j = 0; j < n; ++j) f.bytes[(w + j) % n] = seq[j];
    f.bytes[3456] = parked;
    f.bytes[3458] = static_cast<uint8_t>(w & 0xFF);
    f.bytes[3459] = static_cast<uint8_t>(w >> 8);
    const auto g = pack_groups(post);
    std::copy(g.begin(), g.end(), f.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    expect.insert(expect.end(), post.begin(), post.end());
    f.expected = expect;
    return f;
}

}  // namespace bench::testing
