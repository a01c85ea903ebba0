// One engine cycle taken from the stream and measured: what the page shows
// when the frame scroll bar moves (the cycle chart, the parade windows and
// their values, the speed).
#pragma once

#include <optional>
#include <vector>

#include "benchscope/motor/motor_core.h"
#include "benchscope/motor/motor_stream.h"

namespace bench::motor {

struct CycleRequest {
    int base = 1;            // BaseTrigger
    int per_screen = 1;      // SyncPerScreen
    long long position = 0;  // frame scroll position
    int sync_index = 0;      // cbSync index: the sync cylinder's place in firing order
    int cylinders = 4;
    double window_ms = kWindowMsDefault;
    double fs = 200000.0;
    double pulse_level = 0.0;
    double f = 0.0, g = 1.0;  // horizontal scroll of the windows (magnification)
    bool invert_a = false;
};

struct CycleView {
    bool shown = false;
    CycleCut cut;
    std::vector<double> a_kv;     // chMotor series 0: VoltKoeff * channel A
    std::vector<double> b_volts;  // chMotor series 1
    std::vector<ParadeWindow> windows;
    std::vector<CylinderValues> values;
    bool calc_failed = false;  // some cylinder's values could not be computed
    std::optional<int> rpm;
    long long end_mark = 0;  // e, for the clock of a stopped stream
};

CycleView show_cycle(MotorStream& stream, const CycleRequest& request);

// The parade and its values again over a cycle already read (a change of
// magnification, scroll or inversion needs no new read).
void update_parade(CycleView& view, const CycleRequest& request);

}  // namespace bench::motor
