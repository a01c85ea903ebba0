// What both calibration windows share: number texts for their tables and
// fields, and putting a written block into use.
#pragma once

#include <QString>
#include <optional>

#include "benchscope/instrument/calibration.h"
#include "benchscope/instrument/calibration_file.h"

class QWidget;

namespace bench::page {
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
void use_committed_block(page::BenchContext& context, instrument::CalibrationLayout layout,
                         const instrument::CalibrationBlock& block);

// "Не удалось записать коэффициенты калибровки в прибор." with the chunk.
QString write_failure_text(const instrument::CalibrationWriteResult& result);

// Writes `block` into the instrument (request 8 chunks, then the commit)
// and stops the instrument; a failure is shown with `caption`. True when
// the block was committed.
bool write_block_to_instrument(QWidget* parent, page::BenchContext& context, const QString& caption,
                               const instrument::CalibrationBlock& block);

// "Сохранить коэффициенты калибровки": asks for a file name (".txt" is
// appended when missing, replacing a file is confirmed) and writes `file`.
// Errors are shown with `caption`.
void save_calibration_file(QWidget* parent, page::BenchContext& context, const QString& caption,
                           const instrument::CalibrationFile& file);
// "Загрузить коэффициенты калибровки": asks for a file and reads it; a file
// of the other device layout or one that cannot be read is refused with a
// message. Empty when nothing was loaded.
std::optional<instrument::CalibrationFile> open_calibration_file(
    QWidget* parent, page::BenchContext& context, const QString& caption,
    instrument::CalibrationLayout layout);

}  // namespace bench::forms
