// The instrument's wire protocol as the host programs speak it: the command
// header, the request codes, the data pipe, the buffer-frame geometry and the
// calibration block. ScopeCore and BenchScope both take it from here, so the
// two host ends can never disagree about a byte.
//
// The virtual instrument may use the request codes, but the tests keep their
// own decoders of frames and headers on purpose: they are the independent
// check that host and instrument read the protocol the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace instrument::protocol {

// --- Command header ---------------------------------------------------------
// Eight bytes: request type, request code, then value, index and payload
// length as little-endian words. The bridge never carries the request-type
// byte, so only the last seven travel, followed by the payload.
inline constexpr uint8_t kRequestType = 0x40;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kWireHeaderSize = 7;

struct Header {
    uint8_t requestType = kRequestType;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    friend bool operator==(const Header&, const Header&) = default;
};

// The seven bytes that go on the wire.
constexpr std::array<uint8_t, kWireHeaderSize> packWireHeader(uint8_t request, uint16_t value,
                                                              uint16_t index, uint16_t length) {
    return {request,
            static_cast<uint8_t>(value & 0xFF),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index & 0xFF),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length & 0xFF),
            static_cast<uint8_t>(length >> 8)};
}

// The full eight-byte form, request type first.
constexpr std::array<uint8_t, kHeaderSize> packHeader(const Header& h) {
    const auto wire = packWireHeader(h.request, h.value, h.index, h.length);
    return {h.requestType, wire[0], wire[1], wire[2], wire[3], wire[4], wire[5], wire[6]};
}

constexpr Header parseHeader(const uint8_t* b) {
    Header h;
    h.requestType = b[0];
    h.request = b[1];
    h.value = static_cast<uint16_t>(b[2] | (b[3] << 8));
    h.index = static_cast<uint16_t>(b[4] | (b[5] << 8));
    h.length = static_cast<uint16_t>(b[6] | (b[7] << 8));
    return h;
}

// --- Request codes ----------------------------------------------------------
namespace request {
inline constexpr uint8_t kStop = 0x00;
inline constexpr uint8_t kLedOn = 0x01;
inline constexpr uint8_t kLedOff = 0x02;
inline constexpr uint8_t kMainToBootloader = 0x03;
inline constexpr uint8_t kIdentify = 0x04;
inline constexpr uint8_t kStartAnalog = 0x05;
inline constexpr uint8_t kReadBlock = 0x06;
inline constexpr uint8_t kStartLogic = 0x07;
inline constexpr uint8_t kWriteMemory = 0x08;
inline constexpr uint8_t kReleaseGenerator = 0x09;
inline constexpr uint8_t kFirmwareInfo = 0x0A;
inline constexpr uint8_t kReadCalibration = 0x0B;
inline constexpr uint8_t kCommitCalibration = 0x0C;
inline constexpr uint8_t kI2cExchange = 0x0E;
inline constexpr uint8_t kGuid = 0x25;
inline constexpr uint8_t kLibraryVersion = 0x26;
inline constexpr uint8_t kFlashProtection = 0x28;
}  // namespace request

// Pipe numbers handed to the transfer call: commands go out on 0, replies and
// acquisition data come back on the data pipe.
inline constexpr uint32_t kCommandPipe = 0;
inline constexpr uint32_t kDataPipe = 0x83;

// Value word of the identify request, and the two answers it may give.
inline constexpr uint16_t kIdentifyValue = 11;
inline constexpr uint8_t kIdMainApplication = 0xAA;
inline constexpr uint8_t kIdBootloader = 0x55;

// The firmware-information reply: major, minor, day, month, year.
inline constexpr std::size_t kFirmwareInfoSize = 5;

// --- Analog acquisition payload (request 5) ---------------------------------
// Byte 0 flags.
namespace osc_flag {
inline constexpr uint8_t kStream = 0x80;
inline constexpr uint8_t kTriggerOn = 0x40;
inline constexpr uint8_t kEdge = 0x20;
inline constexpr uint8_t kExternal = 0x10;
inline constexpr uint8_t kDifferential = 0x08;
inline constexpr uint8_t kExternalClock = 0x04;
inline constexpr uint8_t kRateInHz = 0x02;
inline constexpr uint8_t kEightBit = 0x01;
}  // namespace osc_flag

// Byte 1: the mode.
inline constexpr uint8_t kModeOscilloscope = 0x74;
inline constexpr uint8_t kModeSpectrum = 0x7C;
inline constexpr uint8_t kModeOrv25 = 0x2C;

// orvx2 byte 9: inputs switched to AC coupling ("open").
inline constexpr uint8_t kOpenInputA = 0x10;
inline constexpr uint8_t kOpenInputB = 0x40;

// --- Streaming configuration (ScopeCore's engines, request 5) ----------------
// The same twelve bytes: flags, profile, ring samples, trigger channel code,
// then the eight channel codes of the sample sequence. On orvx2 boards bytes
// 6..9 carry the decimation pattern, the gain codes (B high nibble, A low)
// and the input state instead.
inline constexpr std::size_t kStreamConfigSize = 12;
inline constexpr uint8_t kModeVoltage = 0x34;  // one-shot voltage capture
inline constexpr uint8_t kStreamRingSamples = 104;
inline constexpr uint16_t kStreamIndex = 3;  // wIndex of a stream before the level
// Channel codes: the low-range inputs of A and B (also every orvx2 input), and
// the high-range inputs of older boards.
inline constexpr uint8_t kCodeLowA = 8;
inline constexpr uint8_t kCodeLowB = 9;
inline constexpr uint8_t kCodeHighB = 10;
inline constexpr uint8_t kCodeHighA = 11;
// orvx2 bytes 6 and 7: the decimation pattern.
inline constexpr uint8_t kOrvPattern = 1;
inline constexpr uint8_t kOrvPatternEightToOne = 4;
// A device rate below this goes in Hz (flag kRateInHz), else in tens of Hz.
inline constexpr double kRateInHzBelow = 400.0;
// The one-shot voltage capture: rate word (tens of Hz) and its reply size.
inline constexpr uint16_t kVoltageRateValue = 20000;
inline constexpr std::size_t kVoltageCaptureBytes = 512;

// --- Buffer-mode frame ------------------------------------------------------
// 691 groups of four 10-bit samples (five bytes each), the low bits of the
// newest, torn group, and the write position.
inline constexpr int kFrameSamples = 2764;
inline constexpr int kFrameGroups = kFrameSamples / 4;
inline constexpr std::size_t kFrameGroupBytes = 5;
inline constexpr std::size_t kFrameBytes = 3460;
inline constexpr std::size_t kFrameLastGroupStart = 3451;  // groups start at most here
inline constexpr std::size_t kFrameTornLowBitsByte = 3456;
inline constexpr std::size_t kFrameWritePositionByte = 3458;
static_assert(kFrameGroups * kFrameGroupBytes == 3455);

// --- Calibration block ------------------------------------------------------
// 512 bytes of flash, bank 1 of the memory-write request.
inline constexpr std::size_t kCalibrationBlockSize = 512;
inline constexpr uint16_t kCalibrationBank = 1;
// The block is a row of little-endian doubles ("slots" of 8 bytes).
inline constexpr std::size_t kCalibrationSlotBytes = 8;
// orvx2: offsets and scales of the eleven ranges of each channel.
inline constexpr int kCalibrationRanges = 11;
inline constexpr int kOffsetASlot = 0;
inline constexpr int kOffsetBSlot = 16;
inline constexpr int kScaleASlot = 32;
inline constexpr int kScaleBSlot = 48;
// Older devices: (U0, K) pairs for A above 2 V, A up to 2 V, B above 2 V and
// B up to 2 V, then the device type and number bytes (255 = not set).
inline constexpr int kOlderPairSlots[4] = {0, 2, 4, 6};
inline constexpr std::size_t kOlderDeviceTypeByte = 256;
inline constexpr std::size_t kOlderDeviceNumberByte = 257;

// --- Logic analyser (request 7) and pattern generator (requests 8, 9) -------
// Request 7 carries the clock word (-round(24 MHz / Fd), signed) as value,
// the pass-impulse or generator-length word as index, and a 9-byte block.
namespace lan {
inline constexpr std::size_t kParamsSize = 9;
inline constexpr double kClockHz = 24'000'000.0;
// Byte 0: rate code. 0..4 are the instrument's own fast rates (8, 6, 4,
// 24/9 and 2 MHz); 5 and 6 use the clock word, buffered and streamed.
inline constexpr uint8_t kCodeBuffered = 5;
inline constexpr uint8_t kCodeStreamed = 6;
// Byte 1: mode.
inline constexpr uint8_t kModeSixteen = 0x80;
inline constexpr uint8_t kModeGenerator = 0x40;
inline constexpr uint8_t kModeCyclic = 0x08;  // with kModeGenerator
inline constexpr uint8_t kModeExternal = 0x20;
inline constexpr uint8_t kModeHold = 0x10;
// Byte 2: trigger.
inline constexpr uint8_t kTrigOn = 0x80;
inline constexpr uint8_t kTrigMask = 0x40;
inline constexpr uint8_t kTrigRising = 0x20;
inline constexpr uint8_t kTrigBusA = 0x10;
// Byte 3: pass impulses.
inline constexpr uint8_t kPassOn = 0x80;
inline constexpr uint8_t kPassBusA = 0x40;
inline constexpr uint8_t kPassRising = 0x20;
// Buffered read-out: rate codes 0..2 send one 128-byte block; the others a
// 512-byte block, then request 6 blocks 1, 2 (388 bytes, 384 kept) and 3
// (137 bytes: two data areas and the write index).
inline constexpr std::size_t kFastBlock = 128;
inline constexpr std::size_t kFirstBlock = 512;
inline constexpr std::size_t kBlock2Size = 388;
inline constexpr std::size_t kBlock2Kept = 384;
inline constexpr std::size_t kFinalBlock = 137;
inline constexpr std::size_t kFinalWriteIndexByte = 136;
inline constexpr std::size_t kStreamBlock = 512;
// Generator memory: bank 1 holds a cyclic range of up to 1024 rows.
inline constexpr std::size_t kGeneratorRows = 1544;
inline constexpr std::size_t kCyclicRowsMax = 1024;
}  // namespace lan

}  // namespace instrument::protocol
