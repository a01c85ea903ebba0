/*
 * Fits the U0/K pair of an older device from a table of rows. It first estimates the pair from the
 * first and last rows or from the mean of neighbouring-row pairs, then searches a grid around that
 * estimate exhaustively. through gives the line through two rows, error_sum scores a candidate by
 * its summed relative error, and grid_around bounds the candidate list of each coefficient. Rows
 * with a non-finite value are left out of the fit but still get a corrected value in the result.
 */
#include "benchscope/instrument/coefficient_fit.h"

#include <algorithm>
#include <cmath>

namespace bench::instrument {

namespace {

// Half-width of each search range, as a fraction of the estimate.
constexpr double kSearchSpan = 0.1;
constexpr double kStepK = 1e-7;
constexpr double kStepU0 = 0.001;
// Cap on candidates per coefficient, so at most 5001 by 5001 calls to error_sum.
constexpr double kMaxCandidates = 5000;
// Starting score; a candidate must score below it to replace the estimate.
constexpr double kWorstError = 1000000;

double round_to(double x, int decimals) {
    const double f = std::pow(10.0, decimals);
    return std::round(x * f) / f;
}

// Pair through two rows: Uэ = U0 - A K.
std::optional<CoefficientPair> through(const CalibrationRow& p, const CalibrationRow& q) {
    if (p.code == q.code) return std::nullopt;
    // The sign follows volts = U0 - A K: rows (A 0, 2 V) and (A 100, 1 V) give K = -(1 - 2) / 100
    // = 0.01 and U0 = 2 + 0 * 0.01 = 2.
    const double k = -(q.reference - p.reference) / (q.code - p.code);
    return CoefficientPair{p.reference + p.code * k, k};
}

double error_sum(const std::vector<CalibrationRow>& rows, double u0, double k) {
    double sum = 0;
    for (const CalibrationRow& r : rows)
        if (r.reference != 0) sum += std::fabs((r.reference - (u0 - r.code * k)) / r.reference);
    return sum;
}

struct Grid {
    double from;
    double step;
    long count;
};

// For a negative estimate lo and hi swap, hence min and fabs. An estimate of K = 0.0007 gives a
// width of 0.00014, which is 1400 steps of 1e-7 and 1401 candidates; the 1e-9 absorbs rounding in
// width / step. An estimate of 0 gives a single candidate.
Grid grid_around(double estimate, double step) {
    const double lo = estimate * (1 - kSearchSpan);
    const double hi = estimate * (1 + kSearchSpan);
    const double from = std::min(lo, hi);
    const double width = std::fabs(hi - lo);
    if (width / step > kMaxCandidates) step = width / kMaxCandidates;
    return {from, step, static_cast<long>(std::floor(width / step + 1e-9)) + 1};
}

}  // namespace

double coefficient_code(double measured, const CoefficientPair& pair) {
    // A zero or non-finite K cannot be divided by, so the code falls back to 0.
    if (pair.k == 0 || !std::isfinite(pair.k)) return 0;
    return round_to((pair.u0 - measured) / pair.k, 3);
}

CoefficientFitResult fit_coefficients(const std::vector<CalibrationRow>& rows, FitStart start) {
    std::vector<CalibrationRow> used;
    for (const CalibrationRow& r : rows)
        if (std::isfinite(r.measured) && std::isfinite(r.code) && std::isfinite(r.reference))
            used.push_back(r);
    if (used.size() < 2) throw CalibrationFitError();

    CoefficientPair estimate;
    if (start == FitStart::EndPoints) {
        const auto p = through(used.front(), used.back());
        if (!p) throw CalibrationFitError();
        estimate = *p;
    } else {
        double u0 = 0;
        double k = 0;
        int n = 0;
        // Neighbouring rows with equal codes are skipped; the fit fails only when no pair at all
        // is usable.
        for (std::size_t i = 1; i < used.size(); ++i) {
            if (const auto p = through(used[i - 1], used[i])) {
                u0 += p->u0;
                k += p->k;
                ++n;
            }
        }
        if (n == 0) throw CalibrationFitError();
        estimate = {u0 / n, k / n};
    }
    if (!std::isfinite(estimate.u0) || !std::isfinite(estimate.k)) throw CalibrationFitError();

    const Grid gk = grid_around(estimate.k, kStepK);
    const Grid gu = grid_around(estimate.u0, kStepU0);
    double best = kWorstError;
    CoefficientPair best_pair = estimate;
    for (long i = 0; i < gk.count; ++i) {
        const double k = gk.from + static_cast<double>(i) * gk.step;
        for (long j = 0; j < gu.count; ++j) {
            const double u0 = gu.from + static_cast<double>(j) * gu.step;
            const double e = error_sum(used, u0, k);
            // The strict < keeps the first of equally good candidates, in K-then-U0 order.
            if (e < best) {
                best = e;
                best_pair = {u0, k};
            }
        }
    }

    CoefficientFitResult result;
    result.pair = best_pair;
    // corrected has one entry per input row, unusable rows included, so it lines up with the
    // table.
    for (const CalibrationRow& r : rows)
        result.corrected.push_back(best_pair.u0 - r.code * best_pair.k);
    double measured_error = 0;
    for (const CalibrationRow& r : used)
        if (r.reference != 0) measured_error += std::fabs((r.reference - r.measured) / r.reference);
    result.error_measured = round_to(measured_error, 5);
    result.error_corrected = round_to(error_sum(used, best_pair.u0, best_pair.k), 5);
    return result;
}

}  // namespace bench::instrument
