// What both calibration windows share: number texts for their tables and
// fields, and putting a written block into use.
#pragma once

#include <QString>
#include <optional>

#include "benchscope/instrument/calibration.h"

namespace bench::shell {
class BenchContext;
}

namespace bench::forms {

// A coefficient as the tables show it; NaN (an erased block) as "NaN".
QString coefficient_text(double value);
// A number typed by the user: "." or "," as separator, spaces around
// allowed. Empty for anything else.
std::optional<double> parse_number(const QString& text);

// A block that is now in the instrument's flash: keep it, and take its
// tables with the start-up plausibility rule (bad ranges keep the
// reference values), then tell the pages.
void use_committed_block(shell::BenchContext& context, instrument::CalibrationLayout layout,
                         const instrument::CalibrationBlock& block);

// "Не удалось записать коэффициенты калибровки в прибор." with the chunk.
QString write_failure_text(const instrument::CalibrationWriteResult& result);

}  // namespace bench::forms
