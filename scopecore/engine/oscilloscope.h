// Oscilloscope: the acquisition engine of CoDevice. It decodes the streamed
// parts into volts, averages them down to the requested rate, appends them
// to the channel files, and runs the software trigger, the statistics and
// the trigger marks over every new output value.
//
// Streaming runs on two threads: the receive thread pulls parts from the
// data pipe into its ring, and the worker (OscThreadLegacy) sends the
// streaming command, decodes whole parts and restarts a broken stream.
//
// Locks, always taken in this order: the worker's step lock, then the
// engine lock (settings, decode state, files), then a file's or the ring's
// own. The worker holds its step lock for each batch of parts; client reads
// of samples, counts and indexes take it first, so that they never see half
// a batch. Nothing that holds the engine lock waits for a thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scopecore/engine/receive_thread.h"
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
// The stream repeats the channel sequence every this many bytes.
inline constexpr uint32_t kSequenceBytes = 8;
// The worker decodes at most this many parts before it lets clients in.
inline constexpr int kPartsPerStep = 25;
// After an auto-restart the instrument needs a moment before it streams.
inline constexpr uint32_t kRestartPauseMs = 100;
// Pre-buffer and synchro-buffer sizes before the client sets them.
inline constexpr int32_t kDefaultPreBufferSize = 0;
inline constexpr int32_t kDefaultSynchroBufferSize = 1024;

// Where the recorded data start and where the group's synchro lies, in
// sample indexes of the channel files.
struct SynchroIndexes {
    int32_t preBufferStart = 0;  // first sample a client should show
    int32_t synchro = -1;        // the global synchro; -1 until found
    bool ready = false;          // synchro found, and its buffers are full
};

class OscThreadLegacy;

class Oscilloscope : public StreamEngine {
public:
    explicit Oscilloscope(EngineFileSizes sizes = {});
    // Stops both threads (each within its grace period) before anything
    // they use goes.
    ~Oscilloscope() override;

    // --- streaming ---
    // New channel and mark files, a fresh synchro, then the worker runs:
    // it sends the streaming command and decodes what arrives. Throws
    // "Unsufficient of memory for the channel A" (or B) and "No one channel
    // was enabled".
    void StartStreamingData();
    // Both threads paused, the ring emptied, the device reset, the synchro
    // withdrawn. Stored samples stay.
    void StopStreaming();
    // Keeps the stored samples but looks for a new synchro from the first
    // retained one on.
    void RestartStreaming();
    // The worker runs (between StartStreamingData and StopStreaming).
    bool IsStreamingStarted() const;
    // One step of the worker's loop: decodes up to kPartsPerStep whole parts
    // from the ring, then restarts the stream when it was lost or a gain
    // code changed. Throws "Unspecifyed streamDataPartLength". Answers the
    // parts decoded.
    int StreamingData();

    // Pre-buffer: samples kept before the synchro; synchro buffer: samples
    // after it before the data count as ready.
    void SetStreamingBuffersOptions(int32_t preBufferSize, int32_t synchroBufferSize);
    // With it, a trigger counts as the device's first only once a whole
    // pre-buffer of samples lies stored before it.
    void SetStreamingDataOptions(bool waitForFullPreBuffer);
    SynchroIndexes GetSynchroIndexes();
    void SetStreamingPause();
    void ClearStreamingPause();
    // Synchronisation group (see storage::Synchronizer).
    bool SetSynchroGUID(const std::string& name);
    std::string GetSynchroGUID() const;
    void ClearSynchroEvent();
    bool IsSynchro();    // this device synchronised
    bool IsDataReady();  // the group synchronised

    // Output values stored for the recorded channel (B when both are on),
    // counted from the start of the recording.
    int64_t GetSampleCount();
    // The first sample index the channel files still hold.
    int64_t GetFirstSampleIndex();
    // Stored samples, taken between two batches of the worker. Read answers
    // the count read (0 for a channel without a file); Write the count
    // written.
    int64_t ReadSamples(int channel, int64_t from, int64_t count, double* out);
    int64_t WriteSamples(int channel, int64_t from, int64_t count, const double* values);

    // Engine-level view of the threads, for tests and diagnostics.
    OscReceiveThread* GetReceiveThread() const { return receiver_.get(); }
    OscThreadLegacy* GetWorkerThread() const { return worker_.get(); }
    // Auto-restarts done since creation.
    int64_t GetAutoRestartCount() const { return autoRestarts_.load(); }
    // Parts dropped whole or in part because the ring overflowed, and the
    // bytes that went with them, since creation.
    uint64_t GetDroppedBytes() const;
    // Sets the part size, and replaces the receive thread when it changes;
    // waits for the worker's current batch.
    bool SetStreamDataPartSize(int size);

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

    // The client's access to the stored samples, taken between two batches
    // of the worker. A channel number other than A or B throws the
    // ChannelToIndex text.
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

    // The client's pipe buffer size in bytes; nothing here reads in pieces
    // of it, it is kept for the client.
    void SetPipeBufferSize(int32_t size);
    int32_t GetPipeBufferSize() const;

    // The stores; null for a channel without a file. Marks are written
    // through SetSyncMark, not through the file.
    storage::DataFile* GetChannelFile(int channel) const;
    storage::DataFile* GetMarkFile(int file) const;
    storage::Synchronizer& GetSynchronizer() { return sync_; }

protected:
    bool AllocateDecodeBuffers(int size) override;
    void OnPartSizeChanged(int size) override;
    void OnDriverChanged(link::Driver* driver) override;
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
    friend class OscThreadLegacy;
    class ClientLock;
    class EnginePipe;
    // The worker's view. Streaming mode (bit 7) is on.
    bool IsPipeModeOn() const;
    // The worker's first step of a run: setup, command, receive thread on.
    void BeginStreamingStep();
    // StreamingData; true when it restarted the stream.
    bool StreamingStep(int* parts = nullptr);
    void AutoRestart();
    // A whole part is in the receive ring.
    bool PartWaiting() const;
    storage::DataFile* ReferenceFileLocked() const;
    // Clears the averaging carried between parts: the next part does not
    // continue the last one.
    void ResetAveragingLocked();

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

    // Streaming. The receive thread is replaced only while the worker is
    // between batches (or paused).
    std::shared_ptr<EnginePipe> pipe_;
    std::unique_ptr<OscReceiveThread> receiver_;
    std::unique_ptr<OscThreadLegacy> worker_;
    uint64_t droppedSeen_ = 0;       // the receive thread's overflow count, worker only
    bool waitingForDevice_ = false;  // worker only
    bool restartFailed_ = false;     // worker only: the command did not go out
    std::atomic<bool> started_{false};
    std::atomic<int64_t> autoRestarts_{0};
    uint64_t droppedBefore_ = 0;  // by receive threads already replaced
    int32_t preBufferSize_ = kDefaultPreBufferSize;
    int32_t synchroBufferSize_ = kDefaultSynchroBufferSize;
    bool waitForFullPreBuffer_ = false;
    int32_t pipeBufferSize_ = 0;
};

}  // namespace scopecore::engine
