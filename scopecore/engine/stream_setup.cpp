/*
 * Turns the client's StreamSettings and the device family into the streaming command. The command
 * is a header, which carries the rate value and the trigger word, and configuration bytes, whose
 * first byte holds the mode flags. BuildStreamSetup drives the rest: it counts the enabled
 * channels, picks the averaging factor and device rate, and settles the flags. It then fills byte
 * 3 from ChannelToIndex and bytes 4 to 11 from ChannelSequence. On orvx2 boards, bytes 6 to 9
 * instead carry pattern bytes, both gain codes and the input state.
 */
#include "scopecore/engine/stream_setup.h"

#include <cmath>
#include <cstdio>

namespace scopecore::engine {

namespace proto = instrument::protocol;

uint8_t ChannelToIndex(const DeviceFamily& family, int channel, double maxGain) {
    if (channel != kChannelA && channel != kChannelB) {
        char text[96];
        std::snprintf(text, sizeof text, "ChannelToIndex: Unable to recoconize channel number %i",
                      channel);
        throw EngineError(text);
    }
    if (IsOrvx2Family(family.normalized))
        return channel == kChannelA ? proto::kCodeLowA : proto::kCodeLowB;
    // Ranges up to and including kLowRangeLimit use the low code.
    const bool low = maxGain <= kLowRangeLimit;
    if (channel == kChannelA) return low ? proto::kCodeLowA : proto::kCodeHighA;
    return low ? proto::kCodeLowB : proto::kCodeHighB;
}

int AveragingFactor(double totalRate) {
    // A zero, negative or NaN rate gives 1.
    if (!(totalRate > 0.0)) return 1;
    // Rounds target/total to the nearest integer. For example, 1000 samples/s gives 50, 30000
    // gives floor(1.667 + 0.5) = 2, and 200000 gives floor(0.75) = 0, which becomes 1 below.
    const double f = std::floor(kAveragingTargetRate / totalRate + 0.5);
    // Far below a sample per second the factor would outgrow any part.
    if (!(f >= 1.0)) return 1;
    // The clamp keeps the cast to int from overflowing.
    return f > 1e9 ? 1000000000 : static_cast<int>(f);
}

uint8_t InputState(const std::array<bool, kChannelCount>& closed) {
    uint8_t state = 0;
    // A set bit marks an input that is not closed.
    if (!closed[kChannelA]) state |= proto::kOpenInputA;
    if (!closed[kChannelB]) state |= proto::kOpenInputB;
    return state;
}

std::array<uint8_t, 8> ChannelSequence(const StreamSettings& s, const DeviceFamily& family,
                                       uint8_t inputState) {
    const uint8_t codeA = ChannelToIndex(family, kChannelA, s.maxGain[kChannelA]);
    const uint8_t codeB = ChannelToIndex(family, kChannelB, s.maxGain[kChannelB]);
    // A disabled channel's slot repeats the other channel's code, so with one channel enabled all
    // eight bytes name that channel.
    const uint8_t e = s.enabled[kChannelA] ? codeA : codeB;
    const uint8_t f = s.enabled[kChannelB] ? codeB : codeA;
    const bool eightToOne = s.decimation == Decimation::Dec8to1;
    std::array<uint8_t, 8> seq{e, f, e, f, e, f, e, f};
    // With 8:1 decimation the sequence becomes e, f, e, e, e, e, e, e, so the second code appears
    // only once.
    if (eightToOne) seq[3] = seq[5] = seq[7] = e;  // bytes 7, 9, 11
    // orvx2 overwrites seq[2] to seq[5], which replaces the 8:1 change to seq[3] and seq[5];
    // seq[7] keeps e.
    if (IsOrvx2Family(family.normalized)) {
        seq[2] = proto::kOrvPattern;
        seq[3] = eightToOne ? proto::kOrvPatternEightToOne : proto::kOrvPattern;
        // B's gain code goes in the high nibble and A's low four bits in the low nibble.
        seq[4] = static_cast<uint8_t>((s.factors[kChannelB].gainCode << 4) |
                                      (s.factors[kChannelA].gainCode & 0x0F));
        seq[5] = inputState;
    }
    return seq;
}

uint16_t TriggerWord(double level, const ChannelFactors& factors) {
    // For example, offset 10, scale 0.01 and level 2 give trunc(800) = 800.
    const double word = std::trunc((factors.offset - level) / factors.scale);
    // A level outside the range cannot be reached; the nearest end of the
    // word stands for it instead of a wrapped value.
    if (!(word > 0.0)) return 0;
    if (word >= 65535.0) return 65535;
    return static_cast<uint16_t>(word);
}

StreamSetup BuildStreamSetup(const StreamSettings& s, const DeviceFamily& family,
                             uint8_t inputState, uint16_t currentIndex) {
    StreamSetup out;
    out.enabledChannels = (s.enabled[kChannelA] ? 1 : 0) + (s.enabled[kChannelB] ? 1 : 0);
    if (out.enabledChannels == 0) throw EngineError("No one channel was enabled");
    auto& h = out.command.header;
    auto& cfg = out.command.config;
    h.request = proto::request::kStartAnalog;

    // With 8:1 decimation the frequency is already the total rate; otherwise each enabled channel
    // adds a full frequency. For example, 1000 Hz on two channels gives 2000 samples/s, a factor
    // of 25 and a device rate of 50000.
    const double total =
        s.decimation == Decimation::Dec8to1 ? s.frequency : s.frequency * out.enabledChannels;
    out.averagingFactor = AveragingFactor(total);
    out.deviceRate = out.averagingFactor * total;

    uint8_t flags = s.modeFlags;
    const double r = out.deviceRate;
    const auto word = [](double v) -> uint16_t {
        if (!(v > 0.0)) return 0;
        return v >= 65535.0 ? 65535 : static_cast<uint16_t>(v);
    };
    // Below kRateInHzBelow the value is the rate in Hz with kRateInHz set; above it, the rate in
    // tens of Hz with the flag cleared. Both are truncated and clamped to the range 0 to 65535.
    if (r < proto::kRateInHzBelow) {
        h.value = word(r);
        flags |= proto::osc_flag::kRateInHz;
    } else {
        h.value = word(r / 10.0);
        flags &= static_cast<uint8_t>(~proto::osc_flag::kRateInHz);
    }
    h.length = proto::kStreamConfigSize;
    h.index = currentIndex;
    if (flags & proto::osc_flag::kStream) h.index = proto::kStreamIndex;
    // Trigger-on is always cleared and 8-bit always set, whatever modeFlags held.
    flags &= static_cast<uint8_t>(~proto::osc_flag::kTriggerOn);
    flags |= proto::osc_flag::kEightBit;

    // Any trigger channel other than B is read as A; this includes External, for which
    // SetTriggerSource stores A.
    const int source = s.triggerChannel == kChannelB ? kChannelB : kChannelA;
    const double level =
        s.triggerType == TriggerType::Differential ? s.diffTriggerLevel : s.triggerLevel[source];
    h.index = TriggerWord(level, s.factors[source]);

    cfg[0] = flags;
    // Only the exact raw family string selects kModeOrv25.
    cfg[1] = family.raw == "orv25" ? proto::kModeOrv25 : proto::kModeOscilloscope;
    cfg[2] = proto::kStreamRingSamples;
    cfg[3] = ChannelToIndex(family, source, s.maxGain[source]);
    const auto seq = ChannelSequence(s, family, inputState);
    // The eight sequence bytes fill cfg[4] to cfg[11].
    for (std::size_t i = 0; i < seq.size(); ++i) cfg[4 + i] = seq[i];
    return out;
}

}  // namespace scopecore::engine
