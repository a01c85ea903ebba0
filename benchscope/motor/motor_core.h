// The motor tester without any user interface: the firing-order list, the
// cutting of the stream into engine cycles between sync marks, the engine
// speed, the cylinder windows of the parade and the three values measured in
// each (peak, spark-line level, burn time), the following of new marks and
// the replay. The page feeds it marks and samples and draws what comes back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench::motor {

// kV at the probe tip per volt at channel A; the probe also reverses polarity.
inline constexpr double kVoltKoeff = -12.001;
inline constexpr int kMaxCylinders = 8;
// Samples a state must persist before the burn detector believes it.
inline constexpr int kHysteresis = 10;
// A longer cycle is not an engine turning (or the marks are wrong).
inline constexpr long long kMaxCycleSamples = 200000;
// Transfer chunk of file input and output.
inline constexpr int kTransferChunk = 10000;
// Without a new mark for this long the page shows the unsynchronised view.
inline constexpr int kStallMs = 500;
inline constexpr int kTimerMs = 50;

// Channel A ranges (± kV) and channel B ranges (± V) of the two knobs.
inline constexpr std::array<double, 5> kRangeAKv{1.2, 2.4, 6, 12, 24};
inline constexpr int kRangeADefault = 2;
inline constexpr std::array<double, 8> kRangeBVolts{0.1, 0.3, 0.6, 0.9, 1.2, 1.5, 1.8, 2.0};
inline constexpr int kRangeBDefault = 2;
inline constexpr int kZoomCount = 10;  // "1:1" .. "10:1"
inline constexpr int kWindowMsMin = 1, kWindowMsMax = 20, kWindowMsDefault = 10;

// The "Система" list, in its order (the file stores the index).
const std::vector<std::string>& firing_orders();
inline constexpr int kFiringOrderDefault = 0;
// N = (length of the text div 2) + 1.
int cylinder_count(std::string_view order);
// The k-th cylinder in firing order is character 2k of the text.
std::vector<int> firing_sequence(std::string_view order);

// 200 kHz, or 400 kHz on orv25 instruments.
double sampling_frequency(std::string_view family);

enum class SyncSource { A = 0, B = 1, Sigma = 2 };
// BaseTrigger: the engine channel whose marks delimit cycles.
inline int base_trigger(SyncSource s) {
    return static_cast<int>(s);
}
// Marks per engine cycle: every cylinder's firing on A, one on B or sigma.
inline int sync_per_screen(SyncSource s, int n) {
    return s == SyncSource::A ? n : 1;
}

// Engine speed from the cycle period in µs (one cycle = two revolutions):
// round(60 000 000 / (period div 2)); none for a period of 1 µs or less.
std::optional<int> revo_from_period(long long period_us);
// "0000" format, or "???" without a speed.
std::string revo_text(std::optional<int> rpm);
// period = round(d * 1 000 000 / fs) µs.
long long cycle_period_us(long long samples, double fs);

// Half width of a cylinder window in samples: round(window_ms * fs / 2000),
// at most half a cylinder slot (d / N) / 2 when the slot is narrower than
// the window.
int useful_len(double window_ms, double fs, long long cycle_samples, int n);

// One cycle to show: marks s and e of scroll position p, moved back so that
// the cycle begins at the first cylinder in firing order.
struct CycleCut {
    bool shown = false;   // false: no cycle (d <= 0 or d > kMaxCycleSamples)
    long long start = 0;  // first mark, moved back
    long long end = 0;
    long long length = 0;     // d
    int useful = 0;           // iUsefulLen
    long long read_from = 0;  // relative to the pre-buffer start: start - useful
};
CycleCut cut_cycle(long long s, long long e, int sync_index, int n, double window_ms, double fs);

// One cylinder window of the parade: samples lo .. hi of the cycle buffer
// (the channel A values in kV), x in seconds.
struct ParadeWindow {
    long long lo = 0, hi = 0;
    std::vector<double> x, y;
};
// f = scroll position / max, g = page / max of the horizontal scroll bar.
ParadeWindow parade_window(const std::vector<double>& cycle_kv, int j, int n, int useful, double f,
                           double g, double pulse_level, double fs);

struct CylinderValues {
    bool ok = true;  // false: the calculation failed ("Ошибка расчета параметров")
    double peak = 0.0;   // kV
    double level = 0.0;  // kV
    double time = 0.0;   // ms
};
// Peak, spark-line level and burn time of one window; `inverted` when the
// window's vertical axis is inverted.
CylinderValues recalc_parameters(const std::vector<double>& x, const std::vector<double>& y,
                                 double pulse_level, bool inverted);

// The frame scroll bar while marks arrive.
struct FrameScroll {
    long long min = 0, max = 0, position = 0;
};
struct FollowResult {
    bool enough = false;  // more than two cycles: the scroll bar moved to the newest
    bool count_changed = false;
    bool count_fell = false;  // fewer marks than cycles shown: the engine restarted its store
};
// One tick of the 50 ms timer with m marks of BaseTrigger; `mark(i)` reads
// mark i, `pre_start` is the pre-buffer start. `last_count` is the count of
// the previous tick.
FollowResult follow_marks(FrameScroll& scroll, long long& last_count, long long m, int per_screen,
                          long long pre_start, const std::function<long long(long long)>& mark);

// Replay: the scroll position at t ms after the start, with m0 the mark of
// the position the replay started from and `count` marks; the first k from
// `from` to count - 2 whose interval (mark k - m0, mark k+1 - m0] holds t.
// Marks are converted at the real sampling rate, so that a 400 kHz
// recording replays in real time too. -1 when no interval holds t.
long long replay_position(double t_ms, long long m0, long long from, long long count, double fs,
                          const std::function<long long(long long)>& mark);

// "nn:ss" of a time in seconds.
std::string clock_text(double seconds);

}  // namespace bench::motor
