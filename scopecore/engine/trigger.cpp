/*
 * Decides whether a channel's new value x, after its previous value p, fires the software trigger,
 * following the mode in TriggerTest. Edge modes test for a crossing of a fixed level, and
 * differential modes for a step between p and x. Sigma modes test for a crossing of the average
 * offset by value times the noise sigma. Both bus modes never fire.
 */
#include "scopecore/engine/trigger.h"

namespace scopecore::engine {

namespace {

bool risesThrough(double p, double x, double level) {
    // Landing exactly on the level does not fire, but the step that leaves it does. With level 1,
    // p = 1 and x = 1 is false, while p = 1 and x = 1.2 is true.
    return p <= level && x >= level && x != level;
}

bool fallsThrough(double p, double x, double level) {
    return p >= level && x <= level && x != level;
}

}  // namespace

bool TriggerFires(const TriggerTest& t, double p, double x) {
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
            // A step of at least L volts between two values fires; there is no level to cross.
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
            // The falling level sits below the average by the same number of sigmas that the
            // rising level sits above it.
            return fallsThrough(p, x, t.average - t.noiseSigma * L);
        case OscTriggerType::BusARisingEdge:
        case OscTriggerType::BusAFallingEdge:
            return false;
    }
    return false;
}

}  // namespace scopecore::engine
