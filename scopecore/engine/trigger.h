// The software trigger of the Oscilloscope engine: whether a new output value
// x, after the previous value p of the same channel, fires.
#pragma once

#include "scopecore/engine/engine_types.h"

namespace scopecore::engine {

struct TriggerTest {
    OscTriggerType mode = OscTriggerType::Immediate;
    // Level in volts for the absolute and differential modes; the factor of
    // the noise sigma for the sigma modes.
    double value = 0.0;
    // The channel's statistics the sigma modes compare against.
    double average = 0.0;
    double noiseSigma = 0.0;
    double maximum = 0.0;
    double minimum = 0.0;
};

namespace trigger_detail {

inline bool risesThrough(double p, double x, double level) {
    return p <= level && x >= level && x != level;
}

inline bool fallsThrough(double p, double x, double level) {
    return p >= level && x <= level && x != level;
}

}  // namespace trigger_detail

inline bool TriggerFires(const TriggerTest& t, double p, double x) {
    using namespace trigger_detail;
    const double L = t.value;
    switch (t.mode) {
        case OscTriggerType::Never:
            return false;
        case OscTriggerType::Immediate:
            return true;
        case OscTriggerType::AbsoluteRisingEdge:
            return risesThrough(p, x, L);
        case OscTriggerType::AbsoluteFallingEdge:
            return fallsThrough(p, x, L);
        case OscTriggerType::DifferentialRisingEdge:
            return x - p >= L;
        case OscTriggerType::DifferentialFallingEdge:
            return p - x >= L;
        case OscTriggerType::AbsoluteRisingSigma:
            return risesThrough(p, x, t.average + t.noiseSigma * L);
        case OscTriggerType::AbsoluteFallingSigma:
            return fallsThrough(p, x, t.average + t.noiseSigma * L);
        case OscTriggerType::AbsoluteBothSigma:
            // A signal that spends its time low fires on a rise, one that
            // spends it high on a fall.
            if (t.average < (t.maximum + t.minimum) / 2)
                return risesThrough(p, x, t.average + t.noiseSigma * L);
            return fallsThrough(p, x, t.average - t.noiseSigma * L);
        case OscTriggerType::BusARisingEdge:
        case OscTriggerType::BusAFallingEdge:
            return false;
    }
    return false;
}

}  // namespace scopecore::engine
