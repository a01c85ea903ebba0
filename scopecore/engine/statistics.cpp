#include "scopecore/engine/statistics.h"

#include <cmath>

namespace scopecore::engine {

namespace {

// Rounding can leave the mean of squares a hair below the squared mean of
// a constant signal; its sigma is 0, not NaN.
double sigmaOf(double meanSquares, double average) {
    const double var = meanSquares - average * average;
    return var > 0.0 ? std::sqrt(var) : 0.0;
}

}  // namespace

double ChannelStatistics::Get(StatParam param) const {
    switch (param) {
        case StatParam::StatAvg:
            return average;
        case StatParam::StatSigma:
            return sigma;
        case StatParam::StatMin:
            return minimum;
        case StatParam::StatMax:
            return maximum;
        case StatParam::StatNoiseAvg:
            return noiseAverage;
        case StatParam::StatNoiseSigma:
            return noiseSigma;
        case StatParam::StatNoiseMin:
            return noiseMinimum;
        case StatParam::StatNoiseMax:
            return noiseMaximum;
    }
    return 0.0;
}

void StatisticsBatch::Add(ChannelStatistics& stats, const double* x, int64_t n) {
    // Everything in locals: this loop runs over every output value.
    double maximum = stats.maximum, minimum = stats.minimum;
    double noiseMaximum = stats.noiseMaximum, noiseMinimum = stats.noiseMinimum;
    double x1 = stats.filter.x1, x2 = stats.filter.x2;
    double u1 = stats.filter.u1, u2 = stats.filter.u2;
    double s = 0.0, sq = 0.0, us = 0.0, usq = 0.0;
    const auto take = [&](double v, double u) {
        maximum = v > maximum ? v : maximum;
        minimum = v < minimum ? v : minimum;
        noiseMaximum = u > noiseMaximum ? u : noiseMaximum;
        noiseMinimum = u < noiseMinimum ? u : noiseMinimum;
        s += v;
        sq += v * v;
        us += u;
        usq += u * u;
    };
    // Two outputs per step, both from the two outputs before them, so that
    // the filter's feedback is one multiply-add deep per pair instead of per
    // value: u1' = f1 - a1 f0 + (a1^2 - a2) u1 + a1 a2 u2 for the second.
    constexpr double kC1 = kNoiseA1 * kNoiseA1 - kNoiseA2;
    constexpr double kC2 = kNoiseA1 * kNoiseA2;
    int64_t k = 0;
    for (; k + 1 < n; k += 2) {
        const double v0 = x[k];
        const double v1 = x[k + 1];
        const double f0 = kNoiseB0 * v0 + kNoiseB1 * x1 + kNoiseB2 * x2;
        const double f1 = kNoiseB0 * v1 + kNoiseB1 * v0 + kNoiseB2 * x1;
        const double u0 = f0 - kNoiseA1 * u1 - kNoiseA2 * u2;
        const double uNext = (f1 - kNoiseA1 * f0) + kC1 * u1 + kC2 * u2;
        take(v0, u0);
        take(v1, uNext);
        x2 = v0;
        x1 = v1;
        u2 = u0;
        u1 = uNext;
    }
    for (; k < n; ++k) {
        const double v = x[k];
        const double u =
            kNoiseB0 * v + kNoiseB1 * x1 + kNoiseB2 * x2 - kNoiseA1 * u1 - kNoiseA2 * u2;
        take(v, u);
        x2 = x1;
        x1 = v;
        u2 = u1;
        u1 = u;
    }
    stats.maximum = maximum;
    stats.minimum = minimum;
    stats.noiseMaximum = noiseMaximum;
    stats.noiseMinimum = noiseMinimum;
    stats.filter = NoiseFilter{x1, x2, u1, u2};
    count += n;
    sum += s;
    sumSquares += sq;
    noiseSum += us;
    noiseSumSquares += usq;
}

void StatisticsBatch::Commit(ChannelStatistics& stats) const {
    if (count == 0) return;
    const double n = static_cast<double>(stats.count);
    const double total = n + static_cast<double>(count);
    stats.average = (n * stats.average + sum) / total;
    stats.meanSquares = (n * stats.meanSquares + sumSquares) / total;
    stats.sigma = sigmaOf(stats.meanSquares, stats.average);
    stats.noiseAverage = (n * stats.noiseAverage + noiseSum) / total;
    stats.noiseMeanSquares = (n * stats.noiseMeanSquares + noiseSumSquares) / total;
    stats.noiseSigma = sigmaOf(stats.noiseMeanSquares, stats.noiseAverage);
    stats.count += count;
}

}  // namespace scopecore::engine
