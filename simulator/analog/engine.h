// One running petrol engine as the instrument's probes see it: the secondary
// ignition voltage through a high-voltage probe, an inductive sync pickup on
// one ignition lead and an inductive crankshaft sensor over a toothed wheel.
//
// Everything is a pure function of time, like every other signal source: the
// engine's mean crank angle follows the configured rpm (constant, or a linear
// ramp), each cylinder fires at its share of the 720-degree cycle, and the
// crank's instantaneous angle speeds up after each firing in proportion to
// that cylinder's power. Firing instants depend on the mean angle only, so
// a test can ask the model exactly when every spark happened.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "simulator/analog/analog.h"

namespace sim {

struct EngineCylinder {
    double peakKv = 10.0;  // firing spike
    double sparkKv = 1.5;  // spark-line level
    double burnMs = 1.5;   // from breakdown (spike onset) to the end of the spark line
    bool misfire = false;  // no spark line: the spike collapses into a negative swing
    double power = 1.0;    // share of the nominal speed-up after its firing
};

struct EngineConfig {
    std::vector<int> firingOrder{1, 3, 4, 2};  // cylinder numbers, a permutation of 1..N
    double rpm = 800.0;
    // Linear ramp from rpm to rampToRpm, starting rampStartS after t = 0.
    double rampToRpm = 0.0;
    double rampStartS = 0.0;
    double rampDurationS = 0.0;                          // 0: no ramp
    std::vector<EngineCylinder> cylinders;               // [cylinder number - 1]
    double riseUs = 20.0, holdUs = 10.0, fallUs = 10.0;  // spike geometry
    double ringKv = 3.0, ringHz = 5000.0, ringMs = 1.0;  // coil ringing after the burn
    double kvPerVolt = -12.001;  // probe: kV at the tip per volt at channel A
    int syncCylinder = 1;
    double syncVolts = 0.5, syncWidthUs = 20.0;
    int teeth = 60, missingTeeth = 2;
    double crankVolts = 1.0;  // crank sensor amplitude at 1000 rpm (grows with speed)
    double speedup = 0.02;    // relative crank speed-up after a firing at power 1
    double wheelDegAtFiring =
        0.0;                  // wheel angle (0 = first tooth after the gap) at cylinder 1's firing
    double noiseKv = 0.0;     // ignition noise, standard deviation at the probe tip
    double noiseVolts = 0.0;  // sync and crank noise
    uint64_t seed = 1;

    int cylinderCount() const { return static_cast<int>(firingOrder.size()); }
};

// A preset name ("4cyl-800rpm", "4cyl-3000rpm", "4cyl-ramp", "8cyl-800rpm"),
// or an object of keys (optionally "preset" plus keys that override it).
// Throws std::invalid_argument naming the faulty key.
EngineConfig parseEngine(const nlohmann::json& description, const std::string& where = "engine");
std::vector<std::string> enginePresetNames();

class EngineModel {
public:
    explicit EngineModel(EngineConfig config);
    const EngineConfig& config() const { return config_; }

    double rpmAt(double t) const;  // mean speed
    double meanAngle(
        double t) const;  // degrees, 0 at the first firing of the first cylinder in order
    double timeAtMeanAngle(double deg) const;
    // Global firing number k (any integer) happens at mean angle k * 720 / N,
    // by the cylinder firingOrder[k mod N].
    double firingTime(long long k) const;
    int firingCylinder(long long k) const;
    long long firingIndexAt(double t) const;  // the last firing at or before t
    double crankAngle(double t) const;        // degrees, with the speed-up after firings
    double crankRpm(double t) const;          // instantaneous

    double ignitionKv(double t) const;     // at the probe tip, without noise
    double ignitionVolts(double t) const;  // at channel A, with noise
    double syncVolts(double t) const;
    double crankSensorVolts(double t) const;

private:
    double eventKv(const EngineCylinder& c, double tau) const;
    double noise(double t, uint64_t stream) const;

    EngineConfig config_;
    double slotDeg_;
};

enum class EngineSignal { Ignition, Sync, Crank };
std::shared_ptr<SignalSource> makeEngineSource(std::shared_ptr<const EngineModel> model,
                                               EngineSignal which);

}  // namespace sim
