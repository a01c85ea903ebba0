// Shared by the streaming tests and their peer process: the virtual
// instrument behind a real device link, and a check of stored samples
// against the sine the instrument was given.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace enginetest {

// Least-squares fit of offset + a sin(wn) + b cos(wn) to v[0..n), with w in
// radians per sample; the residual is the largest distance of a sample
// from the fitted curve.
struct SineFit {
    double amplitude = 0;
    double offset = 0;
    double maxResidual = 0;
};

inline SineFit fitSine(const double* v, std::size_t n, double w) {
    // Normal equations of the three basis functions.
    double m[3][4] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const double f[3] = {std::sin(w * static_cast<double>(i)),
                             std::cos(w * static_cast<double>(i)), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += f[r] * f[c];
            m[r][3] += f[r] * v[i];
        }
    }
    for (int p = 0; p < 3; ++p) {
        int best = p;
        for (int r = p + 1; r < 3; ++r)
            if (std::fabs(m[r][p]) > std::fabs(m[best][p])) best = r;
        for (int c = 0; c < 4; ++c) std::swap(m[p][c], m[best][c]);
        if (m[p][p] == 0) return {};
        for (int r = 0; r < 3; ++r) {
            if (r == p) continue;
            const double k = m[r][p] / m[p][p];
            for (int c = 0; c < 4; ++c) m[r][c] -= k * m[p][c];
        }
    }
    const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], c = m[2][3] / m[2][2];
    SineFit fit{std::hypot(a, b), c, 0};
    for (std::size_t i = 0; i < n; ++i) {
        const double model =
            a * std::sin(w * static_cast<double>(i)) + b * std::cos(w * static_cast<double>(i)) + c;
        fit.maxResidual = std::max(fit.maxResidual, std::fabs(v[i] - model));
    }
    return fit;
}

// Blocks of `block` samples that do not follow the sine: amplitude off by
// more than `amplitudeTolerance`, or a sample farther than `residual`.
// A sample lost or out of place breaks the phase of the block it falls in.
inline int badSineBlocks(const std::vector<double>& v, std::size_t block, double w,
                         double amplitude, double offset, double amplitudeTolerance,
                         double residual, std::string* first = nullptr) {
    int bad = 0;
    for (std::size_t s = 0; s + block <= v.size(); s += block) {
        const SineFit fit = fitSine(v.data() + s, block, w);
        if (std::fabs(fit.amplitude - amplitude) > amplitudeTolerance ||
            std::fabs(fit.offset - offset) > 0.05 || fit.maxResidual > residual) {
            if (bad == 0 && first)
                *first = "block at " + std::to_string(s) + ": amplitude " +
                         std::to_string(fit.amplitude) + " offset " + std::to_string(fit.offset) +
                         " residual " + std::to_string(fit.maxResidual);
            ++bad;
        }
    }
    return bad;
}

// The amplitude of a sine of `hz` after averaging over `seconds`.
inline double averagedAmplitude(double amplitude, double hz, double seconds) {
    const double x = M_PI * hz * seconds;
    return amplitude * std::sin(x) / x;
}

}  // namespace enginetest
