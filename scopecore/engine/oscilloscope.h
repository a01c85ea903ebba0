// Oscilloscope: the acquisition engine of CoDevice. It decodes the streamed
// parts into volts, averages them down to the requested rate, appends them
// to the channel files, and runs the software trigger, the statistics and
// the trigger marks over every new output value.
//
// The client's thread sets and reads; the worker thread decodes. Both go
// through the engine lock, so a client never sees half a part.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scopecore/engine/statistics.h"
#include "scopecore/engine/stream_engine.h"
#include "scopecore/engine/trigger.h"
#include "scopecore/storage/data_file.h"
#include "scopecore/storage/synchronizer.h"

namespace scopecore::engine {

// Mark files: trigger marks of A and B, and the combined marks.
inline constexpr int kMarkFileA = 0;
inline constexpr int kMarkFileB = 1;
inline constexpr int kMarkFileSync = 2;
inline constexpr int kMarkFileCount = 3;

// What the client stores for the streaming threads.
struct StreamingOptions {
    int32_t preBufferSize = 0;
    int32_t synchroBufferSize = 1024;
    bool waitForFullPreBuffer = false;
    int32_t pipeBufferSize = 0;
};

// Sizes of the engine's rings in bytes.
struct EngineFileSizes {
    int64_t channelBytes = 1000000000;  // 8-byte samples
    int64_t markBytes = 100000;         // 4-byte sample indexes
};

inline constexpr int64_t kDefaultMinMarkSpacingA = 500;
inline constexpr int64_t kDefaultMinMarkSpacingB = 3000;
// Minimum spacing of trigger marks as a share of the device rate.
inline constexpr double kMarkSpacingShareA = 0.0025;
inline constexpr double kMarkSpacingShareB = 0.015;
// The synchroniser hears of a ring's first index in steps of this many
// samples.
inline constexpr int64_t kStartIndexStep = 65536;
// ReSync reads the stored samples back in blocks of this many.
inline constexpr int64_t kReSyncBlock = 1000;

class Oscilloscope : public StreamEngine {
public:
    explicit Oscilloscope(EngineFileSizes sizes = {});
    ~Oscilloscope() override;

    // Decodes one part, appends the output values to the channel files and
    // runs triggers and statistics over them. Answers the output values of
    // the recorded channel (A, or B alone), 0 for an empty part, -1 for a
    // part that cannot be decoded (no streaming mode, no buffers).
    int DecodeData(const uint8_t* part, int length);

    // One-shot measurement of a channel's voltage: the mean of a 512-byte
    // capture. Leaves only that channel enabled. Throws when the device does
    // not answer.
    double GetVoltage(int channel);

    // Raw data are never buffered for this call: always throws.
    [[noreturn]] void GetChannelData(int channel);

    // Closes the files and makes new ones: channel files for the enabled
    // channels, all three mark files. Throws "Unsufficient of memory for the
    // channel A" (or B). Clears the settings-changed flag and sets the
    // synchroniser's start index to 0.
    void CreateStreamingFiles();

    // Triggers.
    void SetTrigger(int channel, OscTriggerType mode, double value);
    void SetImmediateTriggerMode();
    void SetDependedTriggerMode();
    void SetChannelSyncSkip(int channel, int32_t skip);
    void SetChannelClosed(int channel, bool closed);
    int64_t GetMinMarkSpacing(int channel) const;
    int GetAveragingFactor() const;

    // Statistics.
    void ResetStat();
    void ReSync();
    double GetChannelStatParam(StatParam param, int channel) const;
    ChannelStatistics GetStatistics(int channel) const;

    // Marks (mark file kMarkFileA, kMarkFileB or kMarkFileSync).
    int64_t GetMarkCount(int file) const;
    bool GetSyncMark(int file, int64_t index, int32_t* mark) const;
    bool SetSyncMark(int file, int64_t index, int32_t mark);

    // Empties both channel files and resets the statistics.
    void ClearData();

    // The client's access to the stored samples. A channel number other
    // than A or B throws the ChannelToIndex text.
    // Samples stored for the recorded channel: B when it is enabled, else A.
    int64_t GetSampleCount() const;
    // One sample of an enabled channel (throws "An attempt of reading sample
    // from a disabled channel"); false, with 0, when the index is not held.
    bool GetChannelSample(int channel, int64_t index, double* value) const;
    // Copies the samples held in [from, from + count) to their places in
    // `buffer` and zeroes the rest; answers the count copied. A range not
    // wholly held logs "Index incorrect". A disabled channel logs and reads
    // as `count` zeros.
    int64_t GetChannelDataArray(int channel, double* buffer, int64_t from, int64_t count) const;
    // Writes `count` samples at `from` of an enabled channel (throws "An
    // attempt of writing sample to a disabled channel"); answers the count
    // written. A write must start within or right after what is held: one
    // that would leave a gap, or overwrite the ring's newer samples, logs
    // "Index incorrect" and writes nothing.
    int64_t SetChannelDataArray(int channel, const double* buffer, int64_t from, int64_t count);

    // The synchronisation group, changed under the engine lock because the
    // worker reports to it.
    bool SetSynchroGUID(const std::string& name);
    std::string GetSynchroGUID() const;

    void SetStreamingBuffersOptions(int32_t preBufferSize, int32_t synchroBufferSize);
    void SetStreamingDataOptions(bool waitForFullPreBuffer);
    void SetPipeBufferSize(int32_t size);
    StreamingOptions GetStreamingOptions() const;

    // The stores; null for a channel without a file. Marks are written
    // through SetSyncMark, not through the file.
    storage::DataFile* GetChannelFile(int channel) const;
    storage::DataFile* GetMarkFile(int file) const;
    storage::Synchronizer& GetSynchronizer() { return sync_; }

protected:
    bool AllocateDecodeBuffers(int size) override;
    void OnStreamSetup(const StreamSetup& setup) override;
    uint8_t InputStateByte() const override;

private:
    struct ChannelState {
        OscTriggerType triggerMode = OscTriggerType::Immediate;
        double triggerValue = 0.0;
        int32_t syncSkip = 0;
        int64_t minMarkSpacing = 0;
        int64_t markCount = 0;
        ChannelStatistics stats;
        // The last stored output value, the trigger's p.
        bool havePrevious = false;
        double previous = 0.0;
        // Averaging that carries over between parts.
        double sum = 0.0;
        int summed = 0;
        std::vector<double> decoded;
        std::vector<double> output;
    };

    // Averages `count` decoded values of a channel into its output buffer.
    int Average(ChannelState& c, int count);
    // Triggers, marks and statistics over `n` new output values of
    // `channel` whose first has sample index `start`.
    void Process(int channel, const double* values, int64_t n, int64_t start);
    // Answers whether the group took it.
    bool ReportFirstTrigger(int64_t position);
    bool IsSyncedNow();
    int64_t LastMark(int file) const;
    bool AppendMark(int file, int64_t position);
    void ResetStatLocked();
    std::unique_ptr<storage::DataFile> MakeFile(int dataSize, int64_t bytes, const char* name);

    EngineFileSizes sizes_;
    std::array<ChannelState, kChannelCount> ch_;
    std::array<std::unique_ptr<storage::DataFile>, kChannelCount> channelFiles_;
    std::array<std::unique_ptr<storage::DataFile>, kMarkFileCount> markFiles_;
    storage::Synchronizer sync_;
    int64_t lastStartIndex_ = -1;
    // The last mark of each mark file, kept so that a trigger on every
    // sample does not read the file back each time. Writes to the mark
    // files go through AppendMark and SetSyncMark, which keep it true.
    mutable std::array<bool, kMarkFileCount> lastMarkKnown_{};
    mutable std::array<int64_t, kMarkFileCount> lastMark_{};
    bool decodeBuffers_ = false;
    StreamingOptions options_;
};

}  // namespace scopecore::engine
