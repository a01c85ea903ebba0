// The virtual instrument's analog front end: signal sources per channel, and
// the two acquisition outputs of request 5 (one buffer-mode frame, or an
// endless stream of sample groups), generated at the wire level.
//
// The simulator core owns time and the receive queue: it calls start() when
// request 5 arrives, then produce() with the current virtual time whenever it
// needs to know which bytes the instrument has put on the wire by then.
//
// All members of AnalogFrontEnd may be called from any thread; calls are
// serialised internally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <vector>

namespace sim {

// What one channel's probe sees, in volts, as a function of time in seconds.
// Sources are pure functions of time: the same t always gives the same volts,
// which lets the front end re-sample any instant (trigger search, frame
// assembly) without keeping history.
class SignalSource {
public:
    virtual ~SignalSource() = default;
    virtual double volts(double t) const = 0;
    // Long-run average, what AC coupling takes away. The default averages
    // volts() over one second; the built-in sources know theirs exactly.
    virtual double mean() const;
    // out[i] = volts(t0 + i * dt). Sources override it when a batch is
    // cheaper than single calls (the stream generator runs through here).
    virtual void fill(double t0, double dt, std::span<double> out) const;
};

// Builds a source from its configuration, e.g.
//   {"type":"sine","amplitude":2,"frequency":1000,"offset":0}
//   {"type":"sum","parts":[{...},{...}]}
// A plain number is a DC source of that many volts. Types and keys:
//   dc:       offset (or value)
//   sine, triangle, sawtooth, square:
//             frequency (Hz, required), amplitude [1], offset [0],
//             phase [0, degrees], square also duty [0.5] (share of the
//             period at +amplitude). Triangle and sine start at 0 rising;
//             sawtooth rises from -amplitude to +amplitude; square starts
//             at +amplitude.
//   noise:    amplitude [1] (standard deviation, or half-width when
//             uniform), offset [0], seed [1], distribution
//             ["gaussian"|"uniform"], bandwidth [1e7 Hz] (a new value every
//             1/bandwidth seconds; a function of time, so deterministic)
//   sum:      parts (non-empty array of sources), offset [0]
//   ignition, sync, crank:
//             engine (a preset name or an object, see engine.h and
//             simulator/README.md): the secondary ignition through the
//             high-voltage probe, the sync pickup on one ignition lead, the
//             crankshaft sensor of that engine
// "comment" and "name" keys are allowed and ignored.
// Throws std::invalid_argument with a clear text for a bad description.
std::shared_ptr<SignalSource> makeSignalSource(const nlohmann::json& description);

struct AcquisitionRequest {
    uint16_t value = 0;            // wValue of the command header
    uint16_t index = 0;            // wIndex of the command header
    std::vector<uint8_t> payload;  // the payload bytes as sent (normally 12)
};

inline constexpr std::size_t kBufferFrameSize = 3460;
inline constexpr double kAdcClockHz = 24'000'000.0;

class AnalogFrontEnd {
public:
    AnalogFrontEnd();
    ~AnalogFrontEnd();
    AnalogFrontEnd(const AnalogFrontEnd&) = delete;
    AnalogFrontEnd& operator=(const AnalogFrontEnd&) = delete;

    // 0 = A, 1 = B; nullptr means 0 V. During an acquisition the change
    // applies to instants after the last produce() time: what is on the wire
    // keeps the old signal, and a trigger found ahead of that time on the old
    // signal is searched for again.
    void setSource(int channel, std::shared_ptr<SignalSource> source);
    // The device's family code and its 512-byte calibration block, which the
    // gain codes and offsets are inverted through (volts -> ADC code).
    // Entries that are not numbers (an erased block) fall back to the
    // family's reference values. Applies from the next start().
    void setDevice(const std::string& family, std::span<const uint8_t> calibration);
    // The external trigger input. Without one, channel A's signal (before
    // coupling) stands in for it. The input fires when it crosses
    // `threshold` volts in the edge direction the payload asks for.
    void setExternalTrigger(std::shared_ptr<SignalSource> source, double threshold = 0.0);
    // Older analog boards answer the two low-range channel codes swapped
    // (channel A on code 9, B on code 8).
    void setLowRangeCodesSwapped(bool swapped);

    // Starts an acquisition at virtual time `now` (seconds). A payload the
    // firmware would ignore leaves the front end idle and returns false.
    // Payload bit 0 (8-bit samples) also applies to an untriggered buffer
    // read, which then carries 3460 one-byte samples instead of 691 groups.
    // Profile 52 (payload byte 1) is a one-shot capture of 512 one-byte
    // samples, also when the stream flag is set.
    bool start(const AcquisitionRequest& request, double now);
    // Appends the bytes that went on the wire after the last call, up to
    // virtual time `now`. A buffer-mode frame appears whole, once its
    // trigger has fired and its post-trigger part has been sampled; with no
    // trigger event nothing appears. A stream appears group by group at its
    // sample rate. At most 16 MiB are appended per call; the rest follows on
    // the next call.
    void produce(double now, std::vector<uint8_t>& out);
    // The same, appending at most `maxBytes` (whole groups); what does not
    // fit stays pending for later calls.
    void produce(double now, std::vector<uint8_t>& out, std::size_t maxBytes);
    // Virtual time at which produce() will next have bytes, or a negative
    // value when nothing is pending (lets the core sleep instead of polling).
    // While a buffer frame waits for its trigger the answer is the earliest
    // time its frame could appear, found by searching the signal a bounded
    // stretch ahead; produce() at that time may still yield nothing, after
    // which a later time is given.
    double nextOutputTime() const;
    void stop();
    bool running() const;
    // True while a triggered buffer acquisition has not seen its trigger.
    bool waitingForTrigger() const;
    // The aggregate sample rate of the running acquisition in Hz (0 when
    // idle): the requested rate after the 24 MHz divider.
    double sampleRate() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
