// The host's side of the bootloader protocol, written for the tests: one-byte
// commands, status bytes, and the page CRC computed independently of the
// simulator (as CRC-CCITT over bit-reversed bytes, then reversed back).
#pragma once

#include <algorithm>

#include "tests/simulator/core/sim_fixture.h"

namespace simtest {

inline uint8_t reverse8(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

inline uint16_t hostPageCrc(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint16_t>(reverse8(data[i]) << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
    }
    const uint16_t r = static_cast<uint16_t>(reverse8(static_cast<uint8_t>(crc >> 8)) |
                                             reverse8(static_cast<uint8_t>(crc & 0xFF)) << 8);
    return r;
}

// Sends one bootloader command and reads `replyBytes` bytes.
class BootloaderHost {
public:
    BootloaderHost(usbx::Link& link) : link_(link) {}

    ReadResult command(const Bytes& bytes, uint32_t replyBytes, uint32_t timeoutMs = 100) {
        uint32_t written = 0;
        ReadResult r{link_.write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written, 100),
                     {}};
        if (r.status != SI_SUCCESS) return r;
        if (written != bytes.size()) {
            r.status = SI_WRITE_ERROR;
            return r;
        }
        r.bytes.resize(replyBytes);
        uint32_t got = 0;
        r.status =
            replyBytes ? link_.read(r.bytes.data(), replyBytes, &got, timeoutMs) : SI_SUCCESS;
        r.bytes.resize(got);
        return r;
    }

    // Status byte of a one-status command, -1 when it did not come.
    int status(const Bytes& bytes) {
        const auto r = command(bytes, 1);
        return r.status == SI_SUCCESS && r.bytes.size() == 1 ? r.bytes[0] : -1;
    }

    Bytes info() { return command({0x00}, 9).bytes; }

    // Selects, erases and writes one page; the device's CRC, or -1.
    long writePage(int page, const uint8_t* data) {
        if (status({0x01, static_cast<uint8_t>(page)}) != 0) return -1;
        if (status({0x02}) != 0) return -1;
        for (uint8_t half = 0; half < 2; ++half) {
            Bytes cmd{0x03, half};
            cmd.insert(cmd.end(), data + half * 256, data + half * 256 + 256);
            const auto r = command(cmd, half == 0 ? 2 : 4);
            if (r.status != SI_SUCCESS || r.bytes.size() != (half == 0 ? 2u : 4u)) return -1;
            if (r.bytes[0] != 0 || r.bytes[1] != 0) return -1;
            if (half == 1) return r.bytes[2] << 8 | r.bytes[3];
        }
        return -1;
    }

    // The host's upload: keys, erase the signature page, pages 9..last
    // (all-0xFF pages skipped), CRC checks, signature, keys cleared. The
    // image's last two bytes are erased first, as the host does.
    // Returns the number of the first failing step (0 = all went well).
    int upload(Bytes image, int lastPage, uint8_t key1, uint8_t key2, uint16_t signature,
               int* crcMismatches = nullptr) {
        image[image.size() - 1] = 0xFF;
        image[image.size() - 2] = 0xFF;
        if (status({0x06, key1, key2}) != 0) return 1;
        if (status({0x01, static_cast<uint8_t>(lastPage)}) != 0 || status({0x02}) != 0) return 2;
        for (int p = 9; p <= lastPage; ++p) {
            Bytes page(512, 0xFF);
            const size_t from = static_cast<size_t>(p) * 512;
            if (from >= image.size()) continue;
            std::copy(
                image.begin() + static_cast<std::ptrdiff_t>(from),
                image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), from + 512)),
                page.begin());
            if (std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0xFF; }))
                continue;
            const long crc = writePage(p, page.data());
            if (crc < 0) return 3;
            if (crc != hostPageCrc(page.data(), page.size())) {
                if (crcMismatches) ++*crcMismatches;
                return 4;
            }
        }
        if (status({0x07, static_cast<uint8_t>(signature), static_cast<uint8_t>(signature >> 8)}) !=
            0)
            return 5;
        const Bytes i = info();
        if (i.size() != 9 || (i[6] << 8 | i[7]) != signature) return 6;
        if (status({0x06, 0, 0}) != 0) return 7;
        return 0;
    }

private:
    usbx::Link& link_;
};

}  // namespace simtest
