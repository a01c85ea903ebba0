/*
 * Checks the calibration fit. rows_for builds rows for a channel whose true pair differs from the
 * reference pair, and fit_coefficients must recover that pair from either start and lower the
 * error. The fit must also refuse rows that cannot give a pair. Other cases pin coefficient_code's
 * rounding and the exception text.
 */
#include "benchscope/instrument/coefficient_fit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bench::instrument {
namespace {

// Rows measured with the reference pair on a channel whose true pair differs.
std::vector<CalibrationRow> rows_for(const CoefficientPair& truth,
                                     const std::vector<double>& volts) {
    std::vector<CalibrationRow> rows;
    for (double v : volts) {
        CalibrationRow r;
        r.reference = v;
        const double code = (truth.u0 - v) / truth.k;  // what the converter gave
        r.measured = kOlderLowReference.u0 - code * kOlderLowReference.k;
        r.code = coefficient_code(r.measured, kOlderLowReference);
        rows.push_back(r);
    }
    return rows;
}

TEST(CoefficientFit, FindsThePairBehindTheRows) {
    const CoefficientPair truth{2.52, 7.6e-5};
    const auto rows = rows_for(truth, {-2.0, -1.0, 0.5, 1.0, 2.0});
    // Both starting estimates must reach the same pair within these tolerances.
    for (FitStart start : {FitStart::EndPoints, FitStart::NeighbourMean}) {
        const CoefficientFitResult r = fit_coefficients(rows, start);
        EXPECT_NEAR(r.pair.k, truth.k, 1e-7);
        EXPECT_NEAR(r.pair.u0, truth.u0, 1e-3);
        EXPECT_LT(r.error_corrected, r.error_measured);
        ASSERT_EQ(r.corrected.size(), rows.size());
        EXPECT_NEAR(r.corrected[0], -2.0, 1e-2);
    }
}

TEST(CoefficientFit, CodeColumnHasThreeDecimals) {
    EXPECT_DOUBLE_EQ(coefficient_code(1.0, {2.5, 0.001}), 1500.0);
    // 1.5 / 0.0007 is 2142.857142…, so the expected value shows the code kept to three decimals. A
    // zero slope gives 0 rather than a division by zero.
    EXPECT_DOUBLE_EQ(coefficient_code(1.0, {2.5, 0.0007}), 2142.857);
    EXPECT_EQ(coefficient_code(1.0, {2.5, 0}), 0);
}

TEST(CoefficientFit, RowsThatCannotGiveAPairAreRefused) {
    // Empty input, a single row and two rows sharing one code all throw CalibrationFitError.
    EXPECT_THROW(fit_coefficients({}, FitStart::EndPoints), CalibrationFitError);
    EXPECT_THROW(fit_coefficients({{1, 100, 1}}, FitStart::EndPoints), CalibrationFitError);
    const std::vector<CalibrationRow> same_code = {{1, 100, 1}, {2, 100, 2}};
    EXPECT_THROW(fit_coefficients(same_code, FitStart::EndPoints), CalibrationFitError);
    EXPECT_THROW(fit_coefficients(same_code, FitStart::NeighbourMean), CalibrationFitError);
    // If nothing is thrown here, the try block passes silently. The EXPECT_THROW lines above are
    // what enforce the throw, and this block only pins the message text.
    try {
        fit_coefficients(same_code, FitStart::EndPoints);
    } catch (const CalibrationFitError& e) {
        EXPECT_STREQ(e.what(), "Ошибка калибровки");
    }
}

TEST(CoefficientFit, AbsurdEstimatesStayBounded) {
    // Rows typed by mistake (volts instead of millivolts) give a huge slope;
    // the search must still end quickly with some answer.
    const std::vector<CalibrationRow> rows = {{1, 0, 1000}, {2, 1, -500000}, {3, 2, -1000000}};
    // Only finiteness is checked, because the pair itself means nothing for such rows.
    const CoefficientFitResult r = fit_coefficients(rows, FitStart::EndPoints);
    EXPECT_TRUE(std::isfinite(r.pair.k));
}

}  // namespace
}  // namespace bench::instrument
