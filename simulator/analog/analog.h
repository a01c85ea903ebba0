// The virtual instrument's analog front end: signal sources per channel, and
// the two acquisition outputs of request 5 (one buffer-mode frame, or an
// endless stream of sample groups), generated at the wire level.
//
// The simulator core owns time and the receive queue: it calls start() when
// request 5 arrives, then produce() with the current virtual time whenever it
// needs to know which bytes the instrument has put on the wire by then.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sim {

// What one channel's probe sees, in volts, as a function of time in seconds.
class SignalSource {
public:
    virtual ~SignalSource() = default;
    virtual double volts(double t) const = 0;
};

// Builds a source from its configuration, e.g.
//   {"type":"sine","amplitude":2,"frequency":1000,"offset":0}
//   {"type":"sum","parts":[{...},{...}]}
// Throws std::invalid_argument with a clear text for a bad description.
std::shared_ptr<SignalSource> makeSignalSource(const nlohmann::json& description);

struct AcquisitionRequest {
    uint16_t value = 0;   // wValue of the command header
    uint16_t index = 0;   // wIndex of the command header
    std::vector<uint8_t> payload;  // the payload bytes as sent (normally 12)
};

class AnalogFrontEnd {
public:
    AnalogFrontEnd();
    ~AnalogFrontEnd();

    void setSource(int channel, std::shared_ptr<SignalSource> source);  // 0 = A, 1 = B
    // The device's family code and its 512-byte calibration block, which the
    // gain codes and offsets are inverted through (volts -> ADC code).
    void setDevice(const std::string& family, std::span<const uint8_t> calibration);

    // Starts an acquisition at virtual time `now` (seconds). A payload the
    // firmware would ignore leaves the front end idle and returns false.
    bool start(const AcquisitionRequest& request, double now);
    // Appends the bytes that went on the wire after the last call, up to
    // virtual time `now`. A buffer-mode frame appears whole, once its
    // trigger has fired and its post-trigger part has been sampled; with no
    // trigger event nothing appears. A stream appears group by group at its
    // sample rate.
    void produce(double now, std::vector<uint8_t>& out);
    // Virtual time at which produce() will next have bytes, or a negative
    // value when nothing is pending (lets the core sleep instead of polling).
    double nextOutputTime() const;
    void stop();
    bool running() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
