// The instrument's command set as BenchScope speaks it: request codes, the
// 8-byte command header and the few replies that are turned into text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/instrument/protocol.h"

namespace bench::instrument {

// The wire protocol is defined once for every host program; BenchScope's
// names for it follow.
namespace protocol = ::instrument::protocol;

inline constexpr uint8_t kRequestType = protocol::kRequestType;
inline constexpr uint32_t kCommandPipe = protocol::kCommandPipe;
inline constexpr uint32_t kDataPipe = protocol::kDataPipe;

namespace request {
using namespace ::instrument::protocol::request;
}  // namespace request

inline constexpr uint16_t kIdentifyValue = protocol::kIdentifyValue;
inline constexpr uint8_t kIdMainApplication = protocol::kIdMainApplication;
inline constexpr uint8_t kIdBootloader = protocol::kIdBootloader;

// Memory bank of request 8 that holds the calibration block and the
// terminal's transmit data.
inline constexpr uint16_t kCalibrationBank = protocol::kCalibrationBank;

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
