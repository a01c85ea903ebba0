/*
 * Sends a motor-tester setup to any MotorStream and implements the stream that holds its data in
 * memory. apply_parameters clamps the setup's range indexes and cylinder count. It then issues
 * gains, sampling rate, decimation, channel switches, buffers, sync skips and triggers in a fixed
 * order, stopping at the first call the stream refuses. MemoryMotorStream keeps two sample vectors
 * and three mark vectors: reads outside them answer zeros, and storage grows only when written.
 */
#include "benchscope/motor/motor_stream.h"

#include <algorithm>
#include <cmath>

namespace bench::motor {

bool apply_parameters(MotorStream& s, const MotorSetup& setup, std::string* failed) {
    // The chain below uses || and &&, so a false from step skips every later call; only the first
    // refusal's name lands in `failed`.
    auto step = [&](bool ok, const char* name) {
        if (!ok && failed != nullptr) *failed = name;
        return ok;
    };
    // Bad setup values are clamped, never refused: range_a of -2 becomes index 0, and cylinders of
    // 0 becomes 1.
    const int ra = std::clamp(setup.range_a, 0, static_cast<int>(kRangeAKv.size()) - 1);
    const int rb = std::clamp(setup.range_b, 0, static_cast<int>(kRangeBVolts.size()) - 1);
    const int n = std::clamp(setup.cylinders, 1, kMaxCylinders);
    // Channel A's gain is its kV range divided by kVoltKoeff, made positive by abs. Channel A's
    // sync skip is n - 1 (3 for four cylinders), and channel B's is 0.
    if (!step(
            s.SetChannelMaxGain(0, std::abs(kRangeAKv[static_cast<std::size_t>(ra)] / kVoltKoeff)),
            "SetChannelMaxGain") ||
        !step(s.SetChannelMaxGain(1, kRangeBVolts[static_cast<std::size_t>(rb)]),
              "SetChannelMaxGain") ||
        !step(s.SetSamplingFrequency(setup.fs), "SetSamplingFrequency") ||
        !step(s.SetDecimation(kDec8to1), "SetDecimation") ||
        !step(s.SetChannelOnOff(0, true), "SetChannelOnOff") ||
        !step(s.SetChannelOnOff(1, true), "SetChannelOnOff") ||
        !step(s.SetPipeBufferSize(kTransferChunk), "SetPipeBufferSize") ||
        !step(s.SetStreamingBuffersOptions(kTransferChunk, kTransferChunk),
              "SetStreamingBuffersOptions") ||
        !step(s.SetStreamingDataOptions(true), "SetStreamingDataOptions") ||
        !step(s.SetDependedTriggerMode(), "SetDependedTriggerMode") ||
        !step(s.SetChannelSyncSkip(0, n - 1), "SetChannelSyncSkip") ||
        !step(s.SetChannelSyncSkip(1, 0), "SetChannelSyncSkip"))
        return false;
    bool ok = true;
    // If source matches no case, ok stays true and no trigger is sent.
    switch (setup.source) {
        case SyncSource::Sigma:
            // In sigma mode each inversion flag flips both the mode and the sign of the 3.0 value.
            // Channel B then gets a third call with the both-sides mode.
            ok = step(setup.invert_a ? s.SetTrigger(0, StreamTrigger::AbsoluteRisingSigma, -3.0)
                                     : s.SetTrigger(0, StreamTrigger::AbsoluteFallingSigma, 3.0),
                      "SetTrigger") &&
                 step(setup.invert_b ? s.SetTrigger(1, StreamTrigger::AbsoluteFallingSigma, -3.0)
                                     : s.SetTrigger(1, StreamTrigger::AbsoluteRisingSigma, 3.0),
                      "SetTrigger") &&
                 step(s.SetTrigger(1, StreamTrigger::AbsoluteBothSigma, 3.0), "SetTrigger");
            break;
        case SyncSource::B:
            ok = step(s.SetTrigger(1,
                                   setup.invert_b ? StreamTrigger::AbsoluteFallingEdge
                                                  : StreamTrigger::AbsoluteRisingEdge,
                                   setup.trigger_level_b),
                      "SetTrigger");
            break;
        case SyncSource::A:
            // Channel A's trigger level is given in kV and divided by kVoltKoeff. Its edge is
            // falling unless inverted, the opposite of channel B's default.
            ok = step(s.SetTrigger(0,
                                   setup.invert_a ? StreamTrigger::AbsoluteRisingEdge
                                                  : StreamTrigger::AbsoluteFallingEdge,
                                   setup.trigger_level_a / kVoltKoeff),
                      "SetTrigger");
            break;
    }
    // Pipe mode is set last, and only when the trigger calls succeeded.
    return ok && step(s.SetPipeMode(kPipe), "SetPipeMode");
}

}  // namespace bench::motor

namespace bench::motor {

namespace {
// Accepts 0 to count - 1. Sample calls pass 2 (A, B), and mark calls pass 3 so the sync channel is
// included.
bool valid_channel(int c, int count) {
    return c >= 0 && c < count;
}
}  // namespace

bool MemoryMotorStream::SetChannelOnOff(int channel, bool value) {
    if (!valid_channel(channel, 2)) return false;
    on[channel] = value;
    return true;
}

long long MemoryMotorStream::GetMarkCount(int channel) {
    return valid_channel(channel, 3) ? static_cast<long long>(marks[channel].size()) : 0;
}

long long MemoryMotorStream::GetSyncMark(int channel, long long index) {
    if (!valid_channel(channel, 3) || index < 0 ||
        index >= static_cast<long long>(marks[channel].size()))
        return 0;
    return marks[channel][static_cast<std::size_t>(index)];
}

bool MemoryMotorStream::SetSyncMark(int channel, long long index, long long mark) {
    // Marks are appended in order; an index far beyond the end is refused
    // rather than allocated.
    if (!valid_channel(channel, 3) || index < 0 ||
        index > static_cast<long long>(marks[channel].size()))
        return false;
    auto& m = marks[channel];
    // An index equal to the size appends, and a smaller one overwrites. With 3 marks, index 3
    // appends and index 5 is refused.
    if (index == static_cast<long long>(m.size()))
        m.push_back(mark);
    else
        m[static_cast<std::size_t>(index)] = mark;
    return true;
}

long long MemoryMotorStream::GetSampleCount() {
    // The count follows channel B while it is on, otherwise channel A.
    return static_cast<long long>(on[1] ? samples[1].size() : samples[0].size());
}

long long MemoryMotorStream::GetChannelDataArray(int channel, double* buffer, long long from,
                                                 long long count) {
    if (!valid_channel(channel, 2) || count <= 0) return 0;
    const auto& s = samples[channel];
    // Positions before 0 or past the end read as 0.0, so the full count is always reported for a
    // valid channel and positive count.
    for (long long i = 0; i < count; ++i) {
        const long long k = from + i;
        buffer[i] =
            k >= 0 && k < static_cast<long long>(s.size()) ? s[static_cast<std::size_t>(k)] : 0.0;
    }
    return count;
}

long long MemoryMotorStream::SetChannelDataArray(int channel, const double* buffer, long long from,
                                                 long long count) {
    if (!valid_channel(channel, 2) || count < 0 || from < 0) return 0;
    auto& s = samples[channel];
    // Storage grows with zeros to from + count: 10 samples written at from 8 with count 5 become
    // 13.
    if (static_cast<long long>(s.size()) < from + count)
        s.resize(static_cast<std::size_t>(from + count), 0.0);
    std::copy(buffer, buffer + count, s.begin() + from);
    return count;
}

// Empties data only; the `on` flags keep their values.
void MemoryMotorStream::clear() {
    for (auto& s : samples) s.clear();
    for (auto& m : marks) m.clear();
}

}  // namespace bench::motor
