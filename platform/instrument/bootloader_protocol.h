// The bridge chip's bootloader protocol: what the host sends to an
// instrument whose serial number ends in "~". One command byte, its
// arguments, and a status byte (0 = success) for most commands.
//
// The flash key codes and the validation signature are not here: they are
// settings shared with the virtual instrument (platform/instrument/keys.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace instrument::bootloader {

namespace command {
inline constexpr uint8_t kGetInfo = 0x00;         // -> 9-byte info block
inline constexpr uint8_t kSetPage = 0x01;         // page -> status
inline constexpr uint8_t kErasePage = 0x02;       // -> status
inline constexpr uint8_t kWriteHalfPage = 0x03;   // half, 256 bytes -> status, status [, CRC]
inline constexpr uint8_t kReset = 0x05;           // no reply
inline constexpr uint8_t kSetFlashKeys = 0x06;    // key 1, key 2 -> status (0, 0 clears)
inline constexpr uint8_t kWriteSignature = 0x07;  // low byte, high byte -> status
}  // namespace command

inline constexpr uint8_t kStatusOk = 0;
// WriteSignature: the signature page still holds an old signature.
inline constexpr uint8_t kStatusSignatureNotErased = 3;

// Info block: 6 identification bytes, the validation signature (high byte
// first), the bootloader version.
inline constexpr std::size_t kInfoBlockSize = 9;
inline constexpr std::size_t kInfoSignatureByte = 6;
inline constexpr std::size_t kInfoVersionByte = 8;

// Flash geometry.
inline constexpr std::size_t kPageSize = 512;
inline constexpr std::size_t kHalfPageSize = 256;
inline constexpr int kFirstApplicationPage = 9;  // pages 0..8 hold the bootloader
inline constexpr std::size_t kPageCrcSize = 2;   // after both halves, high byte first

inline constexpr uint8_t kOldestVersion = 0x80;
inline constexpr uint8_t kNewestVersion = 0x84;

// The validation-signature page of a bootloader version; -1 for a version
// this host does not know how to program.
constexpr int lastPageForVersion(uint8_t version) {
    switch (version) {
        case 0x80:
            return 27;
        case 0x81:
        case 0x82:
            return 29;
        case 0x83:
            return 62;
        case 0x84:
            return 123;
        default:
            return -1;
    }
}

// The page CRC the bootloader answers: CRC-16/KERMIT (reflected 0x1021,
// initial 0, no final XOR).
constexpr uint16_t pageCrc(const uint8_t* data, std::size_t size) {
    uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<uint16_t>(crc ^ data[i]);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408)
                            : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

}  // namespace instrument::bootloader
