/*
 * Maps the captured buses and the generator table onto the chart's time axis, and places, moves
 * and glues a patch capture into the main one. trace() feeds every axis query with a channel's
 * point count and its first and last times, already scaled by multiplier; the count, index and
 * min/max helpers build on it. With generator_on, channels 8 and up show the generator table at
 * generator_td instead of bus B.
 */
#include "benchscope/logic/lan_data.h"

#include <algorithm>
#include <cmath>

namespace bench::logic {

namespace {
// Indices from chart positions: a position a rounding error short of a
// sample still names that sample.
std::size_t index_of(double units) {
    // Zero, negatives and NaN give 0; the 1e-9 margin turns 2.9999999999 into 3.
    if (!(units > 0)) return 0;
    return static_cast<std::size_t>(std::floor(units + 1e-9));
}
// Relative comparison: rates differing by one part in 10^12 count as equal.
bool same_td(double a, double b) {
    return std::abs(a - b) <= 1e-12 * std::max(std::abs(a), std::abs(b));
}
}  // namespace

int lan_unit_multiplier_for_span(double span_seconds, int m) {
    if (!(span_seconds > 0)) return m;
    while (span_seconds * m > 10000 && m > 1) m /= 1000;
    while (span_seconds * m < 10 && m < 1'000'000) m *= 1000;
    return m;
}

std::string lan_unit_name(int m) {
    return m == 1 ? "сек" : m == 1000 ? "мс" : "мкс";
}

LanTrace LanData::trace(int ch) const {
    LanTrace t;
    if (ch < 0 || ch >= kLanChannels) return t;
    // Generator channels ignore the capture: rows 0..kGeneratorRows-1 run from time 0 with no
    // pretrigger.
    if (ch >= 8 && generator_on) {
        t.points = static_cast<std::size_t>(kGeneratorRows);
        t.first = 0;
        t.last = (kGeneratorRows - 1) * generator_td * multiplier;
        return t;
    }
    const TDataBus& bus = ch < 8 ? capture.a : capture.b;
    if (bus.empty()) return t;
    // A streamed capture hides bus A channels whose bit is clear in use_ch_mask.
    if (ch < 8 && capture.streamed && !(use_ch_mask & (1 << ch))) return t;
    t.points = bus.size();
    // With pretrigger 8 and 100 samples, the trace runs from -8 to 91 sample periods.
    t.first = -capture.pretrigger * capture.td * multiplier;
    t.last = (static_cast<double>(bus.size()) - 1 - capture.pretrigger) * capture.td * multiplier;
    return t;
}

std::span<const uint8_t> LanData::get_lan_ch_data(int ch) const {
    if (ch < 8) return capture.a;
    if (generator_on) return generator.data();
    return capture.b;
}

double LanData::get_lan_ch_Td(int ch) const {
    return ch >= 8 && generator_on ? generator_td : capture.td;
}

// Returns (last - first) / step, so 100 points give 99.
std::size_t LanData::get_lan_ch_count(int ch) const {
    const LanTrace t = trace(ch);
    const double step = get_lan_ch_Td(ch) * multiplier;
    if (t.empty() || !(step > 0)) return 0;
    return index_of((t.last - t.first) / step);
}

// t is in chart units; times before the trace start give 0.
std::size_t LanData::get_lan_ch_index(int ch, double t) const {
    const LanTrace tr = trace(ch);
    const double step = get_lan_ch_Td(ch) * multiplier;
    if (!(step > 0)) return 0;
    return index_of((t - tr.first) / step);
}

// Dividing the scaled trace start by multiplier makes the result seconds.
double LanData::get_lan_ch_time(int ch, std::size_t i) const {
    return get_lan_ch_Td(ch) * static_cast<double>(i) + trace(ch).first / multiplier;
}

// Starts from the first non-empty trace, so an all-negative range is kept; with no trace it
// returns 0.
double LanData::get_lan_max_signal() const {
    double v = 0;
    bool any = false;
    for (int ch = 0; ch < kLanChannels; ++ch) {
        const LanTrace t = trace(ch);
        if (t.empty()) continue;
        v = any ? std::max(v, t.last) : t.last;
        any = true;
    }
    return v;
}

double LanData::get_lan_min_signal() const {
    double v = 0;
    bool any = false;
    for (int ch = 0; ch < kLanChannels; ++ch) {
        const LanTrace t = trace(ch);
        if (t.empty()) continue;
        v = any ? std::min(v, t.first) : t.first;
        any = true;
    }
    return v;
}

// Starts from 0, so the result is never below 0 (and the minimum below is never above 0).
double LanData::get_lan_max_signal_bus_a() const {
    double v = 0;
    for (int ch = 0; ch < 8; ++ch)
        if (!trace(ch).empty()) v = std::max(v, trace(ch).last);
    return v;
}

double LanData::get_lan_min_signal_bus_a() const {
    double v = 0;
    for (int ch = 0; ch < 8; ++ch)
        if (!trace(ch).empty()) v = std::min(v, trace(ch).first);
    return v;
}

std::size_t LanData::get_lan_count_bus_a() const {
    std::size_t n = 0;
    for (int ch = 0; ch < 8; ++ch) n = std::max(n, trace(ch).points);
    return n;
}

// Unscaled seconds, unlike the times from trace().
double lan_first_time(const LanCapture& c) {
    return -c.pretrigger * c.td;
}
double lan_last_time(const LanCapture& c) {
    const std::size_t n = std::max(c.a.size(), c.b.size());
    return (static_cast<double>(n) - 1 - c.pretrigger) * c.td;
}

// A rate mismatch only warns, and the patch is still placed. A first placement starts at the main
// capture's last time; a replacement keeps the current position.
std::string LanPatch::place(const LanCapture& main, LanCapture patch) {
    std::string warning;
    if (!same_td(main.td, patch.td))
        warning =
            "Из-за различия частот дискретизации между основной диаграммой\nи вклейкой склеивание "
            "невозможно будет выполнить.\n\nРекомендуется проводить измерения на одной частоте "
            "дискретизации.";
    if (!shown_) first_ = lan_last_time(main);
    patch_ = std::move(patch);
    shown_ = true;
    return warning;
}

bool LanPatch::shift_left(const LanCapture& main) {
    // Refuses a step that would start the patch before the main capture, allowing a millionth of a
    // step for rounding.
    if (!shown_ || first_ - step() < lan_first_time(main) - step() * 1e-6) return false;
    first_ -= step();
    return true;
}

void LanPatch::shift_right() {
    if (shown_) first_ += step();
}

void LanPatch::clear() {
    shown_ = false;
    patch_ = {};
    first_ = 0;
}

std::string LanPatch::glue(LanCapture& main) {
    if (!shown_) return {};
    if (!same_td(main.td, patch_.td))
        return "Из-за различия частот дискретизации между основной диаграммой\nи вклейкой "
               "невозможно выполнить склеивание.\n\nПроведите измерение на одной частоте и той же "
               "частоте дискретизации.";
    const double step = patch_.td;
    if (!(step > 0)) return "Ошибка склейки. Невозможно определить частоту дискретизации.";
    const double main_first = lan_first_time(main);
    const std::size_t n = std::max(patch_.a.size(), patch_.b.size());
    if (n == 0) {
        clear();
        return {};
    }
    // The patch start in periods from main's start: 1.5 periods rounds to c = 2.
    const long long c = std::llround((first_ - main_first) / step);
    if (c < 0) return "Ошибка склейки. Вклейка начинается раньше основной диаграммы.";
    // Every patch sample goes in, the last one included.
    const std::size_t end = static_cast<std::size_t>(c) + n;
    const auto put = [&](TDataBus& to, const TDataBus& from) {
        if (from.empty()) return;
        // Grows the bus to the patch's end, padding with its last sample (0 when empty), then
        // overwrites from c; later samples are kept.
        if (to.size() < end) to.resize(end, to.empty() ? 0 : to.back());
        std::copy(from.begin(), from.end(), to.begin() + c);
    };
    put(main.a, patch_.a);
    put(main.b, patch_.b);
    clear();
    return {};
}

}  // namespace bench::logic
