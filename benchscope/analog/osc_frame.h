// One oscilloscope frame as the page keeps it: the volts of both channels
// with their counts, trigger indices and sample period. The page copies a
// frame out of the acquisition state as soon as its worker has ended, so
// redrawing it (menus, zoom) never touches arrays the next worker fills.
#pragma once

#include <algorithm>
#include <vector>

#include "benchscope/analog/acquisition_state.h"

namespace bench::analog {

struct OscFrame {
    std::vector<double> a;
    std::vector<double> b;
    int count_a = 0;
    int count_b = 0;
    int trigger_a = 0;
    int trigger_b = 0;
    // Sample periods each channel's samples lag the instant their index
    // stands for (see AnalogAcquisitionState).
    double time_shift_a = 0;
    double time_shift_b = 0;
    double td = 0;  // per-channel sample period, seconds
    bool a_on = false;
    bool b_on = false;

    bool empty() const { return count_a <= 0 && count_b <= 0; }
};

// The frame the state holds now (the counts it names, no more).
inline void copy_frame(const AnalogAcquisitionState& st, OscFrame& out) {
    auto take = [](const std::vector<double>& from, int count, std::vector<double>& to) {
        const auto n =
            static_cast<std::ptrdiff_t>(std::clamp<int>(count, 0, static_cast<int>(from.size())));
        to.assign(from.begin(), from.begin() + n);
        return static_cast<int>(n);
    };
    out.a_on = st.channel_a_on;
    out.b_on = st.channel_b_on;
    out.count_a = take(st.samples_a, st.channel_a_on ? st.count_a : 0, out.a);
    out.count_b = take(st.samples_b, st.channel_b_on ? st.count_b : 0, out.b);
    out.trigger_a = std::clamp(st.trigger_a, 0, std::max(out.count_a - 1, 0));
    out.trigger_b = std::clamp(st.trigger_b, 0, std::max(out.count_b - 1, 0));
    out.time_shift_a = out.count_a > 0 ? st.time_shift_a : 0;
    out.time_shift_b = out.count_b > 0 ? st.time_shift_b : 0;
    out.td = st.command.td;
}

}  // namespace bench::analog
