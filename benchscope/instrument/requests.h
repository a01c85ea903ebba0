// The instrument's command set as BenchScope speaks it: request codes, the
// 8-byte command header and the few replies that are turned into text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench::instrument {

// The request-type byte that heads every command header. The device library
// drops it on the wire; it is kept so that the header keeps its usual form.
inline constexpr uint8_t kRequestType = 0x40;

// Pipe numbers handed to the transfer call: commands go out on 0, replies and
// acquisition data come back on the data pipe.
inline constexpr uint32_t kCommandPipe = 0;
inline constexpr uint32_t kDataPipe = 0x83;

namespace request {
inline constexpr uint8_t kLedOn = 1;
inline constexpr uint8_t kLedOff = 2;
inline constexpr uint8_t kMainToBootloader = 3;
inline constexpr uint8_t kIdentify = 4;
inline constexpr uint8_t kStartAnalog = 5;
inline constexpr uint8_t kReadBlock = 6;
inline constexpr uint8_t kStartLogic = 7;
inline constexpr uint8_t kWriteMemory = 8;
inline constexpr uint8_t kReleaseGenerator = 9;
inline constexpr uint8_t kFirmwareInfo = 10;
inline constexpr uint8_t kReadCalibration = 11;
inline constexpr uint8_t kCommitCalibration = 12;
inline constexpr uint8_t kI2cExchange = 14;
}  // namespace request

// Value word of the identify request, and the two answers it may give.
inline constexpr uint16_t kIdentifyValue = 11;
inline constexpr uint8_t kIdMainApplication = 0xAA;
inline constexpr uint8_t kIdBootloader = 0x55;

// Memory bank of request 8 that holds the calibration block and the
// terminal's transmit data.
inline constexpr uint16_t kCalibrationBank = 1;

// Pauses the instrument needs around some requests (milliseconds).
inline constexpr uint32_t kWriteMemoryPauseMs = 25;
inline constexpr uint32_t kCalibrationReadPauseMs = 100;
inline constexpr uint32_t kCommitPauseMs = 100;

// The 8-byte command header, little-endian words. `length` is filled in by
// send_command from the payload it is given.
struct CommandHeader {
    uint8_t request_type = kRequestType;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    static CommandHeader make(uint8_t request, uint16_t value = 0, uint16_t index = 0) {
        CommandHeader h;
        h.request = request;
        h.value = value;
        h.index = index;
        return h;
    }

    std::array<uint8_t, 8> bytes() const;
    static CommandHeader from_bytes(const uint8_t* bytes8);

    friend bool operator==(const CommandHeader&, const CommandHeader&) = default;
};

// Caption text for the one-byte answer of the identify request.
std::string identify_text(uint8_t id);

// "%d.%d (%s/%s/%s)" from the 5-byte firmware reply, or "?.? (??/??/??)"
// when the reply is not exactly five bytes long.
std::string firmware_version_text(const uint8_t* reply, std::size_t received);

}  // namespace bench::instrument
