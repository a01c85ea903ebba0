/*
 * Records a two-channel stream into ring files and turns it into trigger marks that a
 * synchronisation group shares. The receive thread fills a ring from the shared pipe. The worker
 * calls BeginStreamingStep once per run, then calls StreamingStep repeatedly; each call takes
 * whole parts and hands them to DecodeData. DecodeData decodes, averages, appends to the channel
 * files, tells the synchroniser the ring start, and runs Process, which writes marks. A dropped
 * byte, a lost stream, a changed setting or a failed command leads to AutoRestart. Client reads
 * and writes go through ClientLock so that they never land inside a batch.
 */
#include "scopecore/engine/oscilloscope.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "scopecore/engine/decode.h"
#include "scopecore/engine/osc_thread.h"
#include "scopecore/link/driver.h"
#include "scopecore/log/log.h"

namespace scopecore::engine {

namespace proto = instrument::protocol;
namespace flag = instrument::protocol::osc_flag;

namespace {

// Indexed by channel number; used both at construction and when CreateStreamingFiles remakes the
// files.
const char* const kChannelFileNames[kChannelCount] = {"channelA.~tmp", "channelB.~tmp"};
// Indexed like markFiles_: the two per-channel mark files, then the combined-mark file.
const char* const kMarkFileNames[kMarkFileCount] = {"syncmrkA.~tmp", "syncmrkB.~tmp", "syncS.~tmp"};
// Channel files hold one double per sample and mark files one uint32_t per mark, matching the Read
// and Write calls below.
constexpr int kSampleSize = 8;
constexpr int kMarkSize = 4;
// GetVoltage's single capture waits this long for its reply.
constexpr uint32_t kVoltageTimeoutMs = 10000;

// Every public accessor filters with this before it indexes ch_, channelFiles_ or settings_ by
// channel.
bool validChannel(int channel) {
    return channel == kChannelA || channel == kChannelB;
}

// Throws the engine's text for a number that names no channel.
void requireChannel(int channel) {
    // The call runs only for the exception it raises; a default family and a gain of 0.0 are
    // passed because no result is used.
    if (!validChannel(channel)) ChannelToIndex(DeviceFamily{}, channel, 0.0);
}

// Narrows for the 32-bit synchro fields: 5,000,000,000 becomes 2147483647, and -5,000,000,000
// becomes INT32_MIN.
int32_t clampIndex(int64_t index) {
    return static_cast<int32_t>(std::clamp<int64_t>(index, INT32_MIN, INT32_MAX));
}

}  // namespace

// The device the receive thread reads from. Shared with the receive
// threads, so that one left behind still finds it.
class Oscilloscope::EnginePipe final : public PipeReader {
public:
    // The driver pointer is loaded on every read, so OnDriverChanged and the destructor's store
    // take effect at the next read.
    int ReadPipe(uint8_t* buffer, uint32_t length, uint32_t timeoutMs) override {
        return DriverPipeReader(driver.load()).ReadPipe(buffer, length, timeoutMs);
    }
    // Atomic because client and worker threads store it while the receive thread reads it.
    std::atomic<link::Driver*> driver{nullptr};
};

// Client operations on samples, counts and indexes: the worker's step lock
// (it is between batches), then the engine lock.
class Oscilloscope::ClientLock {
public:
    // Order matters: the worker takes engineLock_ inside its step, so taking engineLock_ first and
    // then waiting on the step lock could leave each thread waiting on the other. With no worker
    // only the engine lock is taken.
    explicit ClientLock(const Oscilloscope& engine) : worker_(engine.worker_.get()) {
        if (worker_) worker_->Lock();
        engine_ = std::unique_lock(engine.engineLock_);
    }
    // Released in reverse order of taking.
    ~ClientLock() {
        engine_.unlock();
        if (worker_) worker_->Unlock();
    }
    // A copy would unlock both locks a second time.
    ClientLock(const ClientLock&) = delete;
    ClientLock& operator=(const ClientLock&) = delete;

private:
    OscThreadLegacy* worker_;
    // Recursive, so a method already holding it can call another that locks again, as
    // StartStreamingData does with CreateStreamingFiles.
    std::unique_lock<std::recursive_mutex> engine_;
};

// Files are made for both channels whatever is enabled; MakeFile leaves any that fail as null.
// worker_ is still null during SetStreamDataPartSize, so that call takes no step lock.
Oscilloscope::Oscilloscope(EngineFileSizes sizes)
    : StreamEngine(false, "Oscilloscope"), sizes_(sizes) {
    ch_[kChannelA].minMarkSpacing = kDefaultMinMarkSpacingA;
    ch_[kChannelB].minMarkSpacing = kDefaultMinMarkSpacingB;
    for (int c = 0; c < kChannelCount; ++c)
        channelFiles_[static_cast<std::size_t>(c)] =
            MakeFile(kSampleSize, sizes_.channelBytes, kChannelFileNames[c]);
    for (int m = 0; m < kMarkFileCount; ++m)
        markFiles_[static_cast<std::size_t>(m)] =
            MakeFile(kMarkSize, sizes_.markBytes, kMarkFileNames[m]);
    pipe_ = std::make_shared<EnginePipe>();
    SetStreamDataPartSize(kDefaultDataPartSize);
    // Made last, so that its steps only meet a fully built engine; the header notes that it starts
    // paused.
    worker_ = std::make_unique<OscThreadLegacy>(this);
}

Oscilloscope::~Oscilloscope() {
    // The worker first: it uses the receive thread, the files and the
    // buffers. Once detached it never comes back to this engine, whether it
    // ends within its grace period or is left behind.
    if (worker_) {
        worker_->DetachEngine();
        worker_.reset();
    }
    // The receiver goes only after the worker is detached, because the worker's steps call it.
    receiver_.reset();
    // A receive thread still holding its share of the pipe no longer reaches the driver through
    // it.
    pipe_->driver.store(nullptr);
}

// Only the pipe's copy is updated here; BeginStreamingStep and AutoRestart store driver_ into it
// again.
void Oscilloscope::OnDriverChanged(link::Driver* driver) {
    pipe_->driver.store(driver);
}

void Oscilloscope::OnPartSizeChanged(int size) {
    // Asking for the current size keeps the ring and its contents.
    if (receiver_ && receiver_->dataPartSize() == static_cast<uint32_t>(size)) return;
    // The old receiver's drops are carried forward, so GetDroppedBytes keeps counting across
    // replacements.
    if (receiver_) droppedBefore_ += receiver_->DroppedBytes();
    // The old one ends first: two threads must not read the same pipe.
    receiver_.reset();
    receiver_ = std::make_unique<OscReceiveThread>(pipe_, static_cast<uint32_t>(size));
    receiver_->SetGroupSize(kSequenceBytes);
    // This is the baseline against the new receiver's count; StreamingStep treats any difference
    // from it as an overflow.
    droppedSeen_ = 0;
    // What the old ring held is gone, and the new thread waits paused: a
    // running stream is started again from a clean ring.
    if (started_.load()) settingsChanged_.store(true);
}

bool Oscilloscope::SetStreamDataPartSize(int size) {
    // The worker holds the part buffer while it decodes a batch.
    if (size <= 0 || size % 5 != 0) return StreamEngine::SetStreamDataPartSize(size);  // throws
    // The guard is held across the base call, so part_ is never replaced while a batch decodes
    // into it.
    std::unique_ptr<StepLockGuard> guard;
    if (worker_) guard = std::make_unique<StepLockGuard>(*worker_);
    return StreamEngine::SetStreamDataPartSize(size);
}

uint64_t Oscilloscope::GetDroppedBytes() const {
    std::lock_guard lock(engineLock_);
    return droppedBefore_ + (receiver_ ? receiver_->DroppedBytes() : 0);
}

bool Oscilloscope::IsPipeModeOn() const {
    std::lock_guard lock(engineLock_);
    return IsStreaming();
}

bool Oscilloscope::IsStreamingStarted() const {
    return started_.load();
}

// Drops half-built averages: with factor 4 and 3 values summed, those 3 are discarded, so the next
// output holds no values from before a restart.
void Oscilloscope::ResetAveragingLocked() {
    for (auto& c : ch_) {
        c.sum = 0.0;
        c.summed = 0;
    }
}

void Oscilloscope::StartStreamingData() {
    // All four conditions must hold; otherwise nothing is reset and started_ stays as it was.
    if (!worker_ || !receiver_ || !worker_->IsRunning() || !receiver_->IsRunning())
        throw EngineError(
            "Oscilloscope::StartStreamingData: The streaming threads are not running");
    if (started_.load()) {
        // Started again while running: the device stops before the files
        // are replaced under the worker.
        worker_->Pause();
        receiver_->Pause();
        std::lock_guard lock(engineLock_);
        if (driver_) driver_->ResetDevice();
    }
    {
        std::lock_guard lock(engineLock_);
        // The throw comes before any file is touched, so the previous recording survives.
        if (!settings_.enabled[kChannelA] && !settings_.enabled[kChannelB])
            throw EngineError("No one channel was enabled");
        CreateStreamingFiles();
        ResetStatLocked();
        ResetAveragingLocked();
        pipe_->driver.store(driver_);
        // The ring and the lost flag are cleared, so no bytes from before the start are decoded
        // into the new files.
        receiver_->Clear();
        receiver_->ClearLost();
        waitingForDevice_ = false;
        restartFailed_ = false;
    }
    // Set after the reset and before the worker runs; OnPartSizeChanged reads it to decide whether
    // a stream must restart.
    started_.store(true);
    worker_->Resume();
}

void Oscilloscope::StopStreaming() {
    if (worker_) worker_->Pause();
    if (receiver_) {
        receiver_->Pause();
        receiver_->Clear();
        receiver_->ClearLost();
    }
    // From here a part-size change no longer flags a restart.
    started_.store(false);
    std::lock_guard lock(engineLock_);
    if (driver_ && driver_->IsDeviceConnected()) driver_->ResetDevice();
    if (sync_.IsAttached()) sync_.ClearSynchro();
}

// Restarts the synchronisation from what the reference ring holds now, under the client lock so
// that no batch is halfway through.
void Oscilloscope::RestartStreaming() {
    ClientLock lock(*this);
    if (sync_.IsAttached()) {
        sync_.ClearSynchro();
        storage::DataFile* reference = ReferenceFileLocked();
        const int64_t first = reference ? reference->GetFirstIndex() : 0;
        // A negative first index is sent as 0.
        sync_.SetDeviceStartBufferIndex(static_cast<uint32_t>(std::max<int64_t>(first, 0)));
        lastStartIndex_ = first;
    }
    // The combined-mark condition in Process counts again from zero.
    for (auto& c : ch_) c.markCount = 0;
}

// The worker calls this once before its loop. With no driver it returns and leaves the receiver
// paused.
void Oscilloscope::BeginStreamingStep() {
    std::lock_guard lock(engineLock_);
    if (!driver_) return;
    pipe_->driver.store(driver_);
    SetupStreaming();
    // A failed command sets restartFailed_, and StreamingStep then decodes nothing until
    // AutoRestart sends it again.
    restartFailed_ = !SendStreamCommand();
    if (restartFailed_) log().Error("Oscilloscope::StreamingData: An error in WritePipe()");
    // The baseline is taken before the receiver resumes, so drops from earlier runs are not taken
    // for an overflow.
    droppedSeen_ = receiver_->DroppedBytes();
    receiver_->Resume();
}

// Returns only the count of decoded parts; a restart is not reported.
int Oscilloscope::StreamingData() {
    int parts = 0;
    StreamingStep(&parts);
    return parts;
}

// Size and buffer are copied under the lock, but the lock is not held between parts; DecodeData
// takes it once per part. Returns true when AutoRestart ran, and the worker then waits up to its
// restart pause for a new part.
bool Oscilloscope::StreamingStep(int* parts) {
    int size;
    uint8_t* part;
    {
        std::lock_guard lock(engineLock_);
        size = settings_.dataPartSize;
        part = part_.get();
    }
    // The worker's catch logs this once per run of failures and waits before the next try.
    if (!part || size < 1 || !receiver_) throw EngineError("Unspecifyed streamDataPartLength");
    // Bytes dropped by a full ring leave the rest out of step with the
    // channel sequence: none of it is decoded, the stream starts again.
    const bool overflowed = receiver_->DroppedBytes() != droppedSeen_;
    // A restart whose command did not reach the device leaves it streaming
    // from wherever it was: nothing of that is decoded either.
    const bool outOfStep = overflowed || restartFailed_;
    int decoded = 0;
    if (!outOfStep) {
        // At most kPartsPerStep parts per call, so the worker checks for stop and pause between
        // calls; the loop ends early at the first short take.
        for (; decoded < kPartsPerStep; ++decoded) {
            if (receiver_->Take(part, static_cast<std::size_t>(size), true) !=
                static_cast<std::size_t>(size))
                break;
            DecodeData(part, size);
        }
    }
    // Zero parts makes the worker sleep for a millisecond instead of yielding.
    if (parts) *parts = decoded;
    if (overflowed)
        log().Warning(
            "Oscilloscope::StreamingData: The receive ring ran over, %llu bytes were dropped",
            static_cast<unsigned long long>(receiver_->DroppedBytes() - droppedSeen_));
    // Any of these conditions restarts, even when some parts were decoded just before.
    if (outOfStep || receiver_->IsLost() || IsSettingsChanged()) {
        AutoRestart();
        return true;
    }
    return false;
}

// Called after a restart to end the worker's wait early. The max keeps a zero part size from
// counting an empty ring as a waiting part.
bool Oscilloscope::PartWaiting() const {
    // Worker only: the receive thread is not replaced under it.
    return receiver_ &&
           receiver_->Buffered() >= static_cast<std::size_t>(std::max(1, GetDataPartSize()));
}

void Oscilloscope::AutoRestart() {
    std::lock_guard lock(engineLock_);
    // While the instrument is away every attempt would fail the same way:
    // wait for it (the device link reopens it when it comes back).
    if (driver_ && !driver_->IsDeviceConnected()) {
        // Logged once per absence; the flag is cleared once the device answers again.
        if (!waitingForDevice_)
            log().Warning("Oscilloscope::StreamingData: The device is not connected, waiting");
        waitingForDevice_ = true;
        // Nothing is reset here, so overflow and lost flags stay set and the next StreamingStep
        // calls this again.
        return;
    }
    waitingForDevice_ = false;
    log().Message("Oscilloscope::StreamingData: auto-restart");
    ++autoRestarts_;
    // The receive thread never takes the engine lock, so it can be waited
    // for here.
    receiver_->Pause();
    receiver_->ClearLost();
    ClearSettingsChanged();
    // The device is reset and given its command while the receiver is paused. The ring is cleared
    // afterwards, so nothing read before the pause is decoded.
    if (driver_) driver_->ResetDevice();
    ResetAveragingLocked();
    pipe_->driver.store(driver_);
    SetupStreaming();
    restartFailed_ = !SendStreamCommand();
    if (restartFailed_) log().Error("Oscilloscope::StreamingData: An error in WritePipe()");
    receiver_->Clear();
    // Taken after the clear and before Resume, so only new drops count as an overflow.
    droppedSeen_ = receiver_->DroppedBytes();
    receiver_->Resume();
    log().Message("Oscilloscope::StreamingData: auto-restart complete");
}

storage::DataFile* Oscilloscope::ReferenceFileLocked() const {
    // B's count when both are on.
    const int reference = settings_.enabled[kChannelB] ? kChannelB : kChannelA;
    return channelFiles_[static_cast<std::size_t>(reference)].get();
}

void Oscilloscope::SetStreamingBuffersOptions(int32_t preBufferSize, int32_t synchroBufferSize) {
    std::lock_guard lock(engineLock_);
    // Negative sizes are stored as 0.
    preBufferSize_ = std::max<int32_t>(0, preBufferSize);
    synchroBufferSize_ = std::max<int32_t>(0, synchroBufferSize);
}

void Oscilloscope::SetStreamingDataOptions(bool waitForFullPreBuffer) {
    std::lock_guard lock(engineLock_);
    waitForFullPreBuffer_ = waitForFullPreBuffer;
}

// Gives the reference ring start, the group's trigger index and whether enough data follows it.
// Example: first 1000, trigger 5000, pre-buffer 2000 and synchro buffer 1000 give start 3000, and
// ready at length 6000.
SynchroIndexes Oscilloscope::GetSynchroIndexes() {
    ClientLock lock(*this);
    SynchroIndexes result;
    storage::DataFile* reference = ReferenceFileLocked();
    const int64_t first = reference ? reference->GetFirstIndex() : 0;
    const int64_t length = reference ? reference->GetLength() : 0;
    result.preBufferStart = clampIndex(first);
    if (!sync_.IsAttached()) return result;
    const auto position = sync_.GetGlobalSynchroPosition();
    if (!position) return result;
    const int64_t synchro = *position;
    result.synchro = clampIndex(synchro);
    // The pre-buffer never starts before what the ring still holds; a pre-buffer of 5000 above
    // gives start 1000.
    result.preBufferStart = clampIndex(std::max(first, synchro - preBufferSize_));
    result.ready = length >= synchro + synchroBufferSize_;
    return result;
}

void Oscilloscope::SetStreamingPause() {
    sync_.SetPause();
}

void Oscilloscope::ClearStreamingPause() {
    sync_.ClearPause();
}

bool Oscilloscope::SetSynchroGUID(const std::string& name) {
    // The synchroniser must not be replaced under a batch.
    ClientLock lock(*this);
    const bool joined = sync_.SetSynchroGUID(name);
    // Marks the start index sent to the group as unknown for the new group.
    lastStartIndex_ = -1;
    return joined;
}

std::string Oscilloscope::GetSynchroGUID() const {
    std::lock_guard lock(engineLock_);
    return sync_.GetSynchroGUID();
}

void Oscilloscope::ClearSynchroEvent() {
    std::lock_guard lock(engineLock_);
    if (sync_.IsAttached()) sync_.ClearSynchro();
}

// True only inside a group and with this device synchronised.
bool Oscilloscope::IsSynchro() {
    std::lock_guard lock(engineLock_);
    return sync_.IsAttached() && sync_.IsDeviceSynchronized();
}

bool Oscilloscope::IsDataReady() {
    std::lock_guard lock(engineLock_);
    return sync_.IsSynchronized();
}

// Counted on the reference ring; with no file it is 0.
int64_t Oscilloscope::GetSampleCount() {
    ClientLock lock(*this);
    storage::DataFile* reference = ReferenceFileLocked();
    return reference ? reference->GetLength() : 0;
}

int64_t Oscilloscope::GetFirstSampleIndex() {
    ClientLock lock(*this);
    storage::DataFile* reference = ReferenceFileLocked();
    return reference ? reference->GetFirstIndex() : 0;
}

int64_t Oscilloscope::ReadSamples(int channel, int64_t from, int64_t count, double* out) {
    // A bad channel, null buffer or non-positive count gives 0 here, while GetChannelSample throws
    // for a bad channel.
    if (!validChannel(channel) || !out || count <= 0) return 0;
    ClientLock lock(*this);
    storage::DataFile* f = channelFiles_[static_cast<std::size_t>(channel)].get();
    return f ? f->Read(out, from, count) : 0;
}

int64_t Oscilloscope::WriteSamples(int channel, int64_t from, int64_t count, const double* values) {
    if (!validChannel(channel) || !values || count <= 0) return 0;
    ClientLock lock(*this);
    storage::DataFile* f = channelFiles_[static_cast<std::size_t>(channel)].get();
    return f ? f->Write(values, from, count) : 0;
}

// A failed allocation or a file that reports itself invalid both give null. The constructor and
// mark files accept that; CreateStreamingFiles throws for an enabled channel.
std::unique_ptr<storage::DataFile> Oscilloscope::MakeFile(int dataSize, int64_t bytes,
                                                          const char* name) {
    auto file = std::unique_ptr<storage::DataFile>(new (std::nothrow)
                                                       storage::DataFile(dataSize, bytes, name));
    if (file && !file->IsValid()) file.reset();
    return file;
}

// Both buffers per channel are sized by MaxDecodedValues for the part size. On bad_alloc all are
// emptied and decodeBuffers_ is false, so DecodeData returns -1 until a later call succeeds.
bool Oscilloscope::AllocateDecodeBuffers(int size) {
    try {
        for (auto& c : ch_) {
            c.decoded.assign(static_cast<std::size_t>(MaxDecodedValues(size)), 0.0);
            c.output.assign(static_cast<std::size_t>(MaxDecodedValues(size)), 0.0);
            c.sum = 0.0;
            c.summed = 0;
        }
    } catch (const std::bad_alloc&) {
        for (auto& c : ch_) {
            c.decoded = {};
            c.output = {};
        }
        decodeBuffers_ = false;
        return false;
    }
    decodeBuffers_ = true;
    return true;
}

void Oscilloscope::OnStreamSetup(const StreamSetup& setup) {
    // Spacing scales with the device rate; the product is truncated toward zero.
    ch_[kChannelA].minMarkSpacing = static_cast<int64_t>(setup.deviceRate * kMarkSpacingShareA);
    ch_[kChannelB].minMarkSpacing = static_cast<int64_t>(setup.deviceRate * kMarkSpacingShareB);
}

uint8_t Oscilloscope::InputStateByte() const {
    return InputState(settings_.closed);
}

void Oscilloscope::CreateStreamingFiles() {
    std::lock_guard lock(engineLock_);
    // All old files are freed before the new ones are allocated, so the old and new rings are
    // never held together.
    for (auto& f : channelFiles_) f.reset();
    for (auto& f : markFiles_) f.reset();
    for (int c = 0; c < kChannelCount; ++c) {
        // Disabled channels stay null.
        if (!settings_.enabled[static_cast<std::size_t>(c)]) continue;
        auto file = MakeFile(kSampleSize, sizes_.channelBytes, kChannelFileNames[c]);
        if (!file)
            throw EngineError(c == kChannelA ? "Unsufficient of memory for the channel A"
                                             : "Unsufficient of memory for the channel B");
        channelFiles_[static_cast<std::size_t>(c)] = std::move(file);
    }
    for (int m = 0; m < kMarkFileCount; ++m)
        markFiles_[static_cast<std::size_t>(m)] =
            MakeFile(kMarkSize, sizes_.markBytes, kMarkFileNames[m]);
    // The cached last marks refer to the freed files.
    lastMarkKnown_ = {};
    for (auto& c : ch_) {
        c.havePrevious = false;
        c.markCount = 0;
        c.sum = 0.0;
        c.summed = 0;
    }
    if (sync_.IsAttached()) {
        sync_.SetDeviceStartBufferIndex(0);
        sync_.ClearSynchro();
    }
    lastStartIndex_ = 0;
    ClearSettingsChanged();
}

// Produces one output per factor inputs, keeping the remainder for the next part. Example: factor
// 3, 7 values and nothing carried give 2 outputs, with 1 value left in sum.
int Oscilloscope::Average(ChannelState& c, int count) {
    const int factor = std::max(1, setup_.averagingFactor);
    if (factor == 1) {
        std::copy_n(c.decoded.data(), count, c.output.data());
        return count;
    }
    int produced = 0;
    for (int i = 0; i < count; ++i) {
        c.sum += c.decoded[static_cast<std::size_t>(i)];
        if (++c.summed == factor) {
            c.output[static_cast<std::size_t>(produced++)] = c.sum / factor;
            c.sum = 0.0;
            c.summed = 0;
        }
    }
    return produced;
}

int Oscilloscope::DecodeData(const uint8_t* part, int length) {
    if (length <= 0) return 0;
    std::lock_guard lock(engineLock_);
    // -1 separates "not decoding" from 0, which means nothing was produced.
    if (!IsStreaming() || !decodeBuffers_ || !part) return -1;
    // A part larger than the buffers was not read into them.
    if (length > settings_.dataPartSize) length = settings_.dataPartSize;
    auto& a = ch_[kChannelA];
    auto& b = ch_[kChannelB];
    const DecodeLayout layout = Layout();
    const DecodedCounts decoded =
        DecodePart(part, length, layout, settings_.factors[kChannelA], settings_.factors[kChannelB],
                   a.decoded.data(), b.decoded.data());
    const int outA = Average(a, decoded.a);
    const int outB = Average(b, decoded.b);

    // -1 marks a channel that appended nothing, and Process is skipped for it.
    std::array<int64_t, kChannelCount> start{-1, -1};
    const int out[kChannelCount] = {outA, outB};
    for (int c = 0; c < kChannelCount; ++c) {
        storage::DataFile* file = channelFiles_[static_cast<std::size_t>(c)].get();
        const int n = out[c];
        if (!file || !settings_.enabled[static_cast<std::size_t>(c)] || n == 0) continue;
        // The length before the append is the index of the first new sample.
        start[static_cast<std::size_t>(c)] = file->GetLength();
        const int64_t stored =
            file->Write(ch_[static_cast<std::size_t>(c)].output.data(), file->GetLength(), n);
        if (stored < n) {
            if (c == kChannelA)
                log().Error(
                    "%u Oscilloscope::DecodeData: A: Full data was not appended, "
                    "decodedDataALength %i",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), decoded.a);
            else
                log().Error(
                    "%u Oscilloscope::DecodeData: B: Full data was not appended, "
                    "decodedDataALength %i",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), decoded.b);
        }
    }

    // The synchroniser must not place a trigger before what the rings hold.
    // Once a ring runs full its first index moves with every part; the group
    // hears of it in steps, so that it is not asked (and does not log) each
    // time.
    const int reference = settings_.enabled[kChannelA] ? kChannelA : kChannelB;
    // Outside a group (the synchroniser could not attach) there is nobody
    // to tell.
    const bool inGroup = sync_.IsAttached();
    storage::DataFile* referenceFile = channelFiles_[static_cast<std::size_t>(reference)].get();
    if (inGroup && referenceFile) {
        const int64_t first = referenceFile->GetFirstIndex();
        // Sent when the ring start moved back (new files), moved by kStartIndexStep or more, or
        // left 0 for the first time. Example: last 0 and first 1 send at once; after that it must
        // grow by a whole step.
        if (first < lastStartIndex_ || first - lastStartIndex_ >= kStartIndexStep ||
            (first > 0 && lastStartIndex_ == 0)) {
            sync_.SetDeviceStartBufferIndex(static_cast<uint32_t>(first));
            lastStartIndex_ = first;
        }
    }
    // While the synchroniser is paused, samples are still stored but triggers and statistics are
    // skipped for this part.
    if (!sync_.IsPause()) {
        for (int c = 0; c < kChannelCount; ++c)
            if (start[static_cast<std::size_t>(c)] >= 0)
                Process(c, ch_[static_cast<std::size_t>(c)].output.data(), out[c],
                        start[static_cast<std::size_t>(c)]);
    }
    // The group's pulse count advances by the reference channel's output values only.
    const int produced = out[reference];
    if (inGroup && produced > 0) sync_.SetDevicePulseCount(static_cast<uint32_t>(produced));
    return produced;
}

bool Oscilloscope::IsSyncedNow() {
    // Outside any group there is nobody to agree with: every trigger is a
    // mark of this device's own.
    if (!sync_.IsAttached()) return true;
    return sync_.IsDeviceSynchronized() || sync_.IsSynchro() || sync_.IsDeviceSynchro();
}

// Scans one block for triggers from start onward, writes marks and then folds the block into the
// channel statistics. DecodeData and ReSync both call it with the engine locked.
void Oscilloscope::Process(int channel, const double* values, int64_t n, int64_t start) {
    ChannelState& c = ch_[static_cast<std::size_t>(channel)];
    if (n <= 0) return;
    TriggerTest test;
    // A disabled channel never fires, whatever its trigger mode.
    test.mode = settings_.enabled[static_cast<std::size_t>(channel)] ? c.triggerMode
                                                                     : OscTriggerType::Never;
    test.value = c.triggerValue;
    test.average = c.stats.average;
    test.noiseSigma = c.stats.noiseSigma;
    // Bus-edge modes are not tested here, so they never fire.
    const bool canFire = test.mode != OscTriggerType::Never &&
                         test.mode != OscTriggerType::BusARisingEdge &&
                         test.mode != OscTriggerType::BusAFallingEdge;
    const int file = channel == kChannelA ? kMarkFileA : kMarkFileB;
    auto& a = ch_[kChannelA];
    auto& b = ch_[kChannelB];
    // Once this device is synchronised it stays so for the batch; asking the
    // shared record once per batch keeps its lock off the sample loop.
    bool synced = false;
    bool syncKnown = false;
    int64_t lastMark = 0;
    bool lastMarkRead = false;
    // The combined-mark condition depends on the mark counts only: it is
    // looked at again once a count has changed (and on a batch's first B
    // trigger, since A's batch may have changed A's count).
    bool checkCombined = channel == kChannelB;
    // The group refused this device's first trigger (it lies before another
    // member's data): asked again with the next part, not at every value.
    bool reportRefused = false;
    // Stays 0 unless full pre-buffers are required. Example: first index 1000 and pre-buffer 2000
    // ignore triggers before 3000.
    int64_t preBufferEnd = 0;
    if (waitForFullPreBuffer_) {
        storage::DataFile* reference = ReferenceFileLocked();
        preBufferEnd = (reference ? reference->GetFirstIndex() : 0) + preBufferSize_;
    }
    // One trigger at `position`: the group's first, a mark, a combined mark.
    const auto fire = [&](int64_t position) {
        // Asked again at each trigger until the answer is yes, then kept for the rest of the
        // block.
        if (!syncKnown || !synced) {
            synced = IsSyncedNow();
            syncKnown = true;
        }
        if (!synced) {
            // Once refused, no trigger in this block is offered again.
            if (reportRefused) return;
            // The group's first point must have its whole pre-buffer
            // stored before it.
            if (position < preBufferEnd) return;
            if (ReportFirstTrigger(position))
                synced = IsSyncedNow();
            else
                reportRefused = true;
            return;
        }
        if (!lastMarkRead) {
            lastMark = LastMark(file);
            lastMarkRead = true;
        }
        // Strictly greater: with last mark 100 and spacing 50, position 151 is marked and 150 is
        // not.
        if (position - lastMark > c.minMarkSpacing) {
            ++c.markCount;
            AppendMark(file, position);
            lastMark = position;
            checkCombined = channel == kChannelB;
        }
        if (checkCombined) {
            checkCombined = false;
            // Example with both skips 0: one mark on A and one on B make a combined mark, or two
            // on B alone do. Both counts then start over.
            if ((a.markCount > a.syncSkip && b.markCount > b.syncSkip) ||
                b.markCount > static_cast<int64_t>(b.syncSkip) + 1) {
                // Placed at this channel's latest mark.
                AppendMark(kMarkFileSync, lastMark);
                a.markCount = 0;
                b.markCount = 0;
                checkCombined = true;
            }
        }
    };
    if (test.mode == OscTriggerType::Immediate) {
        // Every value fires, but only the ones that can change something
        // need a visit: past the mark spacing, or while the group or the
        // combined marks still wait.
        for (int64_t k = c.havePrevious ? 0 : 1; k < n && !reportRefused;) {
            fire(start + k);
            // Jumps to the first position past the spacing: start 1000, last mark 1000 and spacing
            // 50 give k = 51, position 1051.
            const int64_t next = lastMark + c.minMarkSpacing + 1 - start;
            k = (synced && lastMarkRead && !checkCombined && next > k + 1) ? next : k + 1;
        }
    } else if (canFire) {
        // Against the statistics as they were before the batch, and the
        // extremes as they grow.
        bool havePrevious = c.havePrevious;
        double previous = c.previous;
        double maximum = c.stats.maximum;
        double minimum = c.stats.minimum;
        const bool needsExtremes = test.mode == OscTriggerType::AbsoluteBothSigma;
        for (int64_t k = 0; k < n; ++k) {
            const double x = values[k];
            if (needsExtremes) {
                maximum = x > maximum ? x : maximum;
                minimum = x < minimum ? x : minimum;
                test.maximum = maximum;
                test.minimum = minimum;
            }
            // The first sample ever seen cannot fire, having nothing to compare with.
            const bool fires = havePrevious && TriggerFires(test, previous, x);
            previous = x;
            havePrevious = true;
            if (fires) fire(start + k);
        }
    }
    // Carried into the next block, so an edge across two parts is still found.
    c.previous = values[n - 1];
    c.havePrevious = true;
    // Added after the scan, so this block's triggers were tested against the earlier statistics.
    StatisticsBatch batch;
    batch.Add(c.stats, values, n);
    batch.Commit(c.stats);
}

bool Oscilloscope::ReportFirstTrigger(int64_t position) {
    // The first trigger of this device: the group's common point.
    if (sync_.IsDeviceSynchronized())
        log().Error("sync.IsDeviceSynchronized() but should not");
    else if (sync_.IsSynchro())
        log().Error("sync.IsSynchro() but should not");
    else if (sync_.IsDeviceSynchro())
        log().Error("sync.IsDeviceSynchro() but should not");
    // Positions that do not fit the group's 32-bit index are refused, and Process then stops
    // offering triggers for the block.
    if (position < 0 || position > static_cast<int64_t>(UINT32_MAX)) return false;
    return sync_.SetDeviceSynchro(static_cast<uint32_t>(position));
}

int64_t Oscilloscope::LastMark(int file) const {
    const auto k = static_cast<std::size_t>(file);
    // The cache saves a file read for each trigger.
    if (lastMarkKnown_[k]) return lastMark_[k];
    storage::DataFile* f = markFiles_[k].get();
    if (!f) return 0;
    const int64_t last = f->GetLastIndex();
    uint32_t mark = 0;
    // On an empty file the mark is 0 and cached; a failed read gives 0 without caching.
    if (last >= 0 && f->Read(&mark, last, 1) != 1) return 0;
    lastMark_[k] = last >= 0 ? mark : 0;
    lastMarkKnown_[k] = true;
    return lastMark_[k];
}

bool Oscilloscope::AppendMark(int file, int64_t position) {
    const auto k = static_cast<std::size_t>(file);
    storage::DataFile* f = markFiles_[k].get();
    if (!f) return false;
    // Truncated to 32 bits like every stored mark.
    const uint32_t mark = static_cast<uint32_t>(position);
    const bool stored = f->Write(&mark, f->GetLength(), 1) == 1;
    // The cache stays valid only when the write succeeded.
    lastMarkKnown_[k] = stored;
    lastMark_[k] = mark;
    return stored;
}

double Oscilloscope::GetVoltage(int channel) {
    // Checked before the lock, with the device family this time.
    if (!validChannel(channel)) ChannelToIndex(GetFamily(), channel, 0.0);  // throws
    std::lock_guard lock(engineLock_);
    // Leaves only this channel enabled in the settings after the call.
    settings_.enabled = {channel == kChannelA, channel == kChannelB};
    if (!driver_) throw EngineError("Oscilloscope::GetVoltage: A device was not connected");
    const uint8_t code =
        ChannelToIndex(family_, channel, settings_.maxGain[static_cast<std::size_t>(channel)]);
    StreamCommand cmd = setup_.command;
    cmd.header.request = proto::request::kStartAnalog;
    cmd.header.value = proto::kVoltageRateValue;
    cmd.header.length = proto::kStreamConfigSize;
    // Rate-in-Hz and trigger flags are removed and eight-bit samples are asked for.
    cmd.config[0] =
        static_cast<uint8_t>(settings_.modeFlags & ~(flag::kRateInHz | flag::kTriggerOn));
    cmd.config[0] |= flag::kEightBit;
    cmd.config[1] = proto::kModeVoltage;
    cmd.config[2] = proto::kStreamRingSamples;
    cmd.config[3] = code;
    // Every byte from 4 on carries the channel code.
    for (std::size_t i = 4; i < cmd.config.size(); ++i) cmd.config[i] = code;
    if (IsOrvx2Family(family_.normalized)) {
        // Bytes 6..9 of these boards are the pattern, the gains and the
        // inputs, not channel codes: the capture must run on the channel's
        // own range for its factors to apply.
        StreamSettings one = settings_;
        one.decimation = Decimation::Dec1to1;
        const auto seq = ChannelSequence(one, family_, InputStateByte());
        for (std::size_t i = 2; i < 6; ++i) cmd.config[4 + i] = seq[i];
    }

    uint8_t* header = driver_->GetCommandHeader();
    const auto packed = proto::packHeader(cmd.header);
    // Only bytes 1 to 5 are copied; byte 0 keeps what the driver holds.
    for (std::size_t i = 1; i < 6; ++i) header[i] = packed[i];
    if (driver_->WritePipe(cmd.config.data(), static_cast<uint32_t>(cmd.config.size())) !=
        static_cast<int>(cmd.config.size()))
        throw EngineError("Oscilloscope::GetVoltage: An error in WritePipe()");
    std::array<uint8_t, proto::kVoltageCaptureBytes> capture{};
    const int got = driver_->ReadPipe(capture.data(), static_cast<uint32_t>(capture.size()),
                                      kVoltageTimeoutMs, false);
    // Only the bytes that arrived are measured; the rest of the buffer holds
    // nothing from the device.
    if (got <= 0) throw EngineError("Oscilloscope::GetVoltage: No data received");
    const ChannelFactors& f = settings_.factors[static_cast<std::size_t>(channel)];
    const float offset = static_cast<float>(f.offset);
    // Example: raw 10, offset 1.0 and scale 0.001 give 1.0 - 40 × 0.064 = -1.56.
    const float mul = static_cast<float>(f.scale * 64.0);
    double sum = 0.0;
    for (int i = 0; i < got; ++i)
        sum += static_cast<double>(
            offset - static_cast<float>(capture[static_cast<std::size_t>(i)] * 4) * mul);
    return sum / got;
}

void Oscilloscope::GetChannelData(int) {
    // Always throws.
    throw EngineError("GetChannelData: Unable to get the data. Call LoadStreamingData first.)");
}

void Oscilloscope::SetTrigger(int channel, OscTriggerType mode, double value) {
    if (!validChannel(channel)) return;
    std::lock_guard lock(engineLock_);
    ch_[static_cast<std::size_t>(channel)].triggerMode = mode;
    ch_[static_cast<std::size_t>(channel)].triggerValue = value;
}

// Both channels fire on every value from now on.
void Oscilloscope::SetImmediateTriggerMode() {
    std::lock_guard lock(engineLock_);
    for (auto& c : ch_) c.triggerMode = OscTriggerType::Immediate;
}

// Both channels stop firing on their own samples.
void Oscilloscope::SetDependedTriggerMode() {
    std::lock_guard lock(engineLock_);
    for (auto& c : ch_) c.triggerMode = OscTriggerType::Never;
}

void Oscilloscope::SetChannelSyncSkip(int channel, int32_t skip) {
    if (!validChannel(channel)) return;
    std::lock_guard lock(engineLock_);
    ch_[static_cast<std::size_t>(channel)].syncSkip = skip;
}

void Oscilloscope::SetChannelClosed(int channel, bool closed) {
    if (!validChannel(channel)) return;
    std::lock_guard lock(engineLock_);
    settings_.closed[static_cast<std::size_t>(channel)] = closed;
}

int64_t Oscilloscope::GetMinMarkSpacing(int channel) const {
    if (!validChannel(channel)) return 0;
    std::lock_guard lock(engineLock_);
    return ch_[static_cast<std::size_t>(channel)].minMarkSpacing;
}

int Oscilloscope::GetAveragingFactor() const {
    std::lock_guard lock(engineLock_);
    return setup_.averagingFactor;
}

void Oscilloscope::ResetStatLocked() {
    for (auto& c : ch_) {
        c.stats.Reset();
        c.markCount = 0;
    }
}

void Oscilloscope::ResetStat() {
    std::lock_guard lock(engineLock_);
    ResetStatLocked();
}

// Rebuilds statistics and marks from what the rings hold. Mark files are cleared, then each
// enabled channel's samples are sent through Process in blocks of kReSyncBlock, the last block
// holding the remainder.
void Oscilloscope::ReSync() {
    ClientLock lock(*this);
    ResetStatLocked();
    for (auto& f : markFiles_)
        if (f) f->Clear();
    lastMarkKnown_ = {};
    std::vector<double> block(static_cast<std::size_t>(kReSyncBlock));
    for (int c = 0; c < kChannelCount; ++c) {
        storage::DataFile* file = channelFiles_[static_cast<std::size_t>(c)].get();
        ChannelState& s = ch_[static_cast<std::size_t>(c)];
        // Cleared so the first replayed sample is not compared with the last live one.
        s.havePrevious = false;
        if (!file || !settings_.enabled[static_cast<std::size_t>(c)]) continue;
        const int64_t last = file->GetLastIndex();
        for (int64_t from = file->GetFirstIndex(); from <= last;) {
            const int64_t want = std::min(kReSyncBlock, last - from + 1);
            const int64_t got = file->Read(block.data(), from, want);
            // A failed read ends that channel's replay; what was processed so far stays.
            if (got <= 0) break;
            Process(c, block.data(), got, from);
            from += got;
        }
    }
}

double Oscilloscope::GetChannelStatParam(StatParam param, int channel) const {
    if (!validChannel(channel)) return 0.0;
    ClientLock lock(*this);
    return ch_[static_cast<std::size_t>(channel)].stats.Get(param);
}

ChannelStatistics Oscilloscope::GetStatistics(int channel) const {
    if (!validChannel(channel)) return {};
    std::lock_guard lock(engineLock_);
    return ch_[static_cast<std::size_t>(channel)].stats;
}

// The count is the mark file's length; 0 for a missing file or bad index.
int64_t Oscilloscope::GetMarkCount(int file) const {
    if (file < 0 || file >= kMarkFileCount) return 0;
    ClientLock lock(*this);
    storage::DataFile* f = markFiles_[static_cast<std::size_t>(file)].get();
    return f ? f->GetLength() : 0;
}

bool Oscilloscope::GetSyncMark(int file, int64_t index, int32_t* mark) const {
    if (file < 0 || file >= kMarkFileCount || !mark) return false;
    ClientLock lock(*this);
    storage::DataFile* f = markFiles_[static_cast<std::size_t>(file)].get();
    uint32_t value = 0;
    if (!f || f->Read(&value, index, 1) != 1) return false;
    *mark = static_cast<int32_t>(value);
    return true;
}

bool Oscilloscope::SetSyncMark(int file, int64_t index, int32_t mark) {
    if (file < 0 || file >= kMarkFileCount || index < 0) return false;
    ClientLock lock(*this);
    storage::DataFile* f = markFiles_[static_cast<std::size_t>(file)].get();
    const uint32_t value = static_cast<uint32_t>(mark);
    // Cleared first, since the overwritten mark may be the last one.
    lastMarkKnown_[static_cast<std::size_t>(file)] = false;
    return f && f->Write(&value, index, 1) == 1;
}

// Empties the sample rings and trigger state; mark files are kept.
void Oscilloscope::ClearData() {
    ClientLock lock(*this);
    for (auto& f : channelFiles_)
        if (f) f->Clear();
    for (auto& c : ch_) {
        c.havePrevious = false;
        c.sum = 0.0;
        c.summed = 0;
    }
    ResetStatLocked();
}

storage::DataFile* Oscilloscope::GetChannelFile(int channel) const {
    if (!validChannel(channel)) return nullptr;
    std::lock_guard lock(engineLock_);
    return channelFiles_[static_cast<std::size_t>(channel)].get();
}

storage::DataFile* Oscilloscope::GetMarkFile(int file) const {
    if (file < 0 || file >= kMarkFileCount) return nullptr;
    std::lock_guard lock(engineLock_);
    return markFiles_[static_cast<std::size_t>(file)].get();
}

// Throws for a bad or disabled channel; an index the file cannot read gives false and 0.
bool Oscilloscope::GetChannelSample(int channel, int64_t index, double* value) const {
    requireChannel(channel);
    ClientLock lock(*this);
    if (!settings_.enabled[static_cast<std::size_t>(channel)])
        throw EngineError("An attempt of reading sample from a disabled channel");
    double sample = 0.0;
    storage::DataFile* file = channelFiles_[static_cast<std::size_t>(channel)].get();
    const bool held = file && index >= 0 && file->Read(&sample, index, 1) == 1;
    if (value) *value = held ? sample : 0.0;
    return held;
}

int64_t Oscilloscope::GetChannelDataArray(int channel, double* buffer, int64_t from,
                                          int64_t count) const {
    requireChannel(channel);
    if (count <= 0 || !buffer) return 0;
    ClientLock lock(*this);
    // Zero-filled first, so parts of the range outside the ring read as 0.
    std::fill_n(buffer, count, 0.0);
    if (!settings_.enabled[static_cast<std::size_t>(channel)]) {
        log().Error("An attempt of reading sample from a disabled channel");
        return count;
    }
    storage::DataFile* file = channelFiles_[static_cast<std::size_t>(channel)].get();
    const int64_t first = file ? file->GetFirstIndex() : 0;
    const int64_t length = file ? file->GetLength() : 0;
    if (from < first || count > length - from) log().Error("Index incorrect");
    // Only what the ring still holds is read; a sample outside it is 0
    // rather than whatever its place in the ring holds now.
    const int64_t lo = std::max(from, first);
    const int64_t hi = std::min(from + count, length);
    if (!file || hi <= lo) return 0;
    // Example: first 100, length 500, from 50 and count 100 read 50 samples into buffer[50..99]
    // and return 50; buffer[0..49] stay 0.
    const int64_t got = file->Read(buffer + (lo - from), lo, hi - lo);
    return got > 0 ? got : 0;
}

int64_t Oscilloscope::SetChannelDataArray(int channel, const double* buffer, int64_t from,
                                          int64_t count) {
    requireChannel(channel);
    ClientLock lock(*this);
    if (!settings_.enabled[static_cast<std::size_t>(channel)])
        throw EngineError("An attempt of writing sample to a disabled channel");
    if (count <= 0 || !buffer) return 0;
    storage::DataFile* file = channelFiles_[static_cast<std::size_t>(channel)].get();
    if (!file) return 0;
    // from may equal the length, which appends; later positions are refused. Example: length 500
    // accepts from 500 and refuses 501.
    if (from < file->GetFirstIndex() || from > file->GetLength()) {
        log().Error("Index incorrect");
        return 0;
    }
    const int64_t written = file->Write(buffer, from, count);
    return written > 0 ? written : 0;
}

void Oscilloscope::SetPipeBufferSize(int32_t size) {
    std::lock_guard lock(engineLock_);
    pipeBufferSize_ = size;
}

int32_t Oscilloscope::GetPipeBufferSize() const {
    std::lock_guard lock(engineLock_);
    return pipeBufferSize_;
}

}  // namespace scopecore::engine
