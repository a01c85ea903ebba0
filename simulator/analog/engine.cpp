// The virtual engine: ignition, sync pickup and crankshaft sensor.
#include "simulator/analog/engine.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/analog/signal_reader.h"

namespace sim {

namespace {

using detail::fail;
using detail::Reader;
using nlohmann::json;

// Turns an engine description (a preset name, an object of keys, or a preset plus overriding keys)
// into a range-checked EngineConfig, and evaluates EngineModel's probe signals as pure functions
// of time. The mean crank angle is integrated from the rpm profile and inverted to find each
// firing instant; a firing number k maps to a cylinder through the firing order. The ignition,
// sync and crank signals are all built on that firing index. Noise is hashed from the seed and a
// time cell, so it repeats exactly for the same t. EngineSource lets several signal sources share
// one model.
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Parsed through parseEngine exactly like user input; in "4cyl-ramp" the speed goes from 800 rpm
// at t = 1 s to 3000 rpm at t = 5 s.
const json& presets() {
    // The weak cylinder shows only on the crank sensor; the ignition is
    // healthy everywhere, so a demo shows an even parade.
    static const json p = {
        {"4cyl-800rpm",
         {{"firing_order", "1-3-4-2"}, {"rpm", 800}, {"cylinder", {{"4", {{"power", 0.4}}}}}}},
        {"4cyl-3000rpm",
         {{"firing_order", "1-3-4-2"}, {"rpm", 3000}, {"cylinder", {{"4", {{"power", 0.4}}}}}}},
        {"4cyl-ramp",
         {{"firing_order", "1-3-4-2"},
          {"rpm", 800},
          {"ramp", {{"to", 3000}, {"start", 1.0}, {"duration", 4.0}}},
          {"cylinder", {{"4", {{"power", 0.4}}}}}}},
        {"8cyl-800rpm", {{"firing_order", "1-5-4-2-6-3-7-8"}, {"rpm", 800}}},
    };
    return p;
}

// Text is split at dashes. Each part must be one digit 1..8, so "1-3-" fails on its empty last
// part. The loop runs while i <= size so that the part after the last dash is read: find returns
// npos, which min turns into the text's end. The set check then demands a permutation of 1..n; for
// example [1,2,4] has n = 3 but a largest entry of 4, and fails.
std::vector<int> firingOrder(const json& v, const std::string& where) {
    std::vector<int> order;
    if (v.is_string()) {
        const std::string text = v.get<std::string>();
        std::size_t i = 0;
        while (i <= text.size()) {
            const std::size_t dash = std::min(text.find('-', i), text.size());
            const std::string part = text.substr(i, dash - i);
            if (part.empty() || part.size() > 1 || part[0] < '1' || part[0] > '8')
                fail(where, "\"firing_order\" must look like \"1-3-4-2\", got \"" + text + "\"");
            order.push_back(part[0] - '0');
            i = dash + 1;
        }
    } else if (v.is_array()) {
        for (const auto& c : v) {
            if (!c.is_number_integer()) fail(where, "\"firing_order\" entries must be integers");
            order.push_back(c.get<int>());
        }
    } else {
        fail(where, "\"firing_order\" must be a text such as \"1-3-4-2\" or a list of cylinders");
    }
    const int n = static_cast<int>(order.size());
    if (n < 1 || n > 8) fail(where, "\"firing_order\" must name 1 to 8 cylinders");
    std::set<int> seen(order.begin(), order.end());
    if (static_cast<int>(seen.size()) != n || *seen.begin() != 1 || *seen.rbegin() != n)
        fail(where, "\"firing_order\" must name each cylinder 1.." + std::to_string(n) + " once");
    return order;
}

// The fallback goes through the same range check as a given value.
double bounded(Reader& r, const std::string& where, const char* key, double fallback, double lo,
               double hi) {
    const double v = r.number(key, fallback);
    if (v < lo || v > hi)
        fail(where, std::string("\"") + key + "\" must lie in " + json(lo).dump() + " .. " +
                        json(hi).dump() + ", got " + json(v).dump());
    return v;
}

// An absent key yields the fallback; any present non-boolean value, including 0 or 1, is rejected.
bool flag(Reader& r, const std::string& where, const char* key, bool fallback) {
    const json* v = r.raw(key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) fail(where, std::string("\"") + key + "\" must be true or false");
    return v->get<bool>();
}

EngineConfig parseObject(const json& d, const std::string& where) {
    EngineConfig s;
    Reader r(d, where);
    r.raw("preset");  // merged by the caller
    // The firing order is read first because its length n bounds "sync_cylinder" and the keys of
    // "cylinder".
    if (const json* fo = r.raw("firing_order")) s.firingOrder = firingOrder(*fo, where);
    const int n = s.cylinderCount();
    s.rpm = bounded(r, where, "rpm", 800.0, 30.0, 20000.0);
    if (const json* ramp = r.raw("ramp")) {
        if (!ramp->is_object())
            fail(where, "\"ramp\" must be an object {\"to\", \"start\", \"duration\"}");
        const std::string at = where + ".ramp";
        Reader rr(*ramp, at);
        s.rampToRpm = rr.number("to", 0.0, true);
        if (s.rampToRpm < 30.0 || s.rampToRpm > 20000.0)
            fail(at, "\"to\" must lie in 30 .. 20000 rpm");
        s.rampStartS = bounded(rr, at, "start", 0.0, 0.0, 1e6);
        s.rampDurationS = rr.number("duration", 0.0, true);
        if (s.rampDurationS <= 0.0 || s.rampDurationS > 1e6)
            fail(at, "\"duration\" must be above 0 s");
        rr.rejectUnknown();
    }
    // The top-level spike values become every cylinder's defaults; entries under "cylinder" then
    // override them cylinder by cylinder.
    EngineCylinder base;
    base.peakKv = bounded(r, where, "peak_kv", 10.0, 0.0, 100.0);
    base.sparkKv = bounded(r, where, "spark_kv", 1.5, 0.0, 100.0);
    base.burnMs = bounded(r, where, "burn_ms", 1.5, 0.1, 20.0);
    s.riseUs = bounded(r, where, "rise_us", 20.0, 1.0, 1000.0);
    s.holdUs = bounded(r, where, "hold_us", 10.0, 0.0, 1000.0);
    s.fallUs = bounded(r, where, "fall_us", 10.0, 1.0, 1000.0);
    s.ringKv = bounded(r, where, "ring_kv", 3.0, 0.0, 100.0);
    s.ringHz = bounded(r, where, "ring_hz", 5000.0, 100.0, 1e6);
    s.ringMs = bounded(r, where, "ring_ms", 1.0, 0.01, 100.0);
    s.kvPerVolt = r.number("kv_per_volt", -12.001);
    if (s.kvPerVolt == 0.0) fail(where, "\"kv_per_volt\" must not be 0");
    // The value is range-checked as a double and then truncated, so 2.7 selects cylinder 2.
    s.syncCylinder = static_cast<int>(bounded(r, where, "sync_cylinder", 1, 1, n));
    s.syncVolts = bounded(r, where, "sync_volts", 0.5, -100.0, 100.0);
    s.syncWidthUs = bounded(r, where, "sync_width_us", 20.0, 1.0, 10000.0);
    s.teeth = static_cast<int>(bounded(r, where, "teeth", 60, 2, 1000));
    // At most teeth - 1 teeth may be missing, so at least one tooth always produces a signal.
    s.missingTeeth = static_cast<int>(bounded(r, where, "missing_teeth", 2, 0, s.teeth - 1));
    s.crankVolts = bounded(r, where, "crank_volts", 1.0, -100.0, 100.0);
    s.speedup = bounded(r, where, "speedup", 0.02, 0.0, 0.5);
    s.wheelDegAtFiring = r.number("wheel_deg_at_firing", 0.0);
    s.noiseKv = bounded(r, where, "noise_kv", 0.0, 0.0, 100.0);
    s.noiseVolts = bounded(r, where, "noise_volts", 0.0, 0.0, 100.0);
    if (const json* seed = r.raw("seed")) {
        if (!seed->is_number_unsigned()) fail(where, "\"seed\" must be a non-negative integer");
        s.seed = seed->get<uint64_t>();
    }
    s.cylinders.assign(static_cast<std::size_t>(n), base);
    std::vector<bool> powerGiven(static_cast<std::size_t>(n), false);
    if (const json* cyl = r.raw("cylinder")) {
        if (!cyl->is_object())
            fail(where, "\"cylinder\" must map cylinder numbers to their values");
        for (const auto& [key, value] : cyl->items()) {
            const std::string at = where + ".cylinder." + key;
            int number = 0;
            // Only a single digit is recognised as a key; anything else leaves number at 0 and
            // fails the bound check below.
            if (key.size() == 1 && key[0] >= '1' && key[0] <= '8') number = key[0] - '0';
            if (number < 1 || number > n)
                fail(at, "no such cylinder (the engine has " + std::to_string(n) + ")");
            if (!value.is_object()) fail(at, "expected an object of cylinder values");
            Reader cr(value, at);
            EngineCylinder& c = s.cylinders[static_cast<std::size_t>(number - 1)];
            c.peakKv = bounded(cr, at, "peak_kv", c.peakKv, 0.0, 100.0);
            c.sparkKv = bounded(cr, at, "spark_kv", c.sparkKv, 0.0, 100.0);
            c.burnMs = bounded(cr, at, "burn_ms", c.burnMs, 0.1, 20.0);
            c.misfire = flag(cr, at, "misfire", false);
            powerGiven[static_cast<std::size_t>(number - 1)] = cr.has("power");
            // Without a "power" key, a misfiring cylinder contributes no speed-up and any other
            // cylinder contributes the full nominal one.
            c.power = bounded(cr, at, "power", c.misfire ? 0.0 : 1.0, 0.0, 5.0);
            cr.rejectUnknown();
        }
    }
    // With the defaults the spike lasts 20 + 10 + 10 = 40 µs against a 1500 µs burn. A misfire is
    // exempt because it has no spark line.
    for (const auto& c : s.cylinders)
        if (!c.misfire && c.burnMs * 1000.0 <= s.riseUs + s.holdUs + s.fallUs)
            fail(where, "the burn time must outlast the firing spike (rise + hold + fall)");
    r.rejectUnknown();
    return s;
}

// fmod keeps the sign of x, so -30 modulo 360 is first -30 and is then lifted to 330.
double positiveMod(double x, double m) {
    const double r = std::fmod(x, m);
    return r < 0.0 ? r + m : r;
}

// Scrambles all 64 bits so that neighbouring inputs, such as consecutive time cells, give
// unrelated outputs.
uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

std::vector<std::string> enginePresetNames() {
    std::vector<std::string> names;
    // nlohmann::json keeps object keys sorted, so the names come out in alphabetical order.
    for (const auto& [name, value] : presets().items()) names.push_back(name);
    return names;
}

EngineConfig parseEngine(const json& description, const std::string& where) {
    auto preset = [&](const std::string& name) -> json {
        const auto it = presets().find(name);
        if (it == presets().end()) {
            std::string list;
            for (const auto& n : enginePresetNames()) list += (list.empty() ? "" : ", ") + n;
            fail(where, "unknown engine preset \"" + name + "\" (known: " + list + ")");
        }
        return *it;
    };
    if (description.is_string()) return parseObject(preset(description.get<std::string>()), where);
    if (!description.is_object())
        fail(where, "expected a preset name such as \"4cyl-800rpm\" or an object");
    // With {"preset":"4cyl-800rpm","rpm":1200}, the merged object keeps the preset's firing order
    // and its cylinder 4 power, and only rpm becomes 1200.
    json merged = json::object();
    if (const auto p = description.find("preset"); p != description.end()) {
        if (!p->is_string()) fail(where, "\"preset\" must be a preset name");
        merged = preset(p->get<std::string>());
    }
    json overrides = description;
    overrides.erase("preset");
    overrides.erase("comment");
    overrides.erase("name");
    // Cylinder entries are merged value by value, not replaced.
    merged.merge_patch(overrides);
    return parseObject(merged, where);
}

EngineModel::EngineModel(EngineConfig config) : config_(std::move(config)) {
    const int n = config_.cylinderCount();
    if (n < 1) throw std::invalid_argument("engine: no cylinders");
    // A config built in code without per-cylinder entries gets default cylinders, so indexing by
    // cylinder number stays in range.
    if (static_cast<int>(config_.cylinders.size()) < n)
        config_.cylinders.resize(static_cast<std::size_t>(n));
    // Each cylinder fires once per 720-degree cycle: 4 cylinders give 180-degree slots and 8 give
    // 90-degree slots.
    slotDeg_ = 720.0 / n;
}

// Linear interpolation: with the "4cyl-ramp" preset, t = 3 s gives 800 + 2200 · 2 / 4 = 1900 rpm.
double EngineModel::rpmAt(double t) const {
    if (config_.rampDurationS <= 0.0 || t <= config_.rampStartS) return config_.rpm;
    const double u = t - config_.rampStartS;
    if (u >= config_.rampDurationS) return config_.rampToRpm;
    return config_.rpm + (config_.rampToRpm - config_.rpm) * u / config_.rampDurationS;
}

// 6 degrees per second per rpm.
double EngineModel::meanAngle(double t) const {
    const double r0 = config_.rpm;
    if (config_.rampDurationS <= 0.0 || t <= config_.rampStartS) return 6.0 * r0 * t;
    const double ts = config_.rampStartS, T = config_.rampDurationS;
    const double k = (config_.rampToRpm - r0) / T;
    const double u = std::min(t - ts, T);
    double deg = 6.0 * r0 * ts + 6.0 * (r0 * u + 0.5 * k * u * u);
    if (t > ts + T) deg += 6.0 * config_.rampToRpm * (t - ts - T);
    return deg;
}

// This inverts meanAngle piece by piece. Inside the ramp it solves r0 u + k u² / 2 = rest for u.
double EngineModel::timeAtMeanAngle(double deg) const {
    const double r0 = config_.rpm;
    const double ts = config_.rampStartS, T = config_.rampDurationS;
    if (T <= 0.0 || deg <= 6.0 * r0 * ts) return deg / (6.0 * r0);
    const double k = (config_.rampToRpm - r0) / T;
    const double a0 = 6.0 * r0 * ts;
    const double aEnd = meanAngle(ts + T);
    if (deg >= aEnd) return ts + T + (deg - aEnd) / (6.0 * config_.rampToRpm);
    const double rest = (deg - a0) / 6.0;  // r0 u + k u^2 / 2 = rest
    double u;
    if (std::abs(k) < 1e-12) {
        u = rest / r0;
    } else {
        // The root written this way keeps its precision when k is small.
        u = 2.0 * rest / (r0 + std::sqrt(r0 * r0 + 2.0 * k * rest));
    }
    return ts + u;
}

double EngineModel::firingTime(long long k) const {
    // At a constant 800 rpm on four cylinders, k = 1 lies at 180 degrees, which is 180 / 4800 =
    // 0.0375 s.
    return timeAtMeanAngle(static_cast<double>(k) * slotDeg_);
}

int EngineModel::firingCylinder(long long k) const {
    const long long n = config_.cylinderCount();
    // The double modulo maps negative k into range: k = -1 with n = 4 gives index 3, which is
    // cylinder 2 for the order 1-3-4-2.
    return config_.firingOrder[static_cast<std::size_t>(((k % n) + n) % n)];
}

long long EngineModel::firingIndexAt(double t) const {
    // The floor only estimates k. The two checks against firingTime correct an off-by-one at a
    // slot boundary, where the angle-to-time round trip can disagree. The result then always
    // matches firingTime, which eventKv relies on.
    auto k = static_cast<long long>(std::floor(meanAngle(t) / slotDeg_));
    if (firingTime(k + 1) <= t) ++k;
    if (firingTime(k) > t) --k;
    return k;
}

double EngineModel::crankAngle(double t) const {
    const double phi = meanAngle(t);
    const long long k = firingIndexAt(t);
    const double u = phi - static_cast<double>(k) * slotDeg_;
    const double a =
        config_.speedup * config_.cylinders[static_cast<std::size_t>(firingCylinder(k) - 1)].power;
    // The added term is zero at both ends of a slot, so the crank angle equals the mean angle at
    // every firing. Its derivative is a · sin(2πu/slot), which is the same factor crankRpm
    // applies. At power 1 with a 180-degree slot, the crank runs at most 0.02 · 180 / π ≈ 1.15
    // degrees ahead.
    return phi + a * slotDeg_ / kTwoPi * (1.0 - std::cos(kTwoPi * u / slotDeg_));
}

double EngineModel::crankRpm(double t) const {
    const long long k = firingIndexAt(t);
    const double u = meanAngle(t) - static_cast<double>(k) * slotDeg_;
    const double a =
        config_.speedup * config_.cylinders[static_cast<std::size_t>(firingCylinder(k) - 1)].power;
    return rpmAt(t) * (1.0 + a * std::sin(kTwoPi * u / slotDeg_));
}

// tau is the time since this firing's onset. The waveform is a linear rise to peakKv, a hold, and
// a linear fall to sparkKv. The spark line lasts until burnMs after onset, and the coil then rings
// for ringMs under a cubic envelope that reaches zero.
double EngineModel::eventKv(const EngineCylinder& c, double tau) const {
    // A sample taken at the firing instant, give or take the rounding of
    // two ways of computing the same time, reads the quiet level.
    if (tau <= 1e-12) return 0.0;
    const double rise = config_.riseUs * 1e-6, hold = config_.holdUs * 1e-6,
                 fall = config_.fallUs * 1e-6;
    if (tau < rise) return c.peakKv * tau / rise;
    if (tau < rise + hold) return c.peakKv;
    const double ring = config_.ringMs * 1e-3;
    if (c.misfire) {
        // No spark to carry the energy: the spike collapses below zero and
        // dies away without crossing back, so no burn can be read from it.
        if (tau < rise + hold + fall)
            return c.peakKv + (-config_.ringKv - c.peakKv) * (tau - rise - hold) / fall;
        const double x = (tau - rise - hold - fall) / ring;
        // The swing decays as exp(-5x)(1 - x), so it reaches exactly zero at x = 1 without
        // crossing back.
        return x < 1.0 ? -config_.ringKv * std::exp(-5.0 * x) * (1.0 - x) : 0.0;
    }
    const double burn = c.burnMs * 1e-3;
    if (tau < rise + hold + fall)
        return c.peakKv + (c.sparkKv - c.peakKv) * (tau - rise - hold) / fall;
    if (tau < burn) return c.sparkKv;
    // The coil rings once the spark goes out; it swings negative first.
    const double x = (tau - burn) / ring;
    if (x >= 1.0) return 0.0;
    const double env = (1.0 - x) * (1.0 - x) * (1.0 - x);
    const double kv = -config_.ringKv * env * std::sin(kTwoPi * config_.ringHz * (tau - burn));
    // The zero crossings stay at zero rather than a rounding error above it.
    return std::abs(kv) < 1e-9 ? 0.0 : kv;
}

double EngineModel::ignitionKv(double t) const {
    const long long k = firingIndexAt(t);
    double kv = 0.0;
    // A short slot at high speed can still hold the tail of earlier firings.
    for (long long i = 0; i < 3; ++i) {
        const int cyl = firingCylinder(k - i);
        kv += eventKv(config_.cylinders[static_cast<std::size_t>(cyl - 1)], t - firingTime(k - i));
    }
    return kv;
}

double EngineModel::noise(double t, uint64_t stream) const {
    // Time is cut into 100 ns cells, so the noise holds one value within each cell. The stream
    // number in the top byte keeps the ignition, sync and crank noise (streams 1, 2 and 3) apart.
    const auto cell = static_cast<uint64_t>(static_cast<int64_t>(std::floor(t * 1e7)));
    const uint64_t h = mix64(mix64(config_.seed ^ (stream << 56)) ^ mix64(cell));
    // Both uniforms lie in (0, 1], so log(u1) is never log(0). The Box–Muller transform then
    // yields one standard normal value.
    const double u1 = (static_cast<double>(h >> 32) + 1.0) / 4294967296.0;
    const double u2 = (static_cast<double>(h & 0xFFFFFFFFu) + 1.0) / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

double EngineModel::ignitionVolts(double t) const {
    double kv = ignitionKv(t);
    if (config_.noiseKv > 0.0) kv += config_.noiseKv * noise(t, 1);
    // With the default -12.001 kV per volt, a 10 kV spike reads about -0.833 V at channel A.
    return kv / config_.kvPerVolt;
}

double EngineModel::syncVolts(double t) const {
    const int n = config_.cylinderCount();
    const long long k = firingIndexAt(t);
    long long j = k;
    while (j > k - n && firingCylinder(j) != config_.syncCylinder) --j;
    double v = 0.0;
    const double w = config_.syncWidthUs * 1e-6;
    const double tau = t - firingTime(j);
    // The pulse is a positive half sine lasting the width w, followed by a negative
    // quarter-amplitude half sine lasting 2w.
    if (tau > 0.0 && tau < w)
        v = config_.syncVolts * std::sin(std::numbers::pi * tau / w);
    else if (tau >= w && tau < 3.0 * w)
        v = -0.25 * config_.syncVolts * std::sin(std::numbers::pi * (tau - w) / (2.0 * w));
    if (config_.noiseVolts > 0.0) v += config_.noiseVolts * noise(t, 2);
    return v;
}

double EngineModel::crankSensorVolts(double t) const {
    const double wheel = positiveMod(crankAngle(t) + config_.wheelDegAtFiring, 360.0);
    // 60 teeth give a 6-degree pitch, and the sine completes one period per tooth.
    const double pitch = 360.0 / config_.teeth;
    // The min guards against a wheel angle that rounds up to exactly 360 degrees.
    const int tooth = std::min(static_cast<int>(wheel / pitch), config_.teeth - 1);
    double v = 0.0;
    // The last missingTeeth tooth positions stay silent, which forms the gap. The amplitude grows
    // with the instantaneous speed, so 3000 rpm gives three times crankVolts.
    if (tooth < config_.teeth - config_.missingTeeth)
        v = config_.crankVolts * (crankRpm(t) / 1000.0) * std::sin(kTwoPi * (wheel / pitch));
    if (config_.noiseVolts > 0.0) v += config_.noiseVolts * noise(t, 3);
    return v;
}

namespace {

// Several sources may share one model, so the ignition, sync and crank signals on different inputs
// all describe the same engine and the same firings.
class EngineSource final : public SignalSource {
public:
    EngineSource(std::shared_ptr<const EngineModel> model, EngineSignal which)
        : model_(std::move(model)), which_(which) {}

    double volts(double t) const override {
        switch (which_) {
            case EngineSignal::Ignition:
                return model_->ignitionVolts(t);
            case EngineSignal::Sync:
                return model_->syncVolts(t);
            case EngineSignal::Crank:
                return model_->crankSensorVolts(t);
        }
        return 0.0;
    }

private:
    std::shared_ptr<const EngineModel> model_;
    EngineSignal which_;
};

}  // namespace

std::shared_ptr<SignalSource> makeEngineSource(std::shared_ptr<const EngineModel> model,
                                               EngineSignal which) {
    return std::make_shared<EngineSource>(std::move(model), which);
}

}  // namespace sim
