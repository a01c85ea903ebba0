/*
 * Implements the settings and streaming steps that both acquisition engines share. Each setter
 * takes the engine lock and edits settings_, and most of them only set or clear one bit of
 * modeFlags. Nothing reaches the device until SetupStreaming builds a setup from settings_ and
 * family_ and SendStreamCommand writes it through the driver. UpdateParameters turns the
 * calibration block and each channel's range into conversion factors; it runs after the driver,
 * the device or a range changes. The lock is recursive because SetupStreaming calls
 * SetStreamDataPartSize while it already holds it.
 */
#include "scopecore/engine/stream_engine.h"

#include <new>

#include "scopecore/link/driver.h"
#include "scopecore/log/log.h"

namespace scopecore::engine {

namespace proto = instrument::protocol;
namespace flag = instrument::protocol::osc_flag;

StreamEngine::StreamEngine(bool streaming, const char* className) : className_(className) {
    // A streaming engine starts with the stream bit set, on top of the 8-bit flag that
    // StreamSettings puts in modeFlags by default.
    if (streaming) settings_.modeFlags |= flag::kStream;
}

StreamEngine::~StreamEngine() = default;

void StreamEngine::SetDriver(link::Driver* driver) {
    {
        std::lock_guard lock(engineLock_);
        driver_ = driver;
        OnDriverChanged(driver);
        // The family is read only when a driver is given, raw from GetSerial(false) and normalized
        // from GetSerial(true); a null driver leaves the last family in place.
        if (driver) family_ = DeviceFamily{driver->GetSerial(false), driver->GetSerial(true)};
    }
    // Runs after the inner scope has released the lock; it takes the lock itself and, when there
    // is a driver, reloads the calibration block from it.
    UpdateParameters();
}

void StreamEngine::SetDevice(const DeviceFamily& family, std::span<const uint8_t> calibration) {
    {
        std::lock_guard lock(engineLock_);
        family_ = family;
        // The block is copied into calibration_, and an empty span empties it. UpdateParameters
        // then leaves the factors as they are unless a driver supplies a block.
        calibration_.assign(calibration.begin(), calibration.end());
    }
    UpdateParameters();
}

DeviceFamily StreamEngine::GetFamily() const {
    std::lock_guard lock(engineLock_);
    return family_;
}

void StreamEngine::SetChannelOnOff(int channel, bool on) {
    // Channel numbers other than A and B are ignored without error, so the array index below stays
    // in range.
    if (channel != kChannelA && channel != kChannelB) return;
    std::lock_guard lock(engineLock_);
    settings_.enabled[static_cast<std::size_t>(channel)] = on;
}

void StreamEngine::SetDecimation(Decimation decimation) {
    std::lock_guard lock(engineLock_);
    settings_.decimation = decimation;
}

void StreamEngine::SetSamplingFrequency(double hz) {
    std::lock_guard lock(engineLock_);
    settings_.frequency = hz;
}

void StreamEngine::SetTriggerSource(TriggerSource source) {
    std::lock_guard lock(engineLock_);
    // External triggering reuses channel A's slot for the level and factors that BuildStreamSetup
    // reads; only the kExternal flag tells it apart.
    if (source == TriggerSource::External) {
        settings_.triggerChannel = kChannelA;
        settings_.modeFlags |= flag::kExternal;
    } else {
        // Any source that is neither External nor ChannelB maps to channel A.
        settings_.triggerChannel = source == TriggerSource::ChannelB ? kChannelB : kChannelA;
        settings_.modeFlags &= static_cast<uint8_t>(~flag::kExternal);
    }
}

void StreamEngine::SetTriggerType(TriggerType type) {
    std::lock_guard lock(engineLock_);
    settings_.triggerType = type;
    // Only the differential type has a flag bit. BuildStreamSetup also reads triggerType to choose
    // diffTriggerLevel over the channel's own level.
    if (type == TriggerType::Differential)
        settings_.modeFlags |= flag::kDifferential;
    else
        settings_.modeFlags &= static_cast<uint8_t>(~flag::kDifferential);
}

void StreamEngine::SetTriggerLevel(int channel, double level) {
    if (channel != kChannelA && channel != kChannelB) return;
    std::lock_guard lock(engineLock_);
    settings_.triggerLevel[static_cast<std::size_t>(channel)] = level;
}

void StreamEngine::SetDiffTriggerLevel(double level) {
    std::lock_guard lock(engineLock_);
    settings_.diffTriggerLevel = level;
}

namespace {
// Sets or clears one bit; the cast keeps the complement within uint8_t before the AND.
void setBit(uint8_t& flags, uint8_t bit, bool on) {
    if (on)
        flags |= bit;
    else
        flags &= static_cast<uint8_t>(~bit);
}
}  // namespace

void StreamEngine::SetPipeMode(bool pipe) {
    std::lock_guard lock(engineLock_);
    setBit(settings_.modeFlags, flag::kStream, pipe);
}

void StreamEngine::SetTriggerEdge(bool falling) {
    std::lock_guard lock(engineLock_);
    setBit(settings_.modeFlags, flag::kEdge, falling);
}

void StreamEngine::UseExternalClock(bool external) {
    std::lock_guard lock(engineLock_);
    setBit(settings_.modeFlags, flag::kExternalClock, external);
}

// BuildStreamSetup sets or clears kRateInHz from the device rate, so the bit set here does not
// survive the next setup.
void StreamEngine::SetTimerMultiplier(bool x1) {
    std::lock_guard lock(engineLock_);
    setBit(settings_.modeFlags, flag::kRateInHz, x1);
}

void StreamEngine::SetChannelMaxGain(int channel, double volts) {
    if (channel != kChannelA && channel != kChannelB) return;
    {
        std::lock_guard lock(engineLock_);
        settings_.maxGain[static_cast<std::size_t>(channel)] = volts;
    }
    // A new range can change the channel code and the factors, so they are recomputed at once
    // rather than at the next setup.
    UpdateParameters();
}

StreamSettings StreamEngine::GetSettings() const {
    std::lock_guard lock(engineLock_);
    return settings_;
}

bool StreamEngine::SetStreamDataPartSize(int size) {
    // Parts come in whole groups of five bytes. kMaxDataPartSize is 262144 rounded down to a
    // multiple of five, 262140, so a size of 262145 or more passes this check and is refused below
    // with false.
    if (size <= 0 || size % 5 != 0)
        throw EngineError("Unspecifyed dataPartSize should be multiple of 5 and more than 0");
    std::lock_guard lock(engineLock_);
    if (size > kMaxDataPartSize) {
        log().Error("%s::SetStreamDataPartSize: dataPartSize %i is larger than the receive ring",
                    className_, size);
        return false;
    }
    // Both buffers are obtained before anything is replaced, so on failure the old part buffer and
    // dataPartSize stay in effect.
    std::unique_ptr<uint8_t[]> part(new (std::nothrow) uint8_t[static_cast<std::size_t>(size)]);
    if (!part || !AllocateDecodeBuffers(size)) {
        log().Error("%s::SetStreamDataPartSize: Unable to allocate buffers, dataPartSize %i",
                    className_, size);
        return false;
    }
    part_ = std::move(part);
    settings_.dataPartSize = size;
    // The hook runs under the lock, after the new size is already stored.
    OnPartSizeChanged(size);
    return true;
}

int StreamEngine::GetDataPartSize() const {
    std::lock_guard lock(engineLock_);
    // Reports 0 until a part buffer exists, even though settings_ already holds the default size.
    return part_ ? settings_.dataPartSize : 0;
}

StreamSetup StreamEngine::SetupStreaming() {
    std::lock_guard lock(engineLock_);
    // The header index passed in is the one left by the previous setup.
    StreamSetup setup =
        BuildStreamSetup(settings_, family_, InputStateByte(), setup_.command.header.index);
    // Reallocates the part and decode buffers at the current size before the new setup is stored;
    // a size that fails validation throws out of here with setup_ unchanged.
    SetStreamDataPartSize(settings_.dataPartSize);
    // Copies back the flags that BuildStreamSetup settled, such as kRateInHz and the cleared
    // trigger-on bit, so later setters start from them.
    settings_.modeFlags = setup.command.config[0];
    setup_ = setup;
    OnStreamSetup(setup_);
    return setup_;
}

StreamSetup StreamEngine::GetStreamSetup() const {
    std::lock_guard lock(engineLock_);
    return setup_;
}

bool StreamEngine::SendStreamCommand() {
    std::lock_guard lock(engineLock_);
    if (!driver_) return false;
    uint8_t* header = driver_->GetCommandHeader();
    const auto packed = proto::packHeader(setup_.command.header);
    // The driver fills in the payload length itself.
    for (std::size_t i = 1; i < 6; ++i) header[i] = packed[i];
    const int written = driver_->WritePipe(setup_.command.config.data(),
                                           static_cast<uint32_t>(setup_.command.config.size()));
    // A short write counts as failure, because the result must equal the full configuration size.
    return written == static_cast<int>(setup_.command.config.size());
}

void StreamEngine::UpdateParameters() {
    std::lock_guard lock(engineLock_);
    if (driver_) {
        std::vector<uint8_t> block(proto::kCalibrationBlockSize);
        // The driver's block replaces calibration_ only when CopyCalibrations succeeds; otherwise
        // the block from SetDevice or an earlier read stays.
        if (driver_->CopyCalibrations(block.data())) calibration_ = std::move(block);
    }
    // Without any calibration, the factors keep their StreamSettings defaults.
    if (calibration_.empty()) return;
    const bool orvx2 = IsOrvx2Family(family_.normalized);
    for (int ch = 0; ch < kChannelCount; ++ch) {
        auto& f = settings_.factors[static_cast<std::size_t>(ch)];
        const double gain = settings_.maxGain[static_cast<std::size_t>(ch)];
        if (orvx2) {
            // Only orvx2 boards raise the flag, and only when UpdateOrvx2Factors reports a change;
            // the flag stays set until ClearSettingsChanged.
            if (UpdateOrvx2Factors(ch, gain, calibration_, f)) settingsChanged_.store(true);
        } else {
            UpdateOtherFamilyFactors(ch, gain, calibration_, f);
        }
    }
}

void StreamEngine::OnPartSizeChanged(int) {}

void StreamEngine::OnDriverChanged(link::Driver*) {}

void StreamEngine::OnStreamSetup(const StreamSetup&) {}

uint8_t StreamEngine::InputStateByte() const {
    // By default both inputs are reported open; this byte is what BuildStreamSetup puts into orvx2
    // byte 9.
    return InputState({false, false});
}

bool StreamEngine::IsStreaming() const {
    return (settings_.modeFlags & flag::kStream) != 0;
}

DecodeLayout StreamEngine::Layout() const {
    return DecodeLayout{settings_.enabled[kChannelA], settings_.enabled[kChannelB],
                        settings_.decimation};
}

}  // namespace scopecore::engine
