/*
 * Holds the motor tester's calculations, with no Qt. follow_marks moves the frame scroll bar as
 * sync marks arrive. cut_cycle takes the samples between two marks and shifts them so the cycle
 * begins at the first cylinder. parade_window cuts one cylinder's window from the channel A kV
 * values, and recalc_parameters measures its peak, spark-line level and burn time. replay_position
 * maps elapsed time to a scroll position. Only what callers pass in, such as FrameScroll and
 * last_count, carries state between calls.
 */
#include "benchscope/motor/motor_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench::motor {

// The list is built on the first call and returned by reference afterwards.
const std::vector<std::string>& firing_orders() {
    // The list as the instrument's users know it, typos included: the file
    // stores the index, so no entry may move.
    static const std::vector<std::string> orders{"1",
                                                 "1-2",
                                                 "1-2-3",
                                                 "1-3-2",
                                                 "1-3-4-2",
                                                 "1-2-4-3",
                                                 "1-2-3-4",
                                                 "1-3-2-4",
                                                 "1-4-2-3",
                                                 "1-4-3-2",
                                                 "1-2-4-5-3",
                                                 "1-2-3-4-5-6",
                                                 "1-2-3-6-2-4",
                                                 "1-4-2-6-3-5",
                                                 "1-5-3-6-4-2",
                                                 "1-5-3-6-2-4",
                                                 "1-4-2-5-3-6",
                                                 "1-6-2-4-3-5",
                                                 "1-6-2-5-3-4",
                                                 "1-6-3-5-2-4",
                                                 "1-6-5-4-3-2",
                                                 "1-3-6-2-7-8-4-5",
                                                 "1-3-7-2-6-5-4-8",
                                                 "1-5-3-7-4-8-2-6",
                                                 "1-5-4-2-6-3-7-8",
                                                 "1-2-4-8-6-3-7-2",
                                                 "1-5-4-8-7-2-6-3",
                                                 "1-8-4-2-7-3-6-5",
                                                 "1-8-4-3-6-5-7-2"};
    return orders;
}

int cylinder_count(std::string_view order) {
    // "1-3-4-2" has 7 characters: 7 / 2 + 1 = 4 cylinders. An empty text gives 1, and anything
    // longer than eight entries is clamped to 8.
    return std::clamp(static_cast<int>(order.size() / 2) + 1, 1, kMaxCylinders);
}

std::vector<int> firing_sequence(std::string_view order) {
    std::vector<int> seq;
    const int n = cylinder_count(order);
    // Reads the characters at even positions, so only single-digit cylinder numbers work.
    // "1-3-4-2" gives 1, 3, 4, 2; a non-digit, or a position past the end, gives 0.
    for (int k = 0; k < n; ++k) {
        const std::size_t at = static_cast<std::size_t>(2 * k);
        const char c = at < order.size() ? order[at] : '0';
        seq.push_back(c >= '1' && c <= '9' ? c - '0' : 0);
    }
    return seq;
}

double sampling_frequency(std::string_view family) {
    // Any other family, including an empty one, gets 200 kHz.
    return family == "orv25" ? 400000.0 : 200000.0;
}

std::optional<int> revo_from_period(long long period_us) {
    // A cycle is two revolutions, so half the period is one revolution. A period of 40000 µs gives
    // a half of 20000 and 60000000 / 20000 = 3000 rpm. A period of 1 µs halves to 0 and gives no
    // speed.
    const long long half = period_us / 2;
    if (period_us <= 0 || half <= 0) return std::nullopt;
    return static_cast<int>(std::lround(60000000.0 / static_cast<double>(half)));
}

std::string revo_text(std::optional<int> rpm) {
    if (!rpm) return "???";
    char buf[32];
    // Pads with zeros to four digits, so 850 shows as "0850"; 10000 and above show all their
    // digits.
    std::snprintf(buf, sizeof buf, "%04d", *rpm);
    return buf;
}

long long cycle_period_us(long long samples, double fs) {
    if (fs <= 0.0) return 0;
    // 8000 samples at 200 kHz give 40000 µs, which revo_from_period turns into 3000 rpm. fs <= 0
    // gives 0, and that gives no speed.
    return std::llround(static_cast<double>(samples) * 1000000.0 / fs);
}

int useful_len(double window_ms, double fs, long long cycle_samples, int n) {
    // At 10 ms and 200 kHz: round(10 * 200000 / 2000) = 1000 samples. An 8000-sample cycle with 4
    // cylinders has 2000-sample slots, which is not less than 2000, so the value stays 1000. With
    // 8 cylinders the slots are 1000 samples, so it shrinks to 500.
    int len = static_cast<int>(std::lround(window_ms * fs / 2000.0));
    if (n < 1) n = 1;
    const long long slot = cycle_samples / n;
    if (slot < 2LL * len) len = static_cast<int>(slot / 2);
    return std::max(len, 0);
}

CycleCut cut_cycle(long long s, long long e, int sync_index, int n, double window_ms, double fs) {
    CycleCut cut;
    const long long d = e - s;
    // A non-positive or too-long cycle, or no cylinders, leaves shown false and every field 0.
    if (d <= 0 || d > kMaxCycleSamples || n < 1) return cut;
    cut.shown = true;
    cut.length = d;
    cut.useful = useful_len(window_ms, fs, d, n);
    // Moves back by sync_index whole slots. With d = 8000, n = 4 and sync_index 2, it moves back
    // 4000, so marks 100000 and 108000 become 96000 and 104000. With useful = 1000, read_from
    // becomes 95000. A negative sync_index moves nothing.
    const long long back = static_cast<long long>(std::max(sync_index, 0)) * (d / n);
    cut.start = s - back;
    cut.end = e - back;
    cut.read_from = cut.start - cut.useful;
    return cut;
}

ParadeWindow parade_window(const std::vector<double>& cycle_kv, int j, int n, int useful, double f,
                           double g, double pulse_level, double fs) {
    ParadeWindow w;
    const auto count = static_cast<long long>(cycle_kv.size());
    if (n < 1 || fs <= 0.0) return w;
    // base equals count * j / n, the start of slot j in the buffer. lo and hi spread 2 * useful by
    // f and f + g. With count 8000, n 4, j 1, useful 1000, f 0 and g 1, the window is lo 2000 to
    // hi 4000, which is 2001 points.
    const long long centre = count * j / n + useful;
    const long long base = centre - useful;
    w.lo = base + std::llround(2.0 * useful * f);
    w.hi = base + std::llround(2.0 * useful * (f + g));
    // A negative g puts hi before lo; then lo and hi are set but x and y stay empty.
    if (w.hi < w.lo) return w;
    const auto points = static_cast<std::size_t>(w.hi - w.lo + 1);
    w.x.reserve(points);
    w.y.reserve(points);
    for (long long l = w.lo; l <= w.hi; ++l) {
        double y = 0.0;
        // Indices outside the buffer give 0 rather than reading past it.
        if (l >= 0 && l < count) {
            y = cycle_kv[static_cast<std::size_t>(l)];
            // Inside the dead band the spark line is smoothed over 7 samples.
            if (-pulse_level < y && y < pulse_level && l < count - 7) {
                // The average runs forward over samples l to l + 6 of the raw values, not the
                // smoothed ones, and is skipped in the last 7 samples. A pulse_level of 0 or less
                // makes the band empty.
                double sum = 0.0;
                for (long long k = l; k < l + 7; ++k) sum += cycle_kv[static_cast<std::size_t>(k)];
                y = sum / 7.0;
            }
        }
        // x is seconds from the start of the cycle buffer.
        w.x.push_back(static_cast<double>(l) / fs);
        w.y.push_back(y);
    }
    return w;
}

CylinderValues recalc_parameters(const std::vector<double>& x, const std::vector<double>& y,
                                 double pulse_level, bool inverted) {
    CylinderValues v;
    const std::size_t count = std::min(x.size(), y.size());
    // Multiplying by c flips the comparisons for an inverted axis, so the peak then tracks the
    // most negative value. Because best starts at 0, values only on the other side of zero leave
    // the peak at 0. Sample 0 is never examined.
    const double c = inverted ? -1.0 : 1.0;
    double best = 0.0;
    long long start = -1, end = -1;
    int high = 0, low = 0;
    for (std::size_t a = 1; a < count; ++a) {
        if (!std::isfinite(y[a]) || !std::isfinite(x[a])) {
            v.ok = false;
            // Any NaN or infinity ends the calculation with ok false and all values 0.
            return CylinderValues{false, 0.0, 0.0, 0.0};
        }
        if (c * y[a] > c * best) best = y[a];
        // The high and low counts are totals since their last reset, not runs of consecutive
        // samples. Before a start is found, both counts reset when high reaches kHysteresis, and
        // start is set only if low had also reached it. After that, when low reaches kHysteresis,
        // end is set if high has too; otherwise both counts reset.
        if (c * pulse_level >= c * y[a])
            ++low;
        else
            ++high;
        if (start < 0) {
            if (high >= kHysteresis) {
                if (low >= kHysteresis) start = static_cast<long long>(a) - kHysteresis;
                high = low = 0;
            }
        } else if (low >= kHysteresis) {
            if (high >= kHysteresis) {
                end = static_cast<long long>(a) - kHysteresis;
                break;
            }
            high = low = 0;
        }
    }
    v.peak = best;
    // Without both a start and an end, only the peak is reported; level and time stay 0.
    if (start < 0 || end < 0 || end <= start) return v;
    v.time = (x[static_cast<std::size_t>(end)] - x[static_cast<std::size_t>(start)]) * 1000.0;
    // The level averages the middle half, from start + q to end - q inclusive. With start 100 and
    // end 300, q is 50, so samples 150 to 250 are summed: 101 of them.
    const long long q = (end - start) / 4;
    double sum = 0.0;
    long long summed = 0;
    for (long long k = start + q; k <= end - q; ++k, ++summed)
        sum += y[static_cast<std::size_t>(k)];
    // The mean of the middle half: divided by the samples summed, so a flat
    // spark line reads its own level.
    v.level = summed > 0 ? sum / static_cast<double>(summed) : 0.0;
    return v;
}

FollowResult follow_marks(FrameScroll& scroll, long long& last_count, long long m, int per_screen,
                          long long pre_start, const std::function<long long(long long)>& mark) {
    FollowResult r;
    if (per_screen < 1) per_screen = 1;
    // Nothing moves until there are more than two screens of marks. With per_screen 4, m = 12
    // gives 3, which is still too few.
    if (m / per_screen <= 2) return r;
    r.enough = true;
    r.count_changed = m != last_count;
    last_count = m;
    // With per_screen 4 and m = 20, max becomes 20 / 4 - 2 = 3. A smaller max than before means
    // the mark count fell, so min restarts from 0.
    const long long newMax = m / per_screen - 2;
    if (newMax < scroll.max) {
        r.count_fell = true;
        scroll.min = 0;
    }
    scroll.max = newMax;
    scroll.min = std::min(scroll.min, scroll.max);
    // The view jumps to the newest position. min then advances past positions whose first mark
    // lies before pre_start, so the position moves toward data still in the pre-buffer. The loop
    // stops once min reaches max - 2, or at once if min is already there.
    scroll.position = scroll.max;
    while (scroll.min < scroll.max - 2 && mark(scroll.min * per_screen) < pre_start) ++scroll.min;
    return r;
}

long long replay_position(double t_ms, long long m0, long long from, long long count, double fs,
                          const std::function<long long(long long)>& mark) {
    // Fewer than two marks, or fs <= 0, give -1. A negative from starts the scan at 0.
    if (count < 2 || fs <= 0.0) return -1;
    const double perMs = fs / 1000.0;
    for (long long k = std::max<long long>(from, 0); k <= count - 2; ++k) {
        // Marks are converted to ms after m0. At 200 kHz there are 200 samples per ms, so a mark
        // 2000 samples after m0 lies at 10 ms. The scan is linear, and the first k with a < t_ms
        // <= b wins.
        const double a = static_cast<double>(mark(k) - m0) / perMs;
        const double b = static_cast<double>(mark(k + 1) - m0) / perMs;
        if (a < t_ms && t_ms <= b) return k;
    }
    return -1;
}

std::string clock_text(double seconds) {
    // A negative, NaN or infinite time shows "00:00". Fractions are truncated and minutes do not
    // wrap, so 3725 s gives "62:05".
    if (!std::isfinite(seconds) || seconds < 0.0) seconds = 0.0;
    const auto total = static_cast<long long>(seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", total / 60, total % 60);
    return buf;
}

}  // namespace bench::motor
