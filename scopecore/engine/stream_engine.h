// What both acquisition engines share: the client's settings, the device
// they stream from, the part size and the streaming setup, and the
// conversion factors with their settings-changed flag. Oscilloscope (channel
// files, triggers, statistics) and OscProtocol (channel objects) derive from
// it and decode their parts through decode.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "scopecore/engine/decode.h"
#include "scopecore/engine/engine_types.h"
#include "scopecore/engine/stream_setup.h"

namespace scopecore::link {
class Driver;
}

namespace scopecore::engine {

// The receive thread's ring; a part larger than it could never be taken.
inline constexpr int kReceiveRingSize = 262144;
inline constexpr int kMaxDataPartSize = kReceiveRingSize / 5 * 5;

class StreamEngine {
public:
    virtual ~StreamEngine();
    StreamEngine(const StreamEngine&) = delete;
    StreamEngine& operator=(const StreamEngine&) = delete;

    // The device to stream from (not owned; null for none). Its family code
    // and calibration block are read now and by every UpdateParameters().
    void SetDriver(link::Driver* driver);
    link::Driver* GetDriver() const { return driver_; }
    // The family and calibration block of a device reached otherwise (an
    // empty block: keep the factors as they are).
    void SetDevice(const DeviceFamily& family, std::span<const uint8_t> calibration);
    DeviceFamily GetFamily() const;

    // Settings; they take effect at the next streaming setup.
    void SetChannelOnOff(int channel, bool on);
    void SetDecimation(Decimation decimation);
    void SetSamplingFrequency(double hz);
    void SetTriggerSource(TriggerSource source);
    void SetTriggerType(TriggerType type);
    void SetTriggerLevel(int channel, double level);
    void SetDiffTriggerLevel(double level);
    void SetPipeMode(bool pipe);
    void SetTriggerEdge(bool falling);
    void UseExternalClock(bool external);
    void SetTimerMultiplier(bool x1);
    // Stores the range and recomputes the channel's conversion factors.
    void SetChannelMaxGain(int channel, double volts);
    StreamSettings GetSettings() const;

    // Throws "Unspecifyed dataPartSize should be multiple of 5 and more than
    // 0" for a size that is not a positive multiple of 5; false (logged) when
    // the buffers cannot be had or the part would not fit the receive ring.
    bool SetStreamDataPartSize(int size);
    int GetDataPartSize() const;

    // Recomputes the command header and configuration from the settings,
    // reallocating the part buffers; throws "No one channel was enabled".
    StreamSetup SetupStreaming();
    StreamSetup GetStreamSetup() const;
    // Sends the current header and configuration to the device; false when
    // there is no device or the write fails.
    bool SendStreamCommand();

    // Conversion factors of both channels from the device's calibration.
    void UpdateParameters();
    // Set when a gain code changes: the stream must be restarted.
    bool IsSettingsChanged() const { return settingsChanged_.load(); }
    void ClearSettingsChanged() { settingsChanged_.store(false); }

    // The part buffer the receive side fills (GetDataPartSize() bytes).
    uint8_t* GetPartBuffer() { return part_.get(); }

protected:
    StreamEngine(bool streaming, const char* className);

    // Per-engine decode buffers for parts of `size` bytes; false when out of
    // memory.
    virtual bool AllocateDecodeBuffers(int size) = 0;
    // The part size changed: the receive thread is replaced.
    virtual void OnPartSizeChanged(int size);
    // SetDriver, under the engine lock.
    virtual void OnDriverChanged(link::Driver* driver);
    // A streaming setup was made.
    virtual void OnStreamSetup(const StreamSetup& setup);
    // orvx2 byte 9.
    virtual uint8_t InputStateByte() const;

    bool IsStreaming() const;
    DecodeLayout Layout() const;

    const char* className_;
    // Guards the settings, the setup and the decode state.
    mutable std::recursive_mutex engineLock_;
    StreamSettings settings_;
    StreamSetup setup_;
    DeviceFamily family_;
    std::vector<uint8_t> calibration_;
    link::Driver* driver_ = nullptr;
    std::unique_ptr<uint8_t[]> part_;
    std::atomic<bool> settingsChanged_{false};
};

}  // namespace scopecore::engine
