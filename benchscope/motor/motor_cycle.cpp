/*
 * show_cycle turns a scroll position into a CycleView. It reads the two marks that bound the
 * position and cuts the cycle with cut_cycle. It then reads d samples of channels 0 and 1 from the
 * pre-buffer start plus read_from, scales channel A to kV, derives the speed and builds the
 * parade. update_parade rebuilds the windows and values from the a_kv already held, so it needs no
 * stream reads.
 */
#include "benchscope/motor/motor_cycle.h"

#include <algorithm>

namespace bench::motor {

CycleView show_cycle(MotorStream& stream, const CycleRequest& rq) {
    CycleView v;
    const long long count = stream.GetMarkCount(rq.base);
    const long long per = std::max(rq.per_screen, 1);
    // The position needs mark (position + 1) * per to exist. With per 4 and 9 marks, position 1
    // uses marks 4 and 8, while position 2 would need mark 12 and is refused.
    if (rq.position < 0 || (rq.position + 1) * per >= count) return v;
    const long long s = stream.GetSyncMark(rq.base, rq.position * per);
    const long long e = stream.GetSyncMark(rq.base, (rq.position + 1) * per);
    v.end_mark = e;
    v.cut = cut_cycle(s, e, rq.sync_index, rq.cylinders, rq.window_ms, rq.fs);
    if (!v.cut.shown) return v;
    const long long d = v.cut.length;
    const long long pre = stream.GetPreBufferStart();
    std::vector<double> a(static_cast<std::size_t>(d)), b(static_cast<std::size_t>(d));
    // A short read on either channel returns with shown false, though end_mark and cut are already
    // filled in.
    if (stream.GetChannelDataArray(0, a.data(), pre + v.cut.read_from, d) != d ||
        stream.GetChannelDataArray(1, b.data(), pre + v.cut.read_from, d) != d)
        return v;
    v.shown = true;
    v.a_kv.resize(a.size());
    // kVoltKoeff is negative, so the probe's reversed polarity is undone as the volts are scaled
    // to kV.
    std::transform(a.begin(), a.end(), v.a_kv.begin(), [](double x) { return kVoltKoeff * x; });
    v.b_volts = std::move(b);
    v.rpm = revo_from_period(cycle_period_us(d, rq.fs));
    update_parade(v, rq);
    return v;
}

void update_parade(CycleView& v, const CycleRequest& rq) {
    // Clearing first means a view that is not shown carries no windows or values from an earlier
    // call.
    v.windows.clear();
    v.values.clear();
    v.calc_failed = false;
    if (!v.shown) return;
    for (int j = 0; j < rq.cylinders; ++j) {
        v.windows.push_back(parade_window(v.a_kv, j, rq.cylinders, v.cut.useful, rq.f, rq.g,
                                          rq.pulse_level, rq.fs));
        const auto& w = v.windows.back();
        auto values = recalc_parameters(w.x, w.y, rq.pulse_level, rq.invert_a);
        // One failed cylinder marks the whole view as failed. Its zeroed values are still stored,
        // so there is one entry per cylinder.
        if (!values.ok) v.calc_failed = true;
        v.values.push_back(values);
    }
}

}  // namespace bench::motor
