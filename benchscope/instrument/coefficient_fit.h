// The coefficient calibration of older devices ("Калибровка"): a table of
// measured and reference voltages of one channel and range, fitted to the
// pair (U0, K) of volts = U0 - A * K, A being the code in x64 units.
#pragma once

#include <optional>
#include <stdexcept>
#include <vector>

#include "benchscope/instrument/calibration.h"

namespace bench::instrument {

struct CalibrationRow {
    double measured = 0;   // "Uиз": what BenchScope showed
    double code = 0;       // "A": (U0 - Uиз) / K with the pair in use, 3 decimals
    double reference = 0;  // "Uэ": what the reference meter showed
};

// The first estimate the search starts from.
enum class FitStart {
    EndPoints,      // "По крайним точкам": the first and last rows
    NeighbourMean,  // the mean slope and intercept of neighbouring rows
};

struct CoefficientFitResult {
    CoefficientPair pair;
    std::vector<double> corrected;  // "Uиз`": U0 - A * K per row
    double error_measured = 0;      // "dUиз": sum of |(Uэ - Uиз) / Uэ|, 5 decimals
    double error_corrected = 0;     // "dUиз` кр" / "dUиз` ср": the same for Uиз`
};

// Raised with "Ошибка калибровки" when the rows cannot give a pair: fewer
// than two usable rows, or all at the same code.
class CalibrationFitError : public std::runtime_error {
public:
    CalibrationFitError() : std::runtime_error("Ошибка калибровки") {}
};

// The code column for a measured voltage under `pair`, rounded to 3 decimals.
double coefficient_code(double measured, const CoefficientPair& pair);

// Estimates (U0, K) from the rows, then searches K within +-10 % of the
// estimate in steps of 1e-7 and U0 within +-10 % in steps of 0.001 for the
// smallest sum of |(Uэ - (U0 - A K)) / Uэ|. Rows whose reference is 0 carry
// no relative error and are left out of the sums. When an estimate is so
// large that those steps would mean more than 5000 candidates per
// coefficient, the step is widened to keep the search bounded.
CoefficientFitResult fit_coefficients(const std::vector<CalibrationRow>& rows, FitStart start);

}  // namespace bench::instrument
