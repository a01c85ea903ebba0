// A stand-in for the acquisition engine that plays the virtual engine of
// the simulator: samples of channel A (ignition probe) and B (sync pickup)
// at the configured rate, and marks where the configured triggers fire. It
// records the configuration calls so that their order can be checked.
//
// Marks: an edge trigger on A marks falling crossings of its level (volts),
// on B rising crossings; the fully automatic mode (B set to
// AbsoluteBothSigma last) marks channel 2 at the sync pulses, found here as
// rising crossings of half the pickup's pulse height.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "benchscope/motor/motor_stream.h"
#include "simulator/analog/engine.h"

namespace motortest {

using bench::motor::StreamTrigger;

class EnginePlayer : public bench::motor::MemoryMotorStream {
public:
    EnginePlayer(const nlohmann::json& engine, double fs)
        : model_(sim::parseEngine(engine)), fs_(fs) {}

    std::vector<std::string> calls;
    bool streaming = false;
    bool refuse_start = false;

    bool SetChannelMaxGain(int c, double v) override { return note("SetChannelMaxGain", c, v); }
    bool SetSamplingFrequency(double hz) override { return note("SetSamplingFrequency", -1, hz); }
    bool SetDecimation(int d) override { return note("SetDecimation", -1, d); }
    bool SetChannelOnOff(int c, bool on_) override {
        note("SetChannelOnOff", c, on_ ? 1 : 0);
        return MemoryMotorStream::SetChannelOnOff(c, on_);
    }
    bool SetPipeBufferSize(int n) override { return note("SetPipeBufferSize", -1, n); }
    bool SetStreamingBuffersOptions(int a, int) override {
        return note("SetStreamingBuffersOptions", -1, a);
    }
    bool SetStreamingDataOptions(bool k) override {
        return note("SetStreamingDataOptions", -1, k ? 1 : 0);
    }
    bool SetDependedTriggerMode() override {
        trig_[0].reset();
        trig_[1].reset();
        sigma_ = false;
        return note("SetDependedTriggerMode", -1, 0);
    }
    bool SetChannelSyncSkip(int c, int n) override { return note("SetChannelSyncSkip", c, n); }
    bool SetTrigger(int c, StreamTrigger mode, double value) override {
        if (c == 1 && mode == StreamTrigger::AbsoluteBothSigma) sigma_ = true;
        if (c >= 0 && c < 2) trig_[c] = std::make_pair(mode, value);
        return note("SetTrigger", c, value, static_cast<int>(mode));
    }
    bool SetPipeMode(int m) override { return note("SetPipeMode", -1, m); }
    bool StartStreamingData() override {
        calls.push_back("StartStreamingData");
        if (refuse_start) return false;
        streaming = true;
        clear();
        return true;
    }
    bool StopStreaming() override {
        calls.push_back("StopStreaming");
        streaming = false;
        return true;
    }

    // Appends `seconds` of engine signals (and their marks).
    void play(double seconds) {
        const auto n = static_cast<long long>(seconds * fs_ + 0.5);
        auto& a = samples[0];
        auto& b = samples[1];
        const double half = 0.5 * model_.config().syncVolts;
        for (long long i = 0; i < n; ++i) {
            const auto k = static_cast<long long>(a.size());
            const double t = static_cast<double>(k) / fs_;
            const double va = model_.ignitionVolts(t), vb = model_.syncVolts(t);
            if (k > 0) {
                const double pa = a.back(), pb = b.back();
                if (sigma_) {
                    if (pb < half && vb >= half) marks[2].push_back(k);
                } else {
                    if (trig_[0] && edge(trig_[0]->first, pa, va, trig_[0]->second))
                        marks[0].push_back(k);
                    if (trig_[1] && edge(trig_[1]->first, pb, vb, trig_[1]->second))
                        marks[1].push_back(k);
                }
            }
            a.push_back(va);
            b.push_back(vb);
        }
    }

    const sim::EngineModel& model() const { return model_; }
    double fs() const { return fs_; }

private:
    static bool edge(StreamTrigger m, double prev, double cur, double level) {
        if (m == StreamTrigger::AbsoluteRisingEdge) return prev < level && cur >= level;
        if (m == StreamTrigger::AbsoluteFallingEdge) return prev > level && cur <= level;
        return false;
    }
    bool note(const char* name, int channel, double value, int mode = -1) {
        std::string s = name;
        if (channel >= 0) s += "(" + std::to_string(channel) + ")";
        if (mode >= 0) s += " mode " + std::to_string(mode);
        s += " " + nlohmann::json(value).dump();
        calls.push_back(s);
        return true;
    }

    sim::EngineModel model_;
    double fs_;
    std::optional<std::pair<StreamTrigger, double>> trig_[2];
    bool sigma_ = false;
};

}  // namespace motortest
