/*
 * Helpers shared by both calibration windows: they format and parse numbers, write a block to the
 * instrument with error messages, put a written block into use, and run the save and open dialogs
 * for calibration files. The helpers keep no state of their own; the block, the tables and the
 * last dialog folders all live in the `BenchContext`.
 */
#include "benchscope/forms/calibration_common.h"

#include <QFileInfo>
#include <QLocale>
#include <cmath>

#include "benchscope/page/bench_context.h"
#include "benchscope/page/ui_hooks.h"

namespace bench::forms {

QString coefficient_text(double value) {
    // NaN is checked first and spelled out explicitly.
    if (std::isnan(value)) return QStringLiteral("NaN");
    // Uses 12 significant digits in `'g'` form; for example, 0.000123456789012345 becomes
    // "0.000123456789".
    return QString::number(value, 'g', 12);
}

std::optional<double> parse_number(const QString& text) {
    QString t = text.trimmed();
    // Replacing the comma before parsing with the C locale makes the result independent of the
    // system locale. For example, " 1,5 " becomes "1.5", which parses to 1.5.
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    if (t.isEmpty()) return std::nullopt;
    bool ok = false;
    const double v = QLocale::c().toDouble(t, &ok);
    // Text that fails to parse, as well as infinities and NaN, yields no value.
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

void use_committed_block(page::BenchContext& context, instrument::CalibrationLayout layout,
                         const instrument::CalibrationBlock& block) {
    // The block is stored first so that `load_calibration` reads it, and the signal is sent last
    // so listeners see both the block and the tables updated.
    context.calibrationBlock = block;
    instrument::load_calibration(layout, block, context.oldBoard, context.calibration);
    emit context.calibrationChanged();
}

QString write_failure_text(const instrument::CalibrationWriteResult& result) {
    QString text = QStringLiteral("Не удалось записать коэффициенты калибровки в прибор.");
    // A negative chunk index means no chunk is named. Otherwise it is shown 1-based: chunk 0 reads
    // "Блок 1 из 8".
    if (result.failed_chunk >= 0)
        text +=
            QStringLiteral("\rБлок %1 из 8 не подтвержден прибором.").arg(result.failed_chunk + 1);
    return text;
}

namespace {
namespace ui = bench::page::ui;
const char* const kFileFilter = "Текстовые файлы (*.txt)|*.TXT|Все файлы (*.*)|*.*";
}  // namespace

bool write_block_to_instrument(QWidget* parent, page::BenchContext& context, const QString& caption,
                               const instrument::CalibrationBlock& block) {
    instrument::CalibrationWriteResult result;
    try {
        result = instrument::write_calibration_block(context.link(), block);
        // The stop is reached only when the write returned without throwing.
        context.link().device_stop();
    } catch (const std::exception& e) {
        ui::message(parent, caption, QString::fromUtf8(e.what()), ui::Buttons::Ok,
                    ui::Icon::Critical);
        return false;
    }
    if (!result.ok) {
        ui::message(parent, caption, write_failure_text(result), ui::Buttons::Ok,
                    ui::Icon::Critical);
        return false;
    }
    return true;
}

void save_calibration_file(QWidget* parent, page::BenchContext& context, const QString& caption,
                           const instrument::CalibrationFile& file) {
    QString path =
        ui::save_file(parent, {QStringLiteral("Сохранить коэффициенты калибровки"),
                               context.dialogFolder("sdSaveClbr"), QString::fromUtf8(kFileFilter)});
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return;
    // ".txt" is appended only when the upper-cased path contains ".TXT" nowhere. For example,
    // "clbr" becomes "clbr.txt", while "clbr.TXT" is kept as it is.
    if (!path.toUpper().contains(QStringLiteral(".TXT"))) path += QStringLiteral(".txt");
    // Any answer other than Yes returns without writing and without remembering the folder.
    if (QFileInfo::exists(path) &&
        ui::message(parent, caption, QStringLiteral("Файл %1 уже существует.\rЗаменить?").arg(path),
                    ui::Buttons::YesNo, ui::Icon::Question) != ui::Answer::Yes)
        return;
    // The folder is remembered before the write, so it is kept even when writing fails.
    context.setDialogFolder("sdSaveClbr", QFileInfo(path).absolutePath());
    try {
        instrument::write_calibration_file(path.toStdString(), file);
    } catch (const std::exception& e) {
        ui::message(parent, caption, QString::fromUtf8(e.what()), ui::Buttons::Ok,
                    ui::Icon::Critical);
    }
}

std::optional<instrument::CalibrationFile> open_calibration_file(
    QWidget* parent, page::BenchContext& context, const QString& caption,
    instrument::CalibrationLayout layout) {
    const QString path =
        ui::open_file(parent, {QStringLiteral("Загрузить коэффициенты калибровки"),
                               context.dialogFolder("odOpenClbr"), QString::fromUtf8(kFileFilter)});
    if (path.isEmpty()) return std::nullopt;
    // The folder is remembered as soon as a file is picked, whether or not reading it succeeds.
    context.setDialogFolder("odOpenClbr", QFileInfo(path).absolutePath());
    try {
        instrument::CalibrationFile file = instrument::read_calibration_file(path.toStdString());
        // A file of the other layout is refused with a warning rather than treated as an error.
        if (file.layout != layout) {
            ui::message(parent, caption,
                        QStringLiteral("В файле %1 коэффициенты прибора другого типа.").arg(path),
                        ui::Buttons::Ok, ui::Icon::Warning);
            return std::nullopt;
        }
        return file;
    } catch (const std::exception& e) {
        ui::message(parent, caption, QString::fromUtf8(e.what()), ui::Buttons::Ok,
                    ui::Icon::Critical);
        return std::nullopt;
    }
}

}  // namespace bench::forms
