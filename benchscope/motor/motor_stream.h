// Where the motor tester's stream comes from: the acquisition engine's
// methods it uses, under their component names, so that the component-backed
// source is a plain forwarding class and tests can play a virtual engine
// instead. Channels: 0 = A, 1 = B, 2 = the engine's sync channel (marks of
// the fully automatic mode).
#pragma once

#include <string>
#include <vector>

#include "benchscope/motor/motor_core.h"

namespace bench::motor {

// The engine's trigger modes, numbered as the component interface's
// OscTriggerType.
enum class StreamTrigger : int {
    AbsoluteRisingEdge = 2,
    AbsoluteFallingEdge = 3,
    AbsoluteRisingSigma = 6,
    AbsoluteFallingSigma = 7,
    AbsoluteBothSigma = 8,
};
inline constexpr int kDec8to1 = 6;  // Decimation
inline constexpr int kPipe = 1;     // PipeMode

class MotorStream {
public:
    virtual ~MotorStream() = default;
    // Configuration; false when the engine refused.
    virtual bool SetChannelMaxGain(int channel, double volts) = 0;
    virtual bool SetSamplingFrequency(double hz) = 0;
    virtual bool SetDecimation(int decimation) = 0;
    virtual bool SetChannelOnOff(int channel, bool on) = 0;
    virtual bool SetPipeBufferSize(int size) = 0;
    virtual bool SetStreamingBuffersOptions(int preBuffer, int postBuffer) = 0;
    virtual bool SetStreamingDataOptions(bool keep) = 0;
    virtual bool SetDependedTriggerMode() = 0;
    virtual bool SetChannelSyncSkip(int channel, int skip) = 0;
    virtual bool SetTrigger(int channel, StreamTrigger mode, double value) = 0;
    virtual bool SetPipeMode(int mode) = 0;
    virtual bool StartStreamingData() = 0;
    virtual bool StopStreaming() = 0;
    // Marks: sample indexes relative to the pre-buffer start.
    virtual long long GetMarkCount(int channel) = 0;
    virtual long long GetSyncMark(int channel, long long index) = 0;
    virtual bool SetSyncMark(int channel, long long index, long long mark) = 0;
    // GetSynchroIndexes: the pre-buffer start index.
    virtual long long GetPreBufferStart() = 0;
    virtual long long GetSampleCount() = 0;
    // Volts of `count` samples from `from`; answers the count copied.
    virtual long long GetChannelDataArray(int channel, double* buffer, long long from,
                                          long long count) = 0;
    virtual long long SetChannelDataArray(int channel, const double* buffer, long long from,
                                          long long count) = 0;
};

struct MotorSetup {
    int range_a = kRangeADefault;  // index into kRangeAKv
    int range_b = kRangeBDefault;  // index into kRangeBVolts
    double fs = 200000.0;
    int cylinders = 4;
    SyncSource source = SyncSource::B;
    bool invert_a = false, invert_b = false;
    double trigger_level_a = 0.0;  // kV
    double trigger_level_b = 0.0;  // V
};

// SetParameters: the whole configuration, in the engine's order. Answers
// false at the first call the engine refused (the rest is not sent) and
// names it in `failed`.
bool apply_parameters(MotorStream& stream, const MotorSetup& setup, std::string* failed = nullptr);

}  // namespace bench::motor

namespace bench::motor {

// A stream without an instrument: samples and marks held in memory. It
// accepts every setting and never streams; a loaded file lives here when no
// instrument is attached, and tests fill it directly.
class MemoryMotorStream : public MotorStream {
public:
    bool SetChannelMaxGain(int, double) override { return true; }
    bool SetSamplingFrequency(double) override { return true; }
    bool SetDecimation(int) override { return true; }
    bool SetChannelOnOff(int channel, bool on) override;
    bool SetPipeBufferSize(int) override { return true; }
    bool SetStreamingBuffersOptions(int, int) override { return true; }
    bool SetStreamingDataOptions(bool) override { return true; }
    bool SetDependedTriggerMode() override { return true; }
    bool SetChannelSyncSkip(int, int) override { return true; }
    bool SetTrigger(int, StreamTrigger, double) override { return true; }
    bool SetPipeMode(int) override { return true; }
    bool StartStreamingData() override { return false; }
    bool StopStreaming() override { return true; }
    long long GetMarkCount(int channel) override;
    long long GetSyncMark(int channel, long long index) override;
    bool SetSyncMark(int channel, long long index, long long mark) override;
    long long GetPreBufferStart() override { return 0; }
    long long GetSampleCount() override;
    long long GetChannelDataArray(int channel, double* buffer, long long from,
                                  long long count) override;
    long long SetChannelDataArray(int channel, const double* buffer, long long from,
                                  long long count) override;

    void clear();
    std::vector<double> samples[2];
    std::vector<long long> marks[3];
    bool on[2] = {true, true};
};

}  // namespace bench::motor
