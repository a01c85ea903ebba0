// Running statistics of one channel of the Oscilloscope engine: mean, sigma
// and extremes of the samples, and the same of the samples after the noise
// filter (a second-order high-pass that keeps what changes fast).
#pragma once

#include <cstdint>

#include "scopecore/engine/engine_types.h"

namespace scopecore::engine {

// u = b0 x + b1 x1 + b2 x2 - a1 u1 - a2 u2 (a0 = 1).
inline constexpr double kNoiseB0 = 0.8950355;
inline constexpr double kNoiseB1 = -1.790071;
inline constexpr double kNoiseB2 = 0.8950355;
inline constexpr double kNoiseA1 = -1.777932;
inline constexpr double kNoiseA2 = 0.8022106;

// The extremes before any sample. The maximum starts at the opposite end
// so that a signal below 0 V reports its true maximum.
inline constexpr double kStatEmptyMinimum = 1e100;
inline constexpr double kStatEmptyMaximum = -1e100;

struct NoiseFilter {
    double x1 = 0.0, x2 = 0.0, u1 = 0.0, u2 = 0.0;

    double Step(double x) {
        const double u =
            kNoiseB0 * x + kNoiseB1 * x1 + kNoiseB2 * x2 - kNoiseA1 * u1 - kNoiseA2 * u2;
        x2 = x1;
        x1 = x;
        u2 = u1;
        u1 = u;
        return u;
    }
};

struct ChannelStatistics {
    int64_t count = 0;
    double average = 0.0;
    double meanSquares = 0.0;
    double sigma = 0.0;
    double maximum = kStatEmptyMaximum;
    double minimum = kStatEmptyMinimum;
    double noiseAverage = 0.0;
    double noiseMeanSquares = 0.0;
    double noiseSigma = 0.0;
    double noiseMaximum = kStatEmptyMaximum;
    double noiseMinimum = kStatEmptyMinimum;
    NoiseFilter filter;

    void Reset() { *this = ChannelStatistics{}; }
    double Get(StatParam param) const;
};

// The sums of one batch of new values; Commit folds them into the running
// statistics.
struct StatisticsBatch {
    int64_t count = 0;
    double sum = 0.0, sumSquares = 0.0;
    double noiseSum = 0.0, noiseSumSquares = 0.0;

    // Adds `n` values: the extremes and the noise filter of `stats` move on,
    // the sums go into the batch.
    void Add(ChannelStatistics& stats, const double* x, int64_t n);
    void Commit(ChannelStatistics& stats) const;
};

}  // namespace scopecore::engine
