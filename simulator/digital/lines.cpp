// Line sources of the digital inputs. Periodic sources (clock, counter,
// pseudo-random) are computed from time; protocol sources render one burst
// of traffic as a list of edges per line and repeat it after an idle gap,
// so that a capture started at any moment finds traffic.
#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>

#include "simulator/digital/digital.h"
#include "simulator/digital/parse.h"

namespace sim {
namespace {

using digital::fail;
using digital::json;
using digital::number;
using digital::onlyKeys;

// Strictly after t, whatever rounding did.
double after(double t, double candidate) {
    // Ensures that a caller stepping from change to change always moves forward: when the computed
    // instant has rounded to t or below, the next representable double above t is returned
    // instead.
    return candidate > t ? candidate : std::nextafter(t, kNever);
}

// A fixed level that never changes, so nextChange always answers kNever.
class ConstantLine final : public LineSource {
public:
    explicit ConstantLine(bool high) : high_(high) {}
    bool level(double) const override { return high_; }
    double nextChange(double) const override { return kNever; }

private:
    bool high_;
};

// High for the first `duty` of every period, counted from `delay`.
class ClockLine final : public LineSource {
public:
    ClockLine(double frequency, double duty, double delay)
        : period_(1.0 / frequency), duty_(duty), delay_(delay) {}
    bool level(double t) const override {
        // u is the time in periods since delay, so the fractional part is the phase; floor also
        // handles times before delay. At 1 kHz with duty 0.25, t = 0.3 ms gives a phase of 0.3, so
        // the line is low.
        const double u = (t - delay_) / period_;
        return u - std::floor(u) < duty_;
    }
    // Derived from the same phase as level(), so that rounding can delay a
    // change by a hair but never skip one.
    double nextChange(double t) const override {
        const double u = (t - delay_) / period_;
        const double k = std::floor(u);
        // In the high part of the period, the next edge is the fall at k + duty; otherwise it is
        // the rise at k + 1. In the example above this is u = 1, that is, 1 ms. With duty 0 or 1
        // it answers one edge per period although the level stays put, which is the allowed early
        // answer.
        const double edge = u - k < duty_ ? k + duty_ : k + 1;
        return after(t, edge * period_ + delay_);
    }

private:
    double period_, duty_, delay_;
};

// Bit `bit` of a counter that counts up at `rate` from `delay` on.
class CounterLine final : public LineSource {
public:
    CounterLine(double rate, int bit, double delay) : step_(1.0 / rate), bit_(bit), delay_(delay) {}
    bool level(double t) const override {
        // The step count since delay; floor makes times before delay give negative counts instead
        // of counts truncated toward zero.
        const auto count = static_cast<long long>(std::floor((t - delay_) / step_));
        return (count >> bit_) & 1;
    }
    double nextChange(double t) const override {
        const auto count = static_cast<long long>(std::floor((t - delay_) / step_));
        // Bit b can only change when the count reaches the next multiple of 2^b. For bit 2 at
        // count 5, ((5 >> 2) + 1) << 2 = 8, so at rate 1000 the change comes 8 ms after delay.
        const long long next = ((count >> bit_) + 1) << bit_;
        return after(t, static_cast<double>(next) * step_ + delay_);
    }

private:
    double step_;
    int bit_;
    double delay_;
};

// A new pseudo-random level every 1/rate seconds, a function of the slot.
class RandomLine final : public LineSource {
public:
    RandomLine(double rate, uint64_t seed) : step_(1.0 / rate), seed_(seed) {}
    bool level(double t) const override {
        // The slot index, XORed with the seed, goes through xor-shift and multiply rounds so that
        // neighbouring slots give unrelated bits. The same slot always gives the same level, which
        // keeps the source a pure function of time.
        uint64_t x = static_cast<uint64_t>(static_cast<int64_t>(std::floor(t / step_))) ^ seed_;
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        x *= 0xC4CEB9FE1A85EC53ull;
        x ^= x >> 33;
        return x & 1;
    }
    double nextChange(double t) const override {
        // The next slot boundary; when the new slot draws the same level this is an early answer,
        // which nextChange allows.
        return after(t, (std::floor(t / step_) + 1) * step_);
    }

private:
    double step_;
    uint64_t seed_;
};

// One burst of a line: its level before the first edge, and the instants
// (from the burst's start) at which it toggles. Ends at the idle level.
struct Trace {
    bool initial = true;
    std::vector<double> edges;
};

// A burst placed at `start` and repeated every `period` (when repeating).
class BurstLine final : public LineSource {
public:
    BurstLine(Trace trace, double start, double period, bool repeat)
        : trace_(std::move(trace)), start_(start), period_(period), repeat_(repeat) {}
    bool level(double t) const override {
        // Before the burst's start, or with no edges at all, the line rests at the initial level.
        // Because Bursts::finish returns every line to that level, the end of a burst matches it
        // too.
        if (t < start_ || trace_.edges.empty()) return trace_.initial;
        double u = t - start_;
        // Folds the time into one repetition.
        if (repeat_) u -= std::floor(u / period_) * period_;
        // upper_bound counts the edges at or before u, so an edge exactly at u has already
        // happened, and an odd count means the level is toggled. With edges {0, 0.1 ms, 0.2 ms}, u
        // = 0.1 ms counts 2, so the line is at the initial level. Two edges at the same instant
        // cancel each other.
        const auto n =
            std::upper_bound(trace_.edges.begin(), trace_.edges.end(), u) - trace_.edges.begin();
        return trace_.initial ^ static_cast<bool>(n & 1);
    }
    double nextChange(double t) const override {
        const auto& e = trace_.edges;
        if (e.empty()) return kNever;
        // Before the start, the first edge comes at start plus the first offset, which may be the
        // start itself.
        if (t < start_) return after(t, start_ + e.front());
        double u = t - start_, k = 0;
        if (repeat_) {
            k = std::floor(u / period_);
            u -= k * period_;
        }
        const auto it = std::upper_bound(e.begin(), e.end(), u);
        // The next edge within this repetition, if there is one; otherwise the first edge of the
        // next repetition, or never for a burst that does not repeat.
        if (it != e.end()) return after(t, start_ + k * period_ + *it);
        if (!repeat_) return kNever;
        return after(t, start_ + (k + 1) * period_ + e.front());
    }

private:
    Trace trace_;
    double start_, period_;
    bool repeat_;
};

// Inverts a line for short windows.
class GlitchedLine final : public LineSource {
public:
    struct Glitch {
        double at, width, period;  // period 0: once
        long long count;           // 0: for ever (with a period)
    };
    GlitchedLine(std::shared_ptr<const LineSource> inner, std::vector<Glitch> glitches)
        : inner_(std::move(inner)), glitches_(std::move(glitches)) {}
    bool level(double t) const override {
        bool v = inner_->level(t);
        // Each glitch whose window contains t flips the level, so two overlapping glitches on one
        // line cancel out.
        for (const Glitch& g : glitches_) v ^= inside(g, t);
        return v;
    }
    double nextChange(double t) const override {
        double next = inner_->nextChange(t);
        // The nearest of the inner source's change and every glitch's next window boundary, so
        // sampling never steps over a glitch.
        for (const Glitch& g : glitches_) next = std::min(next, boundary(g, t));
        return next;
    }

private:
    // A glitch without a period happens once; a periodic one with count 0 yields 0 here, which the
    // callers read as no limit.
    static long long repeats(const Glitch& g) { return g.period > 0 ? g.count : 1; }
    static bool inside(const Glitch& g, double t) {
        if (t < g.at) return false;
        long long k = 0;
        // k is the index of the latest repetition starting at or before t.
        if (g.period > 0) k = static_cast<long long>(std::floor((t - g.at) / g.period));
        if (repeats(g) > 0 && k >= repeats(g)) return false;
        const double s = g.at + static_cast<double>(k) * g.period;
        // The window is half-open, [s, s + width).
        return t >= s && t < s + g.width;
    }
    static double boundary(const Glitch& g, double t) {
        // Here t < g.at already, so the start is strictly after t without needing after().
        if (t < g.at) return g.at;
        long long k = 0;
        if (g.period > 0) k = static_cast<long long>(std::floor((t - g.at) / g.period));
        if (repeats(g) > 0 && k >= repeats(g)) return kNever;
        const double s = g.at + static_cast<double>(k) * g.period;
        // Inside a window, the next boundary is its end. Otherwise it is the start of the next
        // repetition, or never after the last repetition and for a one-shot glitch.
        if (t < s + g.width) return after(t, s + g.width);
        if (g.period <= 0 || (repeats(g) > 0 && k + 1 >= repeats(g))) return kNever;
        return after(t, s + g.period);
    }

    std::shared_ptr<const LineSource> inner_;
    std::vector<Glitch> glitches_;
};

// Builds the bursts of several lines at once, edge by edge in time order.
class Bursts {
public:
    // now_ holds the current level of each line while a burst is built; every trace starts at its
    // line's idle level.
    explicit Bursts(std::vector<bool> idle) : now_(idle) {
        for (bool b : idle) traces_.push_back({b, {}});
    }
    void set(size_t line, double t, bool v) {
        // Setting a line to the level it already has records nothing, so the protocol builders can
        // set levels freely without producing empty edges.
        if (now_[line] == v) return;
        auto& e = traces_[line].edges;
        // Keeps each edge list non-decreasing, which the upper_bound searches in BurstLine depend
        // on: an edge asked for earlier than the last one is moved to the last one's instant.
        if (!e.empty() && t < e.back()) t = e.back();
        e.push_back(t);
        now_[line] = v;
    }
    std::vector<Trace> finish(double t) {
        // Returns every line to its idle level at t, so each repetition ends and starts in the
        // same state.
        for (size_t i = 0; i < traces_.size(); ++i) set(i, t, traces_[i].initial);
        return traces_;
    }

private:
    std::vector<bool> now_;
    std::vector<Trace> traces_;
};

// Lines paired with their sources as the builders produce them, before makeDigitalLines checks
// that no line is driven twice.
struct Placed {
    std::vector<std::pair<int, std::shared_ptr<const LineSource>>> lines;
};

// Turns the -1 of lineNumber into an error at `where`.
int requiredLine(const json& v, const std::string& where) {
    const int n = lineNumber(v);
    if (n < 0) fail(where, "expected a line name (\"A.0\" .. \"B.7\") or number 0..15");
    return n;
}

// Where a burst sits and how often it comes back.
struct Schedule {
    double start, gap;
    bool repeat;
};
// Defaults: start 1 ms, repeat true, and a repeat gap that each protocol chooses.
Schedule schedule(const json& d, const std::string& where, double defaultGap) {
    return {number(d, "start", where, 0, 1e6, 1e-3),
            number(d, "repeat_gap", where, 0, 1e6, defaultGap),
            digital::flag(d, "repeat", where, true)};
}

// The period is the burst's duration plus the gap. traces[i] is placed on lines[i], so both
// vectors must be in the same role order. A burst that does not repeat may have period 0.
void place(Placed& out, const std::vector<int>& lines, std::vector<Trace> traces, double duration,
           const Schedule& s) {
    const double period = duration + s.gap;
    if (s.repeat && !(period > 0)) fail("digital", "a repeating burst needs a duration or a gap");
    for (size_t i = 0; i < lines.size(); ++i)
        out.lines.emplace_back(lines[i],
                               std::make_shared<BurstLine>(traces[i], s.start, period, s.repeat));
}

// Counts the ones among the low `bits` bits. Even parity sends ones & 1 so that the total becomes
// even, odd parity sends the reverse, mark sends 1, and any other kind (the caller accepts only
// space) sends 0. For example, 0x41 has two ones, so even gives 0 and odd gives 1.
int parityBit(uint32_t value, int bits, const std::string& kind) {
    const int ones = std::popcount(value & ((1u << bits) - 1));
    if (kind == "even") return ones & 1;
    if (kind == "odd") return !(ones & 1);
    if (kind == "mark") return 1;
    return 0;  // space
}

// Defaults: 9600 baud, 8 data bits, no parity, 1 stop bit, no gap. The bytes list comes first and
// the text is appended to it, so framing_errors and parity_errors index the combined list.
void uart(Placed& out, const json& d, const std::string& where) {
    onlyKeys(d, where,
             {"type", "line", "baud", "data_bits", "parity", "stop_bits", "bytes", "text", "gap",
              "idle_low", "msb_first", "framing_errors", "parity_errors", "start", "repeat_gap",
              "repeat"});
    if (!d.contains("line")) fail(where, "\"line\" is missing");
    const int line = requiredLine(d["line"], where + ".line");
    const double baud = number(d, "baud", where, 10, 1e7, 9600);
    const int bits = static_cast<int>(digital::integer(d, "data_bits", where, 5, 9, 8));
    const std::string parity = digital::text(d, "parity", where, "none");
    if (parity != "none" && parity != "even" && parity != "odd" && parity != "mark" &&
        parity != "space")
        fail(where + ".parity", "\"" + parity + "\" is not none, even, odd, mark or space");
    const double stop = number(d, "stop_bits", where, 1, 2, 1);
    if (stop != 1 && stop != 1.5 && stop != 2) fail(where + ".stop_bits", "must be 1, 1.5 or 2");
    std::vector<uint8_t> data;
    if (d.contains("bytes")) data = digital::bytes(d["bytes"], where + ".bytes");
    if (d.contains("text")) {
        const auto t = digital::bytes(d["text"], where + ".text");
        data.insert(data.end(), t.begin(), t.end());
    }
    const double gap = number(d, "gap", where, 0, 10, 0);
    const bool idleLow = digital::flag(d, "idle_low", where, false);
    const bool msbFirst = digital::flag(d, "msb_first", where, false);
    const auto framing = digital::indexList(d, "framing_errors", where);
    const auto parityErr = digital::indexList(d, "parity_errors", where);
    auto has = [](const std::vector<int>& v, size_t i) {
        return std::find(v.begin(), v.end(), static_cast<int>(i)) != v.end();
    };
    const double bit = 1.0 / baud;
    // Levels below are the mark/space of the line; idle_low inverts them all.
    Bursts b({!idleLow});
    // Callers pass the logical mark or space; XOR with idleLow turns that into the line level, and
    // the trace starts at the idle mark.
    auto put = [&](double t, bool mark) { b.set(0, t, mark != idleLow); };
    double t = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        put(t, false);  // start bit
        for (int k = 0; k < bits; ++k) {
            const int pos = msbFirst ? bits - 1 - k : k;
            // Data bit k begins (1 + k) bit times after the start bit; with msb_first the bit
            // positions are taken from the top down. A ninth data bit reads above the byte and is
            // always 0.
            put(t + (1 + k) * bit, (data[i] >> pos) & 1);
        }
        double tp = t + (1 + bits) * bit;
        if (parity != "none") {
            // A byte listed in parity_errors gets its computed parity bit inverted.
            put(tp, parityBit(data[i], bits, parity) ^ has(parityErr, i));
            tp += bit;
        }
        // At 9600 baud with 8N1 the stop bit begins 9 bit times after the start bit, and the frame
        // ends at 10 bit times, about 1.04 ms.
        put(tp, !has(framing, i));  // stop bit(s), space when a framing error is asked for
        t = tp + stop * bit;
        // After a framing error this returns the line to mark so that the next start bit has a
        // falling edge to show; otherwise it records nothing.
        put(t, true);
        t += gap;
    }
    // The burst lasts until the end of the last byte and its gap; by default it repeats after 10
    // ms of idle.
    place(out, {line}, b.finish(t), t, schedule(d, where, 0.01));
}

// Only sck is required. cs, mosi and miso are optional; roles maps each role to its position in
// `lines`, and the set lambda silently skips a role that is absent.
void spi(Placed& out, const json& d, const std::string& where) {
    onlyKeys(d, where,
             {"type", "lines", "mode", "lsb_first", "frequency", "mosi", "miso", "select",
              "cs_setup", "byte_gap", "start", "repeat_gap", "repeat"});
    if (!d.contains("lines")) fail(where, "\"lines\" is missing");
    const json& l = d["lines"];
    onlyKeys(l, where + ".lines", {"cs", "sck", "mosi", "miso"});
    std::vector<int> lines;
    int roles[4] = {-1, -1, -1, -1};  // cs, sck, mosi, miso -> index into lines
    const char* names[4] = {"cs", "sck", "mosi", "miso"};
    for (int r = 0; r < 4; ++r) {
        if (!l.contains(names[r])) continue;
        roles[r] = static_cast<int>(lines.size());
        lines.push_back(requiredLine(l[names[r]], where + ".lines." + names[r]));
    }
    if (roles[1] < 0) fail(where + ".lines", "\"sck\" is missing");
    // Bit 1 of the mode is the clock's idle level; bit 0 chooses on which half of the bit the
    // clock edges fall (see below).
    const int mode = static_cast<int>(digital::integer(d, "mode", where, 0, 3, 0));
    const bool cpol = mode & 2;
    const bool lsbFirst = digital::flag(d, "lsb_first", where, false);
    const double f = number(d, "frequency", where, 1, 5e7, 1e6);
    std::vector<uint8_t> mosi, miso;
    if (d.contains("mosi")) mosi = digital::bytes(d["mosi"], where + ".mosi");
    if (d.contains("miso")) miso = digital::bytes(d["miso"], where + ".miso");
    const std::string select = digital::text(d, "select", where, "frame");
    if (select != "frame" && select != "byte")
        fail(where + ".select", "expected \"frame\" (one select for all bytes) or \"byte\"");
    // h is half a clock period; at 1 MHz, h = 0.5 µs and one byte takes 16h = 8 µs. The CS setup
    // time defaults to h.
    const double h = 0.5 / f;
    const double setup = number(d, "cs_setup", where, 0, 1, h);
    const double byteGap = number(d, "byte_gap", where, 0, 1, 0);
    const size_t n = std::max(mosi.size(), miso.size());
    // Idle levels: CS high (not selected), SCK at its idle level from the mode, data lines low.
    std::vector<bool> idle(lines.size(), false);
    if (roles[0] >= 0) idle[static_cast<size_t>(roles[0])] = true;
    idle[static_cast<size_t>(roles[1])] = cpol;
    Bursts b(idle);
    auto set = [&](int role, double t, bool v) {
        if (roles[role] >= 0) b.set(static_cast<size_t>(roles[role]), t, v);
    };
    double t = 0;
    for (size_t i = 0; i < n; ++i) {
        // With select "frame", CS falls once before the first byte; with "byte", it falls before
        // every byte.
        if (i == 0 || select == "byte") {
            set(0, t, false);
            t += setup;
        }
        const uint8_t mo = i < mosi.size() ? mosi[i] : 0x00;
        // When one direction has fewer bytes, MOSI is filled with 0x00 and MISO with 0xFF.
        const uint8_t mi = i < miso.size() ? miso[i] : 0xFF;
        for (int k = 0; k < 8; ++k) {
            const int pos = lsbFirst ? k : 7 - k;
            // Each bit takes 2h starting at w; the data lines change at w in every mode.
            const double w = t + 2 * k * h;
            set(2, w, (mo >> pos) & 1);
            set(3, w, (mi >> pos) & 1);
            // Mode 0/2 sample on the first edge of the bit, 1/3 on the second;
            // either way the data are stable around w + h.
            if (mode & 1) {
                set(1, w, !cpol);
                set(1, w + h, cpol);
            } else {
                set(1, w + h, !cpol);
                set(1, w + 2 * h, cpol);
            }
        }
        // Eight bits of 2h each.
        t += 16 * h;
        // CS rises after the last byte (or after each byte with select "byte"), with the setup
        // time before and after it; the data lines drop low at the same instant.
        if (i + 1 == n || select == "byte") {
            t += setup;
            set(0, t, true);
            set(2, t, false);
            set(3, t, false);
            t += setup;
        }
        // The byte gap follows every byte, the last one included, so it adds to the burst's
        // duration.
        t += byteGap;
    }
    place(out, lines, b.finish(t), t, schedule(d, where, 0.005));
}

// Defaults: 100 kHz bit rate, and a bus-free time after each stop of 4h (20 µs at 100 kHz). Trace
// 0 is SCL and trace 1 is SDA, both idle high.
void i2c(Placed& out, const json& d, const std::string& where) {
    onlyKeys(d, where,
             {"type", "lines", "bit_rate", "transactions", "gap", "start", "repeat_gap", "repeat"});
    if (!d.contains("lines")) fail(where, "\"lines\" is missing");
    const json& l = d["lines"];
    onlyKeys(l, where + ".lines", {"scl", "sda"});
    if (!l.contains("scl") || !l.contains("sda"))
        fail(where + ".lines", "needs \"scl\" and \"sda\"");
    const std::vector<int> lines = {requiredLine(l["scl"], where + ".lines.scl"),
                                    requiredLine(l["sda"], where + ".lines.sda")};
    // The same line for both would merge the two traces' edges into one line.
    if (lines[0] == lines[1]) fail(where + ".lines", "scl and sda must be different lines");
    const double rate = number(d, "bit_rate", where, 100, 5e6, 100000);
    const double h = 0.5 / rate;
    const double busFree = number(d, "gap", where, 0, 1, 4 * h);
    Bursts b({true, true});
    auto scl = [&](double t, bool v) { b.set(0, t, v); };
    auto sda = [&](double t, bool v) { b.set(1, t, v); };
    double t = 0;  // SCL has just fallen (inside a transfer) or the bus is idle
    // One bit: data set in the low phase, clock high for h.
    auto bitOut = [&](bool v) {
        // At 100 kHz (h = 5 µs), SDA changes 2.5 µs after SCL fell, SCL is high from 5 to 10 µs,
        // and the next bit starts at 10 µs.
        sda(t + h / 2, v);
        scl(t + h, true);
        scl(t + 2 * h, false);
        t += 2 * h;
    };
    if (!d.contains("transactions") || !d["transactions"].is_array())
        fail(where, "\"transactions\" must be a list");
    const json& list = d["transactions"];
    bool inTransfer = false;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string w = where + ".transactions[" + std::to_string(i) + "]";
        const json& x = list[i];
        onlyKeys(x, w,
                 {"address", "read", "data", "nack", "address_nack", "repeated_start", "stretch"});
        if (!x.contains("address")) fail(w, "\"address\" is missing");
        const int address =
            static_cast<int>(digital::integer(x["address"], w + ".address", 0, 127));
        const bool read = digital::flag(x, "read", w, false);
        std::vector<uint8_t> data;
        if (x.contains("data")) data = digital::bytes(x["data"], w + ".data");
        // -1, the default, means every written byte is acknowledged; an index j makes the slave
        // refuse byte j, and the transaction's data stop there.
        const long long nack = digital::integer(x, "nack", w, -1, 1 << 20, -1);
        const bool addressNack = digital::flag(x, "address_nack", w, false);
        const bool repeated = digital::flag(x, "repeated_start", w, false);
        const double stretch = number(x, "stretch", w, 0, 1, 0);
        // A repeated start needs an open transfer, so repeated_start on the first transaction
        // gives an ordinary start.
        if (inTransfer && repeated) {
            // Repeated start: SDA high, clock up, SDA falls with the clock high.
            sda(t + h / 2, true);
            scl(t + h, true);
            sda(t + 1.5 * h, false);
            scl(t + 2 * h, false);
            t += 2 * h;
        } else {
            // Any open transfer is first closed with a stop (SDA rising while SCL is high),
            // followed by the bus-free time.
            if (inTransfer) {
                sda(t + h / 2, false);
                scl(t + h, true);
                sda(t + 1.5 * h, true);  // stop
                t += 1.5 * h + busFree;
            }
            // Start condition: SDA falls while SCL is high, and SCL follows h later.
            sda(t, false);  // start
            scl(t + h, false);
            t += h;
        }
        inTransfer = true;
        // The 7-bit address shifted left, with the read/write flag in bit 0; address 0x50 with
        // read gives 0xA1.
        const uint8_t addr = static_cast<uint8_t>(address << 1 | (read ? 1 : 0));
        for (int k = 7; k >= 0; --k) bitOut((addr >> k) & 1);
        // An acknowledgement is a low bit, so address_nack sends a high one. The data are then
        // skipped, but the transfer stays open until the next start or the final stop closes it.
        bitOut(addressNack);
        // Stretching lengthens the low clock phase after each acknowledge bit by the given time.
        t += stretch;
        if (addressNack) continue;
        for (size_t j = 0; j < data.size(); ++j) {
            for (int k = 7; k >= 0; --k) bitOut((data[j] >> k) & 1);
            // Write: the slave acknowledges; read: the master, NACK on the last.
            const bool nacked = read ? j + 1 == data.size() : static_cast<long long>(j) == nack;
            bitOut(nacked);
            t += stretch;
            // A NACK ends this transaction's data; any bytes after it are not sent.
            if (nacked) break;
        }
    }
    // Closes the last transfer with a stop and the bus-free time, which become part of the burst's
    // duration.
    if (inTransfer) {
        sda(t + h / 2, false);
        scl(t + h, true);
        sda(t + 1.5 * h, true);
        t += 1.5 * h + busFree;
    }
    place(out, lines, b.finish(t), t, schedule(d, where, 0.005));
}

// Standard-speed 1-Wire slots, in seconds.
constexpr double kOwResetLow = 500e-6, kOwPresenceWait = 30e-6, kOwPresenceLow = 120e-6,
                 kOwResetTotal = 1000e-6, kOwSlot = 70e-6, kOwWrite1Low = 6e-6,
                 kOwWrite0Low = 60e-6, kOwRead0Low = 30e-6;

// Bytes go least significant bit first. Each bit is a 70 µs slot that starts with a low pulse:
// writing 1 and reading 1 release after 6 µs, writing 0 after 60 µs, and a 0 read from the slave
// after 30 µs.
void oneWire(Placed& out, const json& d, const std::string& where) {
    onlyKeys(d, where, {"type", "line", "transactions", "gap", "start", "repeat_gap", "repeat"});
    if (!d.contains("line")) fail(where, "\"line\" is missing");
    const int line = requiredLine(d["line"], where + ".line");
    const double gap = number(d, "gap", where, 0, 1, 100e-6);
    Bursts b({true});
    double t = 0;
    auto writeBit = [&](bool v) {
        b.set(0, t, false);
        b.set(0, t + (v ? kOwWrite1Low : kOwWrite0Low), true);
        t += kOwSlot;
    };
    auto readBit = [&](bool v) {
        b.set(0, t, false);
        b.set(0, t + (v ? kOwWrite1Low : kOwRead0Low), true);
        t += kOwSlot;
    };
    auto writeByte = [&](uint8_t v) {
        for (int k = 0; k < 8; ++k) writeBit((v >> k) & 1);
    };
    auto readByte = [&](uint8_t v) {
        for (int k = 0; k < 8; ++k) readBit((v >> k) & 1);
    };
    if (!d.contains("transactions") || !d["transactions"].is_array())
        fail(where, "\"transactions\" must be a list");
    const json& list = d["transactions"];
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string w = where + ".transactions[" + std::to_string(i) + "]";
        const json& x = list[i];
        onlyKeys(x, w, {"reset", "presence", "rom", "rom_code", "write", "read"});
        // reset defaults to true: 500 µs low, then a presence pulse from 530 to 650 µs (unless
        // presence is false), within a 1 ms reset slot.
        if (digital::flag(x, "reset", w, true)) {
            b.set(0, t, false);
            b.set(0, t + kOwResetLow, true);
            if (digital::flag(x, "presence", w, true)) {
                b.set(0, t + kOwResetLow + kOwPresenceWait, false);
                b.set(0, t + kOwResetLow + kOwPresenceWait + kOwPresenceLow, true);
            }
            t += kOwResetTotal;
        }
        // rom defaults to "none". rom_code is parsed up to 8 bytes and must have exactly 8 for
        // read and match; for none and skip it is not used.
        const std::string rom = digital::text(x, "rom", w, "none");
        std::vector<uint8_t> code;
        if (x.contains("rom_code")) code = digital::bytes(x["rom_code"], w + ".rom_code", 8);
        if (rom == "read" || rom == "match") {
            if (code.size() != 8) fail(w + ".rom_code", "expected the 8 bytes of the ROM code");
        }
        if (rom == "skip") {
            // A skip sends only its command byte. A read of the ROM sends a command and then the
            // eight code bytes as read slots, and a match writes the command and the code.
            writeByte(0xCC);
        } else if (rom == "read") {
            writeByte(0x33);
            for (uint8_t c : code) readByte(c);
        } else if (rom == "match") {
            writeByte(0x55);
            for (uint8_t c : code) writeByte(c);
        } else if (rom != "none") {
            fail(w + ".rom", "\"" + rom + "\" is not none, skip, read or match");
        }
        // Data written and then data read follow the ROM phase, and each transaction is followed
        // by the gap (100 µs by default).
        if (x.contains("write"))
            for (uint8_t v : digital::bytes(x["write"], w + ".write")) writeByte(v);
        if (x.contains("read"))
            for (uint8_t v : digital::bytes(x["read"], w + ".read")) readByte(v);
        t += gap;
    }
    // By default the burst repeats after 2 ms of idle.
    place(out, {line}, b.finish(t), t, schedule(d, where, 0.002));
}

// "line" and "lines" may both be given; they are joined in that order. Duplicates are caught later
// by makeDigitalLines, which reports them as a line driven twice.
std::vector<int> lineList(const json& d, const std::string& where) {
    std::vector<int> lines;
    if (d.contains("line")) lines.push_back(requiredLine(d["line"], where + ".line"));
    if (d.contains("lines")) {
        if (!d["lines"].is_array()) fail(where + ".lines", "expected a list of lines");
        for (size_t i = 0; i < d["lines"].size(); ++i)
            lines.push_back(
                requiredLine(d["lines"][i], where + ".lines[" + std::to_string(i) + "]"));
    }
    if (lines.empty()) fail(where, "\"line\" or \"lines\" is missing");
    return lines;
}

void simple(Placed& out, const std::string& type, const json& d, const std::string& where) {
    if (type == "constant") {
        onlyKeys(d, where, {"type", "line", "lines", "level"});
        // The level is 0 or 1, default 0, and every listed line gets the same constant.
        const bool high = digital::integer(d, "level", where, 0, 1, 0) != 0;
        for (int l : lineList(d, where))
            out.lines.emplace_back(l, std::make_shared<ConstantLine>(high));
    } else if (type == "clock") {
        onlyKeys(d, where, {"type", "line", "lines", "frequency", "duty", "delay"});
        // Defaults: 1 kHz with duty 0.5 and no delay; every listed line gets the same clock.
        const double f = number(d, "frequency", where, 1e-3, 5e7, 1000);
        const double duty = number(d, "duty", where, 0, 1, 0.5);
        const double delay = number(d, "delay", where, -1e6, 1e6, 0);
        for (int l : lineList(d, where))
            out.lines.emplace_back(l, std::make_shared<ClockLine>(f, duty, delay));
    } else if (type == "counter") {
        onlyKeys(d, where, {"type", "line", "lines", "rate", "bit", "delay"});
        const double rate = number(d, "rate", where, 1e-3, 5e7, 1000);
        const double delay = number(d, "delay", where, -1e6, 1e6, 0);
        // Consecutive lines get consecutive counter bits starting at "bit"; bit 2 on lines
        // A.0..A.3 puts bits 2..5 on them.
        const int first = static_cast<int>(digital::integer(d, "bit", where, 0, 40, 0));
        const auto lines = lineList(d, where);
        for (size_t i = 0; i < lines.size(); ++i)
            out.lines.emplace_back(
                lines[i], std::make_shared<CounterLine>(rate, first + static_cast<int>(i), delay));
    } else if (type == "random") {
        onlyKeys(d, where, {"type", "line", "lines", "rate", "seed"});
        const double rate = number(d, "rate", where, 1e-3, 5e7, 1000);
        const auto seed =
            static_cast<uint64_t>(digital::integer(d, "seed", where, 0, 1LL << 62, 1));
        const auto lines = lineList(d, where);
        // Each listed line gets its own seed, made from the configured seed and its position, so
        // the lines of one source do not carry copies of one sequence.
        for (size_t i = 0; i < lines.size(); ++i)
            out.lines.emplace_back(lines[i], std::make_shared<RandomLine>(
                                                 rate, seed * 0x9E3779B97F4A7C15ull + i * 7919));
    } else {
        // A missing type arrives here as the empty string and is reported like any unknown type.
        fail(where + ".type", "\"" + type +
                                  "\" is not constant, clock, counter, random, uart, spi, i2c "
                                  "or onewire");
    }
}

}  // namespace

// Integers 0..15 are taken as they are. Text must be exactly a letter A or B in either case, a dot
// and a digit 0..7, so "b.3" gives 11. Anything else, including non-integer numbers, gives -1.
int lineNumber(const json& name) {
    if (name.is_number_integer()) {
        const auto n = name.get<long long>();
        return n >= 0 && n < kLineCount ? static_cast<int>(n) : -1;
    }
    if (!name.is_string()) return -1;
    const std::string s = name.get<std::string>();
    if (s.size() != 3 || s[1] != '.' || s[2] < '0' || s[2] > '7') return -1;
    const int k = s[2] - '0';
    if (s[0] == 'A' || s[0] == 'a') return k;
    if (s[0] == 'B' || s[0] == 'b') return 8 + k;
    return -1;
}

// Asks every line for its level at t; this is the one-instant counterpart of sampleLines.
uint16_t DigitalLines::sample(double t) const {
    uint16_t w = 0;
    for (int k = 0; k < kLineCount; ++k)
        if (line[static_cast<size_t>(k)]->level(t)) w = static_cast<uint16_t>(w | 1u << k);
    return w;
}

// For each line, the level is evaluated again only once t reaches the cached next change; this
// relies on nextChange never answering late. until starts at -kNever, so the first sample always
// evaluates. A 1 kHz clock sampled at 1 MHz thus needs about two level calls per period instead of
// a thousand.
std::vector<uint16_t> sampleLines(const DigitalLines& lines, double t0, double dt, size_t count) {
    std::vector<uint16_t> out(count, 0);
    for (int k = 0; k < kLineCount; ++k) {
        const LineSource& s = *lines.line[static_cast<size_t>(k)];
        bool v = false;
        double until = -kNever;
        for (size_t i = 0; i < count; ++i) {
            const double t = t0 + static_cast<double>(i) * dt;
            if (t >= until) {
                v = s.level(t);
                until = s.nextChange(t);
            }
            if (v) out[i] = static_cast<uint16_t>(out[i] | 1u << k);
        }
    }
    return out;
}

DigitalLines makeDigitalLines(const json& description, const std::string& where) {
    DigitalLines lines;
    // Every line starts as constant low; a null description keeps them all that way, and lines no
    // source names stay low.
    for (auto& l : lines.line) l = std::make_shared<ConstantLine>(false);
    if (description.is_null()) return lines;
    if (!description.is_object()) fail(where, "expected a JSON object");
    Placed placed;
    std::set<int> used;
    if (description.contains("sources")) {
        const json& list = description["sources"];
        if (!list.is_array()) fail(where + ".sources", "expected a list");
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string w = where + ".sources[" + std::to_string(i) + "]";
            const json& d = list[i];
            if (!d.is_object()) fail(w, "expected a JSON object");
            // The type defaults to the empty string, which falls through to simple() and is
            // rejected there.
            const std::string type = digital::text(d, "type", w, "");
            const size_t before = placed.lines.size();
            if (type == "uart")
                uart(placed, d, w);
            else if (type == "spi")
                spi(placed, d, w);
            else if (type == "i2c")
                i2c(placed, d, w);
            else if (type == "onewire")
                oneWire(placed, d, w);
            else
                simple(placed, type, d, w);
            // Only the lines this source added are checked, against all lines used so far. This
            // also catches a source that names one line twice, such as SPI cs and sck on the same
            // line.
            for (size_t j = before; j < placed.lines.size(); ++j)
                if (!used.insert(placed.lines[j].first).second)
                    fail(w, "line " + std::to_string(placed.lines[j].first) +
                                " is driven by another source too");
        }
    }
    for (auto& [n, s] : placed.lines) lines.line[static_cast<size_t>(n)] = s;
    if (description.contains("glitches")) {
        const json& list = description["glitches"];
        if (!list.is_array()) fail(where + ".glitches", "expected a list");
        // Glitches are grouped by line, so each line gets a single GlitchedLine over its source
        // (or over the constant low). Defaults: at 0, width 50 ns (1 ns to 1 s), period 0 for a
        // single glitch, and count 0, meaning unlimited when there is a period.
        std::map<int, std::vector<GlitchedLine::Glitch>> byLine;
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string w = where + ".glitches[" + std::to_string(i) + "]";
            const json& g = list[i];
            onlyKeys(g, w, {"line", "at", "width", "period", "count"});
            if (!g.contains("line")) fail(w, "\"line\" is missing");
            const int n = requiredLine(g["line"], w + ".line");
            GlitchedLine::Glitch x{};
            x.at = number(g, "at", w, 0, 1e6, 0);
            x.width = number(g, "width", w, 1e-9, 1, 50e-9);
            x.period = number(g, "period", w, 0, 1e6, 0);
            // A period no longer than the width would make a repetition begin before the previous
            // window had closed.
            if (x.period > 0 && x.period <= x.width) fail(w + ".period", "must exceed the width");
            x.count = digital::integer(g, "count", w, 0, 1LL << 40, 0);
            byLine[n].push_back(x);
        }
        for (auto& [n, gl] : byLine)
            lines.line[static_cast<size_t>(n)] =
                std::make_shared<GlitchedLine>(lines.line[static_cast<size_t>(n)], gl);
    }
    return lines;
}

}  // namespace sim
