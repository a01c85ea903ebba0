#include "benchscope/forms/calibration_common.h"

#include <QLocale>
#include <cmath>

#include "benchscope/shell/bench_context.h"

namespace bench::forms {

QString coefficient_text(double value) {
    if (std::isnan(value)) return QStringLiteral("NaN");
    return QString::number(value, 'g', 12);
}

std::optional<double> parse_number(const QString& text) {
    QString t = text.trimmed();
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    if (t.isEmpty()) return std::nullopt;
    bool ok = false;
    const double v = QLocale::c().toDouble(t, &ok);
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

void use_committed_block(shell::BenchContext& context, instrument::CalibrationLayout layout,
                         const instrument::CalibrationBlock& block) {
    context.calibrationBlock = block;
    instrument::load_calibration(layout, block, context.oldBoard, context.calibration);
    emit context.calibrationChanged();
}

QString write_failure_text(const instrument::CalibrationWriteResult& result) {
    QString text = QStringLiteral("Не удалось записать коэффициенты калибровки в прибор.");
    if (result.failed_chunk >= 0)
        text += QStringLiteral("\rБлок %1 из 8 не подтвержден прибором.").arg(result.failed_chunk + 1);
    return text;
}

}  // namespace bench::forms
