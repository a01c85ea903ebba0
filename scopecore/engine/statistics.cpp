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
