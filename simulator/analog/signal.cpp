// Signal sources of the virtual instrument's probes.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/analog/analog.h"
#include "simulator/analog/engine.h"
#include "simulator/analog/signal_reader.h"

namespace sim {

// Averages volts() over the first virtual second with the midpoint rule: 10000 samples at t =
// 0.00005, 0.00015, …, 0.99995. Sources whose mean is known in closed form override this.
double SignalSource::mean() const {
    constexpr int kPoints = 10000;
    double sum = 0.0;
    for (int i = 0; i < kPoints; ++i) sum += volts((i + 0.5) / kPoints);
    return sum / kPoints;
}

// Generic block sampler that calls volts() once per sample; sample i is taken at t0 + i·dt, so t0
// = 0 and dt = 1e-6 give 0, 1e-6, 2e-6, and so on. An empty span writes nothing.
void SignalSource::fill(double t0, double dt, std::span<double> out) const {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = volts(t0 + static_cast<double>(i) * dt);
}

namespace {

// Constant level. All three queries return the stored value without looking at time.
class DcSource final : public SignalSource {
public:
    explicit DcSource(double v) : v_(v) {}
    double volts(double) const override { return v_; }
    double mean() const override { return v_; }
    void fill(double, double, std::span<double> out) const override {
        std::fill(out.begin(), out.end(), v_);
    }

private:
    double v_;
};

enum class Shape { Sine, Square, Triangle, Sawtooth };

// Sine, square, triangle or sawtooth around an offset. Every sample reduces time to a fraction of
// a period with cycle(), shapes it with unit() into [-1, 1], then scales by amplitude and adds the
// offset.
class PeriodicSource final : public SignalSource {
public:
    PeriodicSource(Shape shape, double amplitude, double offset, double frequency,
                   double phaseCycles, double duty)
        : shape_(shape),
          amplitude_(amplitude),
          offset_(offset),
          frequency_(frequency),
          phase_(phaseCycles),
          duty_(duty) {}

    double volts(double t) const override { return at(t); }

    // Over one period the sine, triangle and sawtooth shapes average to zero, so only the offset
    // remains. The square is +1 for the fraction duty and -1 for the rest, giving
    // amplitude·(2·duty − 1); for example, duty 0.25 with amplitude 2 and offset 1 gives 1 +
    // 2·(−0.5) = 0.
    double mean() const override {
        if (shape_ == Shape::Square) return offset_ + amplitude_ * (2.0 * duty_ - 1.0);
        return offset_;
    }

    // Switches on the shape once per block and hands off to a shape-specific instantiation of
    // run(). This keeps the per-sample loop free of the switch that at() performs on each call.
    void fill(double t0, double dt, std::span<double> out) const override {
        switch (shape_) {
            case Shape::Sine:
                run<Shape::Sine>(t0, dt, out);
                break;
            case Shape::Square:
                run<Shape::Square>(t0, dt, out);
                break;
            case Shape::Triangle:
                run<Shape::Triangle>(t0, dt, out);
                break;
            case Shape::Sawtooth:
                run<Shape::Sawtooth>(t0, dt, out);
                break;
        }
    }

private:
    // Maps a position in the period to [-1, 1]. Triangle goes 0 → 1 at c = 0.25 → -1 at c = 0.75 →
    // back toward 0; at c = 0.9 it gives 4·0.9 − 4 = −0.4. Sawtooth rises from −1 at c = 0 to just
    // under 1.
    template <Shape S>
    double unit(double c) const {
        // c is the position inside the period, 0 <= c < 1.
        if constexpr (S == Shape::Sine) {
            return std::sin(2.0 * std::numbers::pi * c);
        } else if constexpr (S == Shape::Square) {
            return c < duty_ ? 1.0 : -1.0;
        } else if constexpr (S == Shape::Triangle) {
            if (c < 0.25) return 4.0 * c;
            if (c < 0.75) return 2.0 - 4.0 * c;
            return 4.0 * c - 4.0;
        } else {
            return 2.0 * c - 1.0;
        }
    }

    // With frequency 50 Hz, t = 0.013 s and phase 0.25 cycles, x = 0.65 + 0.25 = 0.9, so c = 0.9.
    // floor also maps negative times into [0, 1).
    double cycle(double t) const {
        // Phase is kept as a fraction of a period so that long virtual times
        // do not feed huge arguments to sin().
        const double x = frequency_ * t + phase_;
        return x - std::floor(x);
    }

    // Single-sample path used by volts(). The trailing return is reached only if shape_ holds a
    // value outside the four enumerators.
    double at(double t) const {
        const double c = cycle(t);
        switch (shape_) {
            case Shape::Sine:
                return offset_ + amplitude_ * unit<Shape::Sine>(c);
            case Shape::Square:
                return offset_ + amplitude_ * unit<Shape::Square>(c);
            case Shape::Triangle:
                return offset_ + amplitude_ * unit<Shape::Triangle>(c);
            case Shape::Sawtooth:
                return offset_ + amplitude_ * unit<Shape::Sawtooth>(c);
        }
        return offset_;
    }

    template <Shape S>
    void run(double t0, double dt, std::span<double> out) const {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = offset_ + amplitude_ * unit<S>(cycle(t0 + static_cast<double>(i) * dt));
    }

    Shape shape_;
    double amplitude_;
    double offset_;
    double frequency_;
    // Phase in cycles. build() passes it already reduced to [0, 1).
    double phase_;
    // Read only by the square shape; build() keeps it strictly between 0 and 1.
    double duty_;
};

// Scrambles a 64-bit value through add, xor-shift and multiply rounds. NoiseSource uses it on the
// seed and on each cell number so that neighbouring cells get unrelated bits.
uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Noise as a function of time: the time axis is cut into cells of
// 1/bandwidth seconds and every cell gets a value hashed from the seed and
// the cell number, so any instant can be re-sampled and gives the same volts.
class NoiseSource final : public SignalSource {
public:
    NoiseSource(double amplitude, double offset, uint64_t seed, bool gaussian, double bandwidth)
        : amplitude_(amplitude),
          offset_(offset),
          seed_(mix64(seed)),
          gaussian_(gaussian),
          bandwidth_(bandwidth) {}

    // With bandwidth 1e7 and t = 2.5e-7 s, cell = floor(2.5) = 2, so every t in [2e-7, 3e-7) gives
    // the same volts. Negative cells go through int64_t so they wrap to distinct unsigned values.
    double volts(double t) const override {
        const double cell = std::floor(t * bandwidth_);
        const auto k = static_cast<uint64_t>(static_cast<int64_t>(cell));
        const uint64_t h = mix64(seed_ ^ mix64(k));
        // Two 32-bit uniforms in (0, 1].
        const double u1 = (static_cast<double>(h >> 32) + 1.0) / 4294967296.0;
        const double u2 = (static_cast<double>(h & 0xFFFFFFFFu) + 1.0) / 4294967296.0;
        double unit;
        // The Gaussian branch applies the Box–Muller form, giving zero mean and unit standard
        // deviation, so amplitude acts as the standard deviation. The uniform branch spans (−1,
        // 1], so amplitude is the peak.
        if (gaussian_)
            unit = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
        else
            unit = 2.0 * u1 - 1.0;
        return offset_ + amplitude_ * unit;
    }

    // Both unit distributions centre on zero, so the offset is returned without sampling.
    double mean() const override { return offset_; }

private:
    double amplitude_;
    double offset_;
    // Already passed through mix64 once in the constructor; volts() mixes it again with the hashed
    // cell number.
    uint64_t seed_;
    bool gaussian_;
    double bandwidth_;
};

// Sum of child sources plus its own offset. volts, mean and fill each add the children's results,
// because summing is linear.
class SumSource final : public SignalSource {
public:
    SumSource(std::vector<std::shared_ptr<SignalSource>> parts, double offset)
        : parts_(std::move(parts)), offset_(offset) {}

    double volts(double t) const override {
        double v = offset_;
        for (const auto& p : parts_) v += p->volts(t);
        return v;
    }

    double mean() const override {
        double m = offset_;
        for (const auto& p : parts_) m += p->mean();
        return m;
    }

    // Starts every sample at the offset, then lets each child fill a scratch buffer of the same
    // length and adds it in. Children therefore keep their own block-fill shortcuts.
    void fill(double t0, double dt, std::span<double> out) const override {
        std::fill(out.begin(), out.end(), offset_);
        std::vector<double> part(out.size());
        for (const auto& p : parts_) {
            p->fill(t0, dt, part);
            for (std::size_t i = 0; i < out.size(); ++i) out[i] += part[i];
        }
    }

private:
    std::vector<std::shared_ptr<SignalSource>> parts_;
    double offset_;
};

// ---- configuration ------------------------------------------------------

using detail::fail;
using detail::Reader;

// Caps recursion through nested "sum" parts; the top level is depth 0.
constexpr int kMaxNesting = 32;

// Turns one JSON node into a source. A bare number such as 1.5 becomes a 1.5 V DC level; an object
// is dispatched on its "type". `where` is the dotted path used in messages, e.g.
// "parts[0].parts[2]", and is empty at the top.
std::shared_ptr<SignalSource> build(const nlohmann::json& d, const std::string& where, int depth) {
    if (depth > kMaxNesting)
        fail(where, "sums nested deeper than " + std::to_string(kMaxNesting) + " levels");
    if (d.is_number()) {
        const double v = d.get<double>();
        if (!std::isfinite(v)) fail(where, "a DC level must be finite");
        return std::make_shared<DcSource>(v);
    }
    if (!d.is_object())
        fail(where, "expected an object with a \"type\" or a number of volts, got " + d.dump());
    const auto typeIt = d.find("type");
    if (typeIt == d.end()) fail(where, "\"type\" is missing");
    if (!typeIt->is_string()) fail(where, "\"type\" must be a string, got " + typeIt->dump());
    const std::string type = typeIt->get<std::string>();
    // Label for messages inside this node: "\"sine\"" at the top level, or "parts[0] (\"sine\")"
    // inside a sum.
    const std::string at = where.empty() ? "\"" + type + "\"" : where + " (\"" + type + "\")";
    Reader r(d, at);

    std::shared_ptr<SignalSource> result;
    // DC accepts its level under either "value" or "offset", never both; the value defaults to 0.
    if (type == "dc") {
        if (r.has("offset") && r.has("value"))
            fail(at, "give either \"offset\" or \"value\", not both");
        const double v = r.has("value") ? r.number("value", 0.0) : r.number("offset", 0.0);
        r.number("value", 0.0);
        r.number("offset", 0.0);
        result = std::make_shared<DcSource>(v);
    } else if (type == "sine" || type == "square" || type == "triangle" || type == "sawtooth") {
        const double frequency = r.number("frequency", 0.0, true);
        // The default of 0.0 fails this check as well, so a usable frequency must be supplied.
        if (frequency <= 0.0 || frequency > 1e9)
            fail(at, "\"frequency\" must be above 0 and at most 1e9 Hz, got " +
                         nlohmann::json(frequency).dump());
        const double amplitude = r.number("amplitude", 1.0);
        const double offset = r.number("offset", 0.0);
        // Phase is given in degrees and converted to cycles. It is reduced to [0, 1) when
        // constructing the source: 450° → 1.25 → 0.25, and −90° → −0.25 → 0.75.
        const double phase = r.number("phase", 0.0) / 360.0;
        double duty = 0.5;
        Shape shape = Shape::Sine;
        if (type == "square") {
            shape = Shape::Square;
            duty = r.number("duty", 0.5);
            if (duty <= 0.0 || duty >= 1.0)
                fail(at, "\"duty\" must lie between 0 and 1 (exclusive), got " +
                             nlohmann::json(duty).dump());
        } else if (type == "triangle") {
            shape = Shape::Triangle;
        } else if (type == "sawtooth") {
            shape = Shape::Sawtooth;
        }
        result = std::make_shared<PeriodicSource>(shape, amplitude, offset, frequency,
                                                  phase - std::floor(phase), duty);
    } else if (type == "noise") {
        const double amplitude = r.number("amplitude", 1.0);
        const double offset = r.number("offset", 0.0);
        const double bandwidth = r.number("bandwidth", 1e7);
        if (bandwidth <= 0.0 || bandwidth > 1e12)
            fail(at, "\"bandwidth\" must be above 0 and at most 1e12 Hz");
        // Seed defaults to 1 when "seed" is absent; a given seed must be a JSON integer of at
        // least zero.
        uint64_t seed = 1;
        if (const auto* s = r.raw("seed")) {
            if (!s->is_number_integer() ||
                (s->is_number_integer() && !s->is_number_unsigned() && s->get<int64_t>() < 0))
                fail(at, "\"seed\" must be a non-negative integer, got " + s->dump());
            seed = s->get<uint64_t>();
        }
        // Distribution defaults to Gaussian; only "gaussian" and "uniform" are accepted.
        bool gaussian = true;
        if (const auto* dist = r.raw("distribution")) {
            if (!dist->is_string())
                fail(at,
                     "\"distribution\" must be \"gaussian\" or \"uniform\", got " + dist->dump());
            const auto name = dist->get<std::string>();
            if (name == "uniform")
                gaussian = false;
            else if (name != "gaussian")
                fail(at,
                     "\"distribution\" must be \"gaussian\" or \"uniform\", got \"" + name + "\"");
        }
        result = std::make_shared<NoiseSource>(amplitude, offset, seed, gaussian, bandwidth);
    } else if (type == "sum") {
        const double offset = r.number("offset", 0.0);
        const auto* parts = r.raw("parts");
        if (parts == nullptr) fail(at, "\"parts\" is missing");
        if (!parts->is_array() || parts->empty())
            fail(at, "\"parts\" must be a non-empty array of sources");
        std::vector<std::shared_ptr<SignalSource>> built;
        // Each part is built one level deeper, with its index appended to the path for messages.
        for (std::size_t i = 0; i < parts->size(); ++i)
            built.push_back(build(
                (*parts)[i],
                (where.empty() ? std::string() : where + ".") + "parts[" + std::to_string(i) + "]",
                depth + 1));
        result = std::make_shared<SumSource>(std::move(built), offset);
    } else if (type == "ignition" || type == "sync" || type == "crank") {
        const auto* engine = r.raw("engine");
        if (engine == nullptr) fail(at, "\"engine\" is missing");
        auto model = std::make_shared<const EngineModel>(parseEngine(*engine, at + " engine"));
        result = makeEngineSource(std::move(model), type == "ignition" ? EngineSignal::Ignition
                                                    : type == "sync"   ? EngineSignal::Sync
                                                                       : EngineSignal::Crank);
    } else {
        fail(where, "unknown type \"" + type +
                        "\" (expected dc, sine, square, triangle, sawtooth, noise, sum, "
                        "ignition, sync or crank)");
    }
    // Runs for every recognised type after its own keys have been read.
    r.rejectUnknown();
    return result;
}

}  // namespace

// Public entry point: builds from the root node with an empty path and depth 0.
std::shared_ptr<SignalSource> makeSignalSource(const nlohmann::json& description) {
    return build(description, "", 0);
}

}  // namespace sim
