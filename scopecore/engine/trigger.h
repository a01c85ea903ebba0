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

bool TriggerFires(const TriggerTest& t, double p, double x);

}  // namespace scopecore::engine
