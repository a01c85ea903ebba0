// The analog front end: turns the configured probe signals into the bytes the
// instrument puts on its data pipe after an analog acquisition request.
//
// Timing model: the converter runs on a 24 MHz clock divided by an integer,
// so the aggregate sample rate is 24 MHz / round(24 MHz / requested rate).
// Sample j of an acquisition started at t0 is taken at t0 + (j + 1) periods
// and belongs to slot j mod 8 of the channel sequence in the payload.
//
// Hardware trigger of a buffer read, as the host's unpacking expects it:
// - the level word is a left-aligned converter value (code * 64), and flag
//   0x20 asks for a rising code (on boards with a positive scale that is a
//   falling voltage, which is why the host flips the bit per family);
// - a differential trigger fires when the source channel's code moves by at
//   least |level word| / 64 between two of its samples, in that direction;
// - with both channels on, the trigger byte names the channel sampled right
//   after the source, so the source is the other one;
// - a level trigger confirms its crossing: the source channel must stay past
//   the level for four more of its samples, and the last of them fires (the
//   host widens the pre-trigger byte by four samples per channel for this,
//   so the crossing lands on its trigger point); a differential trigger and
//   the external input fire at once;
// - the sample that fires is the last pre-trigger sample; the ring must have
//   been filled (P samples and the torn group) before a trigger is taken.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "simulator/analog/analog.h"

namespace sim {
namespace {

constexpr int kFrameSamples = 2764;  // 691 groups of 4
constexpr std::size_t kRingLowBitsByte = 3456;
constexpr std::size_t kWritePosByte = 3458;
constexpr std::size_t kPostGroupsEnd = 3455;  // post-trigger groups end before this byte
constexpr std::size_t kDefaultProduceCap = std::size_t{1} << 24;
// How far nextOutputTime() looks ahead for a trigger beyond the last
// produce() time, and how many samples one produce() searches at most, so
// that a huge jump of virtual time cannot stall the caller for long.
constexpr uint64_t kScanAhead = uint64_t{1} << 17;
constexpr uint64_t kScanPerCall = uint64_t{1} << 24;
// Sample instants computed from doubles may land a hair after the time the
// core asks about; a thousandth of a period absorbs that.
constexpr double kTimeSlack = 1e-3;
constexpr std::size_t kChunk = 4096;
// Samples of the source channel a level crossing must hold for before the
// level trigger fires.
constexpr int kLevelConfirmSamples = 4;

constexpr std::array<double, 11> kSteps = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20};
constexpr std::array<uint8_t, 11> kGainCodesA = {1, 3, 2, 0, 11, 10, 8, 7, 6, 4, 12};
constexpr std::array<uint8_t, 11> kGainCodesB = {8, 4, 12, 0, 6, 14, 2, 5, 13, 1, 3};

// Reference transfer of the older boards (two ranges per channel).
constexpr double kHighOffset = 22.8748891964313;
constexpr double kHighScale = 0.00071381527528063;
constexpr double kLowOffset = 2.5062196601162;
constexpr double kLowScale = 7.46321147175893e-05;

// Channel codes of the sample slots.
constexpr uint8_t kCodeLowA = 8;
constexpr uint8_t kCodeLowB = 9;
constexpr uint8_t kCodeHighB = 10;
constexpr uint8_t kCodeHighA = 11;

// Payload flag bits.
constexpr uint8_t kFlagEightBit = 0x01;
constexpr uint8_t kFlagHertz = 0x02;
constexpr uint8_t kFlagDifferential = 0x08;
constexpr uint8_t kFlagExternal = 0x10;
constexpr uint8_t kFlagRisingCode = 0x20;
constexpr uint8_t kFlagTrigger = 0x40;
constexpr uint8_t kFlagStream = 0x80;

// Profile byte of ScopeCore's one-shot voltage measurement: one capture of
// 512 8-bit samples of the sequence, whatever the stream flag says.
constexpr uint8_t kProfileVoltage = 0x34;
constexpr std::size_t kVoltageCaptureBytes = 512;

bool isOrvx2Family(const std::string& family) {
    return family.rfind("orvx2", 0) == 0 || family.rfind("orv25", 0) == 0;
}

// volts = offset - code * scale * 64
struct Conversion {
    double offset = 0.0;
    double scale = 1.0;
};

struct Calibration {
    bool orvx2 = true;
    std::array<std::array<Conversion, 11>, 2> ranges{};  // orvx2: per channel, per range
    std::array<std::array<Conversion, 2>, 2> pairs{};    // older: per channel, [low, high]
};

double readDouble(std::span<const uint8_t> block, std::size_t index) {
    const std::size_t at = index * 8;
    if (at + 8 > block.size()) return std::numeric_limits<double>::quiet_NaN();
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | block[at + static_cast<std::size_t>(i)];
    return std::bit_cast<double>(bits);
}

// The block describes how this device's converter really maps volts; values
// that are not usable (erased flash, a zero scale) leave the reference.
Conversion pick(double offset, double scale, Conversion reference) {
    Conversion c = reference;
    if (std::isfinite(offset)) c.offset = offset;
    if (std::isfinite(scale) && scale != 0.0) c.scale = scale;
    return c;
}

Calibration makeCalibration(const std::string& family, std::span<const uint8_t> block) {
    Calibration cal;
    cal.orvx2 = isOrvx2Family(family);
    for (std::size_t i = 0; i < kSteps.size(); ++i) {
        const Conversion ref{kSteps[i] * -1.22 * 10.0, kSteps[i] * -0.0023828125 * 10.0 / 64.0};
        for (std::size_t ch = 0; ch < 2; ++ch)
            cal.ranges[ch][i] =
                pick(readDouble(block, ch * 16 + i), readDouble(block, 32 + ch * 16 + i), ref);
    }
    for (std::size_t ch = 0; ch < 2; ++ch) {
        cal.pairs[ch][1] = pick(readDouble(block, ch * 4 + 0), readDouble(block, ch * 4 + 1),
                                {kHighOffset, kHighScale});
        cal.pairs[ch][0] = pick(readDouble(block, ch * 4 + 2), readDouble(block, ch * 4 + 3),
                                {kLowOffset, kLowScale});
    }
    return cal;
}

struct Slot {
    int channel = 0;
    Conversion conv;
};

struct Setup {
    bool stream = false;
    bool voltage = false;
    bool eightBit = false;
    bool trigger = false;
    bool external = false;
    bool differential = false;
    bool risingCode = false;
    uint16_t level = 0;
    uint64_t pre = 0;  // pre-trigger samples P
    std::size_t ringBytes = 0;
    uint32_t divider = 1;
    double period = 0.0;
    std::array<Slot, 8> slots{};
    std::array<bool, 2> uses{};
    std::array<bool, 2> open{true, true};
    int triggerChannel = 0;
};

std::optional<Setup> parseRequest(const AcquisitionRequest& req, const Calibration& cal,
                                  bool swapped) {
    if (req.payload.size() < 12) return std::nullopt;
    const auto& p = req.payload;
    Setup s;
    const uint8_t flags = p[0];
    const double rate = static_cast<double>(req.value) * ((flags & kFlagHertz) ? 1.0 : 10.0);
    if (rate <= 0.0) return std::nullopt;
    s.divider = static_cast<uint32_t>(std::max(1.0, std::round(kAdcClockHz / rate)));
    s.period = s.divider / kAdcClockHz;
    s.voltage = p[1] == kProfileVoltage;
    s.stream = !s.voltage && (flags & kFlagStream) != 0;
    // A stream is triggered by the host in software; the instrument just sends.
    s.trigger = !s.stream && !s.voltage && (flags & kFlagTrigger) != 0;
    // 8-bit samples: streams, the voltage capture, and an untriggered buffer
    // read that asks for them; a triggered frame keeps its packed ring layout.
    s.eightBit = s.voltage || ((flags & kFlagEightBit) != 0 && !s.trigger);
    s.external = (flags & kFlagExternal) != 0;
    s.differential = (flags & kFlagDifferential) != 0;
    s.risingCode = (flags & kFlagRisingCode) != 0;
    s.level = req.index;
    // The ring is packed in whole groups; a count that is no multiple of 4
    // is cut down to one.
    s.pre = s.trigger ? (p[2] & 0xFCu) : 0;
    s.ringBytes = static_cast<std::size_t>(s.pre) * 5 / 4;

    struct Route {
        int channel;
        bool high;
    };
    auto route = [swapped](uint8_t code) -> std::optional<Route> {
        switch (code) {
            case kCodeLowA:
                return Route{swapped ? 1 : 0, false};
            case kCodeLowB:
                return Route{swapped ? 0 : 1, false};
            case kCodeHighA:
                return Route{0, true};
            case kCodeHighB:
                return Route{1, true};
            default:
                return std::nullopt;
        }
    };
    const auto first = route(p[4]);
    const auto second = route(p[5]);
    if (!first || !second) return std::nullopt;

    std::array<Route, 8> seq{};
    if (cal.orvx2) {
        // Bytes 6..9 carry the decimation pattern, the gains and the coupling
        // on these boards; the sequence is made of bytes 4, 5, 10 and 11.
        const bool eightToOne = p[7] == 4;
        for (int h = 0; h < 8; ++h) {
            const Route fallback = (h % 2 == 0 || eightToOne) ? *first : *second;
            std::optional<Route> r;
            if (h == 0)
                r = first;
            else if (h == 1)
                r = second;
            else if (h >= 6)
                r = route(p[4 + static_cast<std::size_t>(h)]);
            seq[static_cast<std::size_t>(h)] = r.value_or(fallback);
        }
    } else {
        for (int h = 0; h < 8; ++h)
            seq[static_cast<std::size_t>(h)] =
                route(p[4 + static_cast<std::size_t>(h)]).value_or(h % 2 == 0 ? *first : *second);
    }
    for (const auto& r : seq) s.uses[static_cast<std::size_t>(r.channel)] = true;

    std::array<std::size_t, 2> range{};
    if (cal.orvx2) {
        const uint8_t nibble[2] = {static_cast<uint8_t>(p[8] & 0x0F),
                                   static_cast<uint8_t>(p[8] >> 4)};
        const std::array<uint8_t, 11>* tables[2] = {&kGainCodesA, &kGainCodesB};
        for (std::size_t ch = 0; ch < 2; ++ch) {
            const auto it = std::find(tables[ch]->begin(), tables[ch]->end(), nibble[ch]);
            if (it == tables[ch]->end()) {
                if (s.uses[ch]) return std::nullopt;
                continue;
            }
            range[ch] = static_cast<std::size_t>(it - tables[ch]->begin());
        }
        s.open = {(p[9] & 0x10) != 0, (p[9] & 0x40) != 0};
    }
    for (std::size_t h = 0; h < 8; ++h) {
        const auto ch = static_cast<std::size_t>(seq[h].channel);
        s.slots[h].channel = seq[h].channel;
        s.slots[h].conv =
            cal.orvx2 ? cal.ranges[ch][range[ch]] : cal.pairs[ch][seq[h].high ? 1 : 0];
    }

    if (s.uses[0] && s.uses[1]) {
        // The trigger byte names the channel sampled right after the trigger
        // source's sample, i.e. the other one of the pair.
        const auto named = route(p[3]);
        s.triggerChannel = named ? 1 - named->channel : 0;
    } else {
        s.triggerChannel = s.uses[0] ? 0 : 1;
    }
    return s;
}

class ZeroSource final : public SignalSource {
public:
    double volts(double) const override { return 0.0; }
    double mean() const override { return 0.0; }
    void fill(double, double, std::span<double> out) const override {
        std::fill(out.begin(), out.end(), 0.0);
    }
};

// AC coupling: the source without its mean.
class ShiftedSource final : public SignalSource {
public:
    ShiftedSource(std::shared_ptr<SignalSource> inner, double shift)
        : inner_(std::move(inner)), shift_(shift) {}
    double volts(double t) const override { return inner_->volts(t) + shift_; }
    double mean() const override { return inner_->mean() + shift_; }
    void fill(double t0, double dt, std::span<double> out) const override {
        inner_->fill(t0, dt, out);
        for (double& v : out) v += shift_;
    }

private:
    std::shared_ptr<SignalSource> inner_;
    double shift_;
};

// A probe signal changed in the middle of an acquisition: instants up to the
// change keep the old signal, later ones get the new.
class SwitchedSource final : public SignalSource {
public:
    SwitchedSource(std::shared_ptr<SignalSource> before, std::shared_ptr<SignalSource> after,
                   double when)
        : before_(std::move(before)), after_(std::move(after)), when_(when) {}
    double volts(double t) const override {
        return t <= when_ ? before_->volts(t) : after_->volts(t);
    }
    double mean() const override { return after_->mean(); }
    void fill(double t0, double dt, std::span<double> out) const override {
        std::size_t split = 0;
        while (split < out.size() && t0 + static_cast<double>(split) * dt <= when_) ++split;
        if (split > 0) before_->fill(t0, dt, out.first(split));
        if (split < out.size())
            after_->fill(t0 + static_cast<double>(split) * dt, dt, out.subspan(split));
    }
    double when() const { return when_; }
    const std::shared_ptr<SignalSource>& after() const { return after_; }

private:
    std::shared_ptr<SignalSource> before_;
    std::shared_ptr<SignalSource> after_;
    double when_;
};

uint16_t toCode(double x) {
    if (!(x > -0.5)) return 0;  // also a NaN from a misbehaving source
    if (x >= 1022.5) return 1023;
    return static_cast<uint16_t>(x + 0.5);
}

void packGroup(const uint16_t* c, uint8_t* out) {
    out[0] = static_cast<uint8_t>(c[0] >> 2);
    out[1] = static_cast<uint8_t>(c[1] >> 2);
    out[2] = static_cast<uint8_t>(c[2] >> 2);
    out[3] = static_cast<uint8_t>(c[3] >> 2);
    out[4] = static_cast<uint8_t>((c[0] & 3) | ((c[1] & 3) << 2) | ((c[2] & 3) << 4) |
                                  ((c[3] & 3) << 6));
}

}  // namespace

struct AnalogFrontEnd::Impl {
    mutable std::mutex mutex;

    // Configuration.
    std::array<std::shared_ptr<SignalSource>, 2> sources{std::make_shared<ZeroSource>(),
                                                         std::make_shared<ZeroSource>()};
    std::shared_ptr<SignalSource> external;  // null: channel A stands in
    double externalThreshold = 0.0;
    Calibration calibration = makeCalibration("orvx2", {});
    bool swapped = false;

    // The running acquisition.
    enum class State { Idle, Stream, Buffer } state = State::Idle;
    Setup setup;
    double t0 = 0.0;
    double lastNow = 0.0;
    std::array<std::shared_ptr<SignalSource>, 2> active;
    std::shared_ptr<SignalSource> activeExternal;
    double activeThreshold = 0.0;
    // code = b + a * volts, per slot
    std::array<double, 8> gainA{};
    std::array<double, 8> gainB{};
    uint64_t groupsSent = 0;
    // Trigger search of a buffer acquisition. Mutable: nextOutputTime()
    // searches ahead and keeps what it found.
    mutable uint64_t scanPos = 0;
    mutable bool triggered = false;
    mutable uint64_t triggerT = 0;  // index of the first post-trigger sample
    mutable std::vector<double> scratch;
    mutable std::vector<uint16_t> codeBuf;

    double sampleTime(uint64_t j) const { return t0 + static_cast<double>(j + 1) * setup.period; }

    uint64_t samplesBy(double now) const {
        if (!(now > t0)) return 0;
        const double x = (now - t0) / setup.period + kTimeSlack;
        if (x >= 9e18) return uint64_t{9'000'000'000'000'000'000u};
        return static_cast<uint64_t>(x);
    }

    std::shared_ptr<SignalSource> coupled(int ch, const std::shared_ptr<SignalSource>& src) const {
        if (setup.open[static_cast<std::size_t>(ch)]) return src;
        return std::make_shared<ShiftedSource>(src, -src->mean());
    }

    // Codes of samples [j0, j0 + n) into out; only slots set in `mask`.
    void codes(uint64_t j0, std::size_t n, uint16_t* out, unsigned mask) const {
        for (unsigned h = 0; h < 8; ++h) {
            if (!(mask & (1u << h))) continue;
            const uint64_t first = j0 + ((h + 8 - static_cast<unsigned>(j0 % 8)) % 8);
            if (first >= j0 + n) continue;
            const std::size_t count = static_cast<std::size_t>((j0 + n - 1 - first) / 8 + 1);
            scratch.resize(count);
            active[static_cast<std::size_t>(setup.slots[h].channel)]->fill(
                sampleTime(first), 8.0 * setup.period, std::span<double>(scratch.data(), count));
            const double a = gainA[h];
            const double b = gainB[h];
            uint16_t* o = out + (first - j0);
            for (std::size_t i = 0; i < count; ++i) o[8 * i] = toCode(b + a * scratch[i]);
        }
    }

    void computeGains() {
        for (std::size_t h = 0; h < 8; ++h) {
            const Conversion& c = setup.slots[h].conv;
            gainA[h] = -1.0 / (c.scale * 64.0);
            gainB[h] = c.offset / (c.scale * 64.0);
        }
    }

    // Whether the source channel's code is past the level in the edge's
    // direction.
    bool pastLevel(int code) const {
        const int level = setup.level;
        return setup.risingCode ? code * 64 >= level : code * 64 <= level;
    }

    // Source-channel codes, oldest first, ending with the newest: whether
    // the newest one fires. A differential trigger looks at the last two; a
    // level trigger wants a crossing followed by kLevelConfirmSamples samples
    // that stay past the level.
    bool fires(const int* hist, int n) const {
        if (setup.differential) {
            const int threshold =
                std::max(1, std::abs(static_cast<int>(static_cast<int16_t>(setup.level))));
            const int d = (hist[n - 1] - hist[n - 2]) * 64;
            return setup.risingCode ? d >= threshold : -d >= threshold;
        }
        if (pastLevel(hist[0])) return false;
        for (int i = 1; i < n; ++i)
            if (!pastLevel(hist[i])) return false;
        return true;
    }

    // The ring must hold the P pre-trigger samples and the whole group torn
    // by the write position before a trigger is taken.
    uint64_t earliestTrigger() const { return setup.pre + 4; }

    // Examines samples [scanPos, limit) for the trigger event.
    bool scanTo(uint64_t limit) const {
        if (triggered) return true;
        if (setup.external) return scanExternal(limit);
        unsigned mask = 0;
        for (unsigned h = 0; h < 8; ++h)
            if (setup.slots[h].channel == setup.triggerChannel) mask |= 1u << h;
        // The source's codes the decision looks at, oldest first; the ones
        // before scanPos are sampled again (sources are functions of time).
        constexpr int kHistMax = 2 + kLevelConfirmSamples;
        const int want = setup.differential ? 2 : kHistMax;
        std::array<int, kHistMax> hist{};
        int have = 0;
        const uint64_t lookBack = 8 * static_cast<uint64_t>(want);
        const uint64_t stop = scanPos > lookBack ? scanPos - lookBack : 0;
        for (uint64_t j = scanPos; j > stop && have < want - 1;) {
            --j;
            if (!(mask & (1u << (j % 8)))) continue;
            uint16_t c = 0;
            codes(j, 1, &c, mask);
            ++have;
            hist[static_cast<std::size_t>(want - 1 - have)] = c;
        }
        // Move what was found to the front.
        std::copy(hist.begin() + (want - 1 - have), hist.begin() + (want - 1), hist.begin());
        while (scanPos < limit) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<uint64_t>(kChunk, limit - scanPos));
            codeBuf.resize(n);
            codes(scanPos, n, codeBuf.data(), mask);
            for (std::size_t i = 0; i < n; ++i) {
                const uint64_t j = scanPos + i;
                if (!(mask & (1u << (j % 8)))) continue;
                if (have == want) {
                    std::copy(hist.begin() + 1, hist.begin() + want, hist.begin());
                    --have;
                }
                hist[static_cast<std::size_t>(have++)] = codeBuf[i];
                // The firing sample is the last one of the pre-trigger part.
                if (have == want && j + 1 >= earliestTrigger() && fires(hist.data(), want)) {
                    triggered = true;
                    triggerT = j + 1;
                    scanPos = j + 1;
                    return true;
                }
            }
            scanPos += n;
        }
        return false;
    }

    bool scanExternal(uint64_t limit) const {
        const double thr = activeThreshold;
        double prev = std::numeric_limits<double>::quiet_NaN();
        if (scanPos > 0) prev = activeExternal->volts(sampleTime(scanPos - 1));
        while (scanPos < limit) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<uint64_t>(kChunk, limit - scanPos));
            scratch.resize(n);
            activeExternal->fill(sampleTime(scanPos), setup.period, scratch);
            for (std::size_t i = 0; i < n; ++i) {
                const uint64_t j = scanPos + i;
                const double cur = scratch[i];
                const bool fires =
                    setup.risingCode ? (prev < thr && cur >= thr) : (prev > thr && cur <= thr);
                // The input is latched on the converter clock: sample j and
                // later ones are post-trigger.
                if (fires && j >= earliestTrigger()) {
                    triggered = true;
                    triggerT = j;
                    scanPos = j + 1;
                    return true;
                }
                prev = cur;
            }
            scanPos += n;
        }
        return false;
    }

    uint64_t postSamples() const { return static_cast<uint64_t>(kFrameSamples) - setup.pre; }

    // Index of the last sample of the frame plus one.
    uint64_t frameEnd() const {
        if (setup.voltage) return kVoltageCaptureBytes;
        if (setup.trigger) return triggerT + postSamples();
        return setup.eightBit ? kBufferFrameSize : static_cast<uint64_t>(kFrameSamples);
    }

    // Bytes of the one-shot answer.
    std::size_t frameBytes() const {
        return setup.voltage ? kVoltageCaptureBytes : kBufferFrameSize;
    }

    void buildFrame(std::vector<uint8_t>& out) const {
        const std::size_t base = out.size();
        out.resize(base + frameBytes(), 0);
        uint8_t* f = out.data() + base;
        if (!setup.trigger && setup.eightBit) {
            std::vector<uint16_t> c(frameBytes());
            codes(0, c.size(), c.data(), 0xFF);
            for (std::size_t i = 0; i < c.size(); ++i) f[i] = static_cast<uint8_t>(c[i] >> 2);
            return;
        }
        if (!setup.trigger) {
            std::vector<uint16_t> c(kFrameSamples);
            codes(0, c.size(), c.data(), 0xFF);
            for (std::size_t g = 0; g < kFrameSamples / 4; ++g) packGroup(&c[4 * g], f + 5 * g);
            return;
        }
        const uint64_t P = setup.pre;
        const std::size_t n = setup.ringBytes;
        const uint64_t T = triggerT;
        // Replay the firmware's ring writes from a group boundary far enough
        // back that every ring byte is rewritten.
        const uint64_t j0 = ((T - P - 4) / 4) * 4;
        const uint64_t end = T + postSamples();
        std::vector<uint16_t> c(static_cast<std::size_t>(end - j0));
        codes(j0, c.size(), c.data(), 0xFF);
        std::size_t pos = 0;
        unsigned shiftReg = 0;
        if (n > 0) {
            // A channel trigger is checked after the sample (and a finished
            // group's low-bit byte) is stored; the external input stops the
            // ring at once, before the low-bit byte of a group finished by
            // the previous sample gets stored.
            const bool lazyLowByte = setup.external;
            pos = static_cast<std::size_t>((j0 / 4 * 5) % n);
            unsigned low = 0;
            bool pending = false;
            uint8_t pendingByte = 0;
            for (uint64_t j = j0; j < T; ++j) {
                if (pending) {
                    f[pos] = pendingByte;
                    pos = (pos + 1) % n;
                    pending = false;
                    shiftReg = 0;
                }
                const uint16_t code = c[static_cast<std::size_t>(j - j0)];
                f[pos] = static_cast<uint8_t>(code >> 2);
                pos = (pos + 1) % n;
                low |= static_cast<unsigned>(code & 3) << (2 * (j % 4));
                // The low bits not yet in the ring: newest in bits 4-5.
                shiftReg = ((shiftReg >> 2) | (static_cast<unsigned>(code & 3) << 4)) & 0x3F;
                if (j % 4 == 3) {
                    if (lazyLowByte) {
                        pending = true;
                        pendingByte = static_cast<uint8_t>(low);
                    } else {
                        f[pos] = static_cast<uint8_t>(low);
                        pos = (pos + 1) % n;
                        shiftReg = 0;
                    }
                    low = 0;
                }
            }
        }
        f[kRingLowBitsByte] = static_cast<uint8_t>(shiftReg);
        f[kWritePosByte] = static_cast<uint8_t>(pos & 0xFF);
        f[kWritePosByte + 1] = static_cast<uint8_t>(pos >> 8);
        const uint16_t* post = c.data() + (T - j0);
        for (std::size_t g = 0; n + 5 * g + 5 <= kPostGroupsEnd; ++g)
            packGroup(post + 4 * g, f + n + 5 * g);
    }

    void produceStream(uint64_t available, std::vector<uint8_t>& out, std::size_t maxBytes) {
        const std::size_t groupBytes = setup.eightBit ? 4 : 5;
        const uint64_t groupsReady = available / 4;
        if (groupsReady <= groupsSent) return;
        uint64_t want = std::min<uint64_t>(groupsReady - groupsSent, maxBytes / groupBytes);
        constexpr uint64_t kGroupsPerChunk = kChunk / 4;
        while (want > 0) {
            const uint64_t g = std::min(want, kGroupsPerChunk);
            const std::size_t samples = static_cast<std::size_t>(g * 4);
            codeBuf.resize(samples);
            codes(groupsSent * 4, samples, codeBuf.data(), 0xFF);
            const std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(g) * groupBytes);
            uint8_t* o = out.data() + at;
            if (setup.eightBit) {
                for (std::size_t i = 0; i < samples; ++i)
                    o[i] = static_cast<uint8_t>(codeBuf[i] >> 2);
            } else {
                for (std::size_t k = 0; k < g; ++k) packGroup(&codeBuf[4 * k], o + 5 * k);
            }
            groupsSent += g;
            want -= g;
        }
    }

    void produce(double now, std::vector<uint8_t>& out, std::size_t maxBytes) {
        if (now > lastNow) lastNow = now;
        const uint64_t available = samplesBy(now);
        if (state == State::Stream) {
            produceStream(available, out, maxBytes);
            return;
        }
        if (state != State::Buffer) return;
        if (setup.trigger && !triggered) scanTo(std::min(available, scanPos + kScanPerCall));
        if (setup.trigger && !triggered) return;
        if (available >= frameEnd() && maxBytes >= frameBytes()) {
            buildFrame(out);
            state = State::Idle;
            active = {};
            activeExternal.reset();
        }
    }

    double nextOutputTime() const {
        switch (state) {
            case State::Idle:
                return -1.0;
            case State::Stream:
                return t0 + static_cast<double>((groupsSent + 1) * 4) * setup.period;
            case State::Buffer:
                break;
        }
        if (setup.trigger && !triggered) {
            const uint64_t horizon = samplesBy(lastNow) + kScanAhead;
            if (scanPos < horizon) scanTo(std::min(horizon, scanPos + kScanAhead));
        }
        if (setup.trigger && !triggered) {
            const uint64_t earliest = std::max(scanPos, earliestTrigger()) + postSamples();
            return t0 + static_cast<double>(earliest) * setup.period;
        }
        return t0 + static_cast<double>(frameEnd()) * setup.period;
    }

    // First sample index whose signal may still be computed.
    uint64_t earliestNeeded() const {
        if (state == State::Stream) return groupsSent * 4;
        if (!setup.trigger) return 0;
        const uint64_t from = triggered ? triggerT : scanPos;
        // The ring, and the source samples the trigger search looks back on.
        const uint64_t back = setup.pre + 16 + 8 * (2 + kLevelConfirmSamples);
        return from > back ? from - back : 0;
    }

    // A signal change mid-acquisition: instants after the last produce()
    // time see the new signal. A trigger found ahead of that time on the old
    // signal is forgotten and searched again.
    void retarget() {
        if (state == State::Buffer && setup.trigger) {
            const uint64_t seen = samplesBy(lastNow);
            if (triggered) {
                const uint64_t decidedAt = setup.external ? triggerT : triggerT - 1;
                if (decidedAt >= seen) {
                    triggered = false;
                    scanPos = seen;
                }
            } else {
                scanPos = std::min(scanPos, seen);
            }
        }
    }

    std::shared_ptr<SignalSource> switched(std::shared_ptr<SignalSource> before,
                                           std::shared_ptr<SignalSource> after) const {
        // Drop switches that lie wholly before anything still to be sampled,
        // so that many changes during a long stream do not pile up.
        const double needed = earliestNeeded() == 0 ? t0 : sampleTime(earliestNeeded() - 1);
        while (auto* s = dynamic_cast<SwitchedSource*>(before.get())) {
            if (s->when() > needed) break;
            before = s->after();
        }
        if (lastNow <= needed) return after;
        return std::make_shared<SwitchedSource>(std::move(before), std::move(after), lastNow);
    }
};

AnalogFrontEnd::AnalogFrontEnd() : impl_(std::make_unique<Impl>()) {}
AnalogFrontEnd::~AnalogFrontEnd() = default;

void AnalogFrontEnd::setSource(int channel, std::shared_ptr<SignalSource> source) {
    if (channel != 0 && channel != 1) return;
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    if (!source) source = std::make_shared<ZeroSource>();
    d.sources[static_cast<std::size_t>(channel)] = source;
    if (d.state == Impl::State::Idle) return;
    d.retarget();
    const auto ch = static_cast<std::size_t>(channel);
    d.active[ch] = d.switched(d.active[ch], d.coupled(channel, source));
    if (channel == 0 && !d.external) d.activeExternal = d.switched(d.activeExternal, source);
}

void AnalogFrontEnd::setDevice(const std::string& family, std::span<const uint8_t> calibration) {
    std::lock_guard lock(impl_->mutex);
    impl_->calibration = makeCalibration(family, calibration);
}

void AnalogFrontEnd::setExternalTrigger(std::shared_ptr<SignalSource> source, double threshold) {
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    d.external = std::move(source);
    d.externalThreshold = std::isfinite(threshold) ? threshold : 0.0;
    if (d.state == Impl::State::Idle) return;
    d.retarget();
    d.activeExternal = d.switched(d.activeExternal, d.external ? d.external : d.sources[0]);
    d.activeThreshold = d.externalThreshold;
}

void AnalogFrontEnd::setLowRangeCodesSwapped(bool swapped) {
    std::lock_guard lock(impl_->mutex);
    impl_->swapped = swapped;
}

bool AnalogFrontEnd::start(const AcquisitionRequest& request, double now) {
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    d.state = Impl::State::Idle;
    d.active = {};
    d.activeExternal.reset();
    const auto setup = parseRequest(request, d.calibration, d.swapped);
    if (!setup || !std::isfinite(now)) return false;
    d.setup = *setup;
    d.t0 = now;
    d.lastNow = now;
    d.groupsSent = 0;
    d.scanPos = 0;
    d.triggered = false;
    d.triggerT = 0;
    for (int ch = 0; ch < 2; ++ch)
        d.active[static_cast<std::size_t>(ch)] =
            d.coupled(ch, d.sources[static_cast<std::size_t>(ch)]);
    d.activeExternal = d.external ? d.external : d.sources[0];
    d.activeThreshold = d.externalThreshold;
    d.computeGains();
    d.state = d.setup.stream ? Impl::State::Stream : Impl::State::Buffer;
    return true;
}

void AnalogFrontEnd::produce(double now, std::vector<uint8_t>& out) {
    produce(now, out, kDefaultProduceCap);
}

void AnalogFrontEnd::produce(double now, std::vector<uint8_t>& out, std::size_t maxBytes) {
    if (!std::isfinite(now)) return;
    std::lock_guard lock(impl_->mutex);
    impl_->produce(now, out, maxBytes);
}

double AnalogFrontEnd::nextOutputTime() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->nextOutputTime();
}

void AnalogFrontEnd::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->state = Impl::State::Idle;
    impl_->active = {};
    impl_->activeExternal.reset();
}

bool AnalogFrontEnd::running() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state != Impl::State::Idle;
}

bool AnalogFrontEnd::waitingForTrigger() const {
    std::lock_guard lock(impl_->mutex);
    const Impl& d = *impl_;
    return d.state == Impl::State::Buffer && d.setup.trigger && !d.triggered;
}

double AnalogFrontEnd::sampleRate() const {
    std::lock_guard lock(impl_->mutex);
    const Impl& d = *impl_;
    return d.state == Impl::State::Idle ? 0.0 : kAdcClockHz / d.setup.divider;
}

}  // namespace sim
