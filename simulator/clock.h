// Virtual time of the bench. At a speed factor s > 0 it runs s times as fast
// as the wall clock; at speed 0 ("as fast as possible") it stands still until
// a waiting read moves it forward. Not thread-safe: the bench lock guards it.
#pragma once

#include <chrono>

namespace sim {

class VirtualClock {
public:
    using Steady = std::chrono::steady_clock;

    VirtualClock() : baseReal_(Steady::now()) {}

    double now() const {
        if (speed_ <= 0) return baseVirtual_;
        return baseVirtual_ + speed_ * seconds(Steady::now() - baseReal_);
    }
    double speed() const { return speed_; }
    bool jumping() const { return speed_ <= 0; }

    void setSpeed(double speed) {
        const double v = now();
        speed_ = speed > 0 ? speed : 0;
        baseVirtual_ = v;
        baseReal_ = Steady::now();
    }

    // Moves a jumping clock forward (never back); no effect otherwise.
    void advanceTo(double v) {
        if (jumping() && v > baseVirtual_) baseVirtual_ = v;
    }

    // The wall-clock moment at which virtual time reaches `v`.
    Steady::time_point realTimeOf(double v) const {
        if (jumping()) return Steady::now();
        const double dt = (v - baseVirtual_) / speed_;
        if (dt > 1e6) return Steady::time_point::max();
        return baseReal_ +
               std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(dt));
    }

    // A span of virtual seconds as wall-clock time.
    Steady::duration realSpan(double virtualSeconds) const {
        if (jumping()) return Steady::duration::zero();
        return std::chrono::duration_cast<Steady::duration>(
            std::chrono::duration<double>(virtualSeconds / speed_));
    }

private:
    static double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

    double speed_ = 1.0;
    double baseVirtual_ = 0.0;
    Steady::time_point baseReal_;
};

}  // namespace sim
