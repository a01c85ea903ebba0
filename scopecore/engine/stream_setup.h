// The engines' streaming configuration: the settings a client makes, and the
// command header and twelve configuration bytes that ask the instrument for
// a continuous stream of 8-bit samples.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/instrument/protocol.h"
#include "scopecore/engine/conversion.h"
#include "scopecore/engine/engine_types.h"

namespace scopecore::engine {

inline constexpr int kDefaultDataPartSize = 2000;
// The averaging factor brings the device rate near this many samples/s.
inline constexpr double kAveragingTargetRate = 50000.0;

// What the client has set, with the engines' defaults.
struct StreamSettings {
    std::array<bool, kChannelCount> enabled{true, false};
    Decimation decimation = Decimation::Dec1to1;
    double frequency = 1000.0;  // Hz per channel
    int triggerChannel = kChannelA;
    TriggerType triggerType = TriggerType::Absolute;
    std::array<double, kChannelCount> triggerLevel{0.0, 0.0};
    double diffTriggerLevel = 0.5;
    std::array<double, kChannelCount> maxGain{20.0, 20.0};
    std::array<ChannelFactors, kChannelCount> factors{
        ChannelFactors{kHighRangeOffset, kHighRangeScale, kGainCodesA[7]},
        ChannelFactors{kHighRangeOffset, kHighRangeScale, kGainCodesB[7]}};
    // Only the Oscilloscope engine reports closed inputs to the instrument.
    std::array<bool, kChannelCount> closed{false, false};
    int dataPartSize = kDefaultDataPartSize;
    // Byte 0 of the configuration; the 8-bit sample mode is always on.
    uint8_t modeFlags = instrument::protocol::osc_flag::kEightBit;
};

// The device: its family code as the bridge reports it ("orv25") and
// normalised ("orvx2").
struct DeviceFamily {
    std::string raw;
    std::string normalized;
};

struct StreamCommand {
    instrument::protocol::Header header;
    std::array<uint8_t, instrument::protocol::kStreamConfigSize> config{};
};

struct StreamSetup {
    StreamCommand command;
    int averagingFactor = 1;
    double deviceRate = 0.0;  // samples/s the instrument sends
    int enabledChannels = 0;
};

// Channel code of `channel` on this family. Throws for a channel other than
// 0 or 1.
uint8_t ChannelToIndex(const DeviceFamily& family, int channel, double maxGain);

// The averaging factor for a total rate `c` (samples/s of all channels).
int AveragingFactor(double totalRate);

// Bytes 4..11 for the settings. `inputState` is the orvx2 byte 9.
std::array<uint8_t, 8> ChannelSequence(const StreamSettings& s, const DeviceFamily& family,
                                       uint8_t inputState);

// The input state byte of orvx2 boards for the closed flags.
uint8_t InputState(const std::array<bool, kChannelCount>& closed);

// The whole streaming setup except the part-size reallocation: header,
// configuration, averaging factor and device rate. `currentIndex` is the
// header's wIndex before the setup (kept without streaming mode when no
// trigger type applies). Throws "No one channel was enabled".
StreamSetup BuildStreamSetup(const StreamSettings& s, const DeviceFamily& family,
                             uint8_t inputState, uint16_t currentIndex = 0);

// The trigger level as the instrument's left-aligned converter value,
// (offset - level) / scale, held to the 16-bit word.
uint16_t TriggerWord(double level, const ChannelFactors& factors);

}  // namespace scopecore::engine
