/*
 * Keeps a separate remark for each page in a non-modal window of tabbed plain-text editors, with
 * the motor tester tab shown only in the motor layout. The Tab values serve directly as tab
 * indices, and the three tool buttons clear, load or save whichever tab is current, each of open
 * and save remembering its own last folder.
 */
#include "benchscope/forms/remark_window.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "benchscope/page/ui_hooks.h"

namespace bench::forms {

namespace ui = bench::page::ui;

namespace {
const QString kFilter = QStringLiteral("Текстовые файлы (*.txt)|*.TXT|Все файлы (*.*)|*.*");
// A remark is a few lines; a bigger file is not one.
constexpr qint64 kMaxRemarkBytes = 16 * 1024 * 1024;
}  // namespace

// ".txt" is appended only when ".TXT" appears nowhere in the name, in any case: "notes" becomes
// "notes.txt", while "a.TxT" and "b.txt.bak" stay as they are.
QString remark_file_name(const QString& chosen) {
    if (chosen.toUpper().contains(QStringLiteral(".TXT"))) return chosen;
    return chosen + QStringLiteral(".txt");
}

TfmRemark::TfmRemark(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("fmRemark"));
    setWindowTitle(QStringLiteral("Комментарий"));
    setModal(false);
    setMinimumSize(420, 200);
    auto* layout = new QVBoxLayout(this);
    auto* buttons = new QHBoxLayout;
    auto button = [&](QToolButton*& b, const char* name, const QString& hint, const QString& face) {
        b = new QToolButton(this);
        b->setObjectName(QString::fromLatin1(name));
        b->setToolTip(hint);
        b->setText(face);
        buttons->addWidget(b);
    };
    button(sbClear, "sbClear", QStringLiteral("Очистить текущий комментарий"),
           QStringLiteral("Очистить"));
    button(sbOpen, "sbOpen", QStringLiteral("Открыть текущий комментарий из текстового файла"),
           QStringLiteral("Открыть…"));
    button(sbSave, "sbSave", QStringLiteral("Сохранить текущий комментарий в текстовом файле"),
           QStringLiteral("Сохранить…"));
    buttons->addStretch();
    layout->addLayout(buttons);
    pcRemark = new QTabWidget(this);
    pcRemark->setObjectName(QStringLiteral("pcRemark"));
    auto page = [&](QPlainTextEdit*& m, const char* name, const QString& title) {
        m = new QPlainTextEdit(pcRemark);
        m->setObjectName(QString::fromLatin1(name));
        pcRemark->addTab(m, title);
    };
    // Tabs are added in the order of the Tab values, since showFor, currentTab and setTabVisible
    // use those values as indices.
    page(mmOsc, "mmOsc", QStringLiteral("Осциллограф"));
    page(mmFFT, "mmFFT", QStringLiteral("Спектр анализатор"));
    page(mmRec, "mmRec", QStringLiteral("Самописец"));
    page(mmLAN, "mmLAN", QStringLiteral("Логический анализатор"));
    page(mmMotor, "mmMotor", QStringLiteral("Мотор-тестер"));
    pcRemark->setTabVisible(Motor, false);
    layout->addWidget(pcRemark);
    connect(sbClear, &QToolButton::clicked, this, &TfmRemark::sbClearClick);
    connect(sbOpen, &QToolButton::clicked, this, &TfmRemark::sbOpenClick);
    connect(sbSave, &QToolButton::clicked, this, &TfmRemark::sbSaveClick);
}

void TfmRemark::setMotorLayout(bool motor) {
    motorLayout_ = motor;
    pcRemark->setTabVisible(Motor, motor);
}

void TfmRemark::showFor(Tab tab) {
    // A request for the motor tab outside the motor layout, where that tab is hidden, shows the
    // oscilloscope tab instead.
    if (tab == Motor && !motorLayout_) tab = Osc;
    pcRemark->setCurrentIndex(tab);
    // raise and activateWindow bring an already open non-modal window to the front.
    show();
    raise();
    activateWindow();
}

QPlainTextEdit* TfmRemark::memo(Tab tab) const {
    switch (tab) {
        case Osc:
            return mmOsc;
        case FFT:
            return mmFFT;
        case Rec:
            return mmRec;
        case LAN:
            return mmLAN;
        case Motor:
            return mmMotor;
    }
    // Reached only for a value outside the enum.
    return mmOsc;
}

QString TfmRemark::text(Tab tab) const {
    return memo(tab)->toPlainText();
}
void TfmRemark::setText(Tab tab, const QString& t) {
    memo(tab)->setPlainText(t);
}
TfmRemark::Tab TfmRemark::currentTab() const {
    return static_cast<Tab>(pcRemark->currentIndex());
}

void TfmRemark::sbClearClick() {
    memo(currentTab())->clear();
}

void TfmRemark::sbOpenClick() {
    const QString name = ui::open_file(this, {QString(), openFolder, kFilter});
    if (name.isEmpty()) return;
    // The folder is remembered even when reading then fails.
    openFolder = QFileInfo(name).absolutePath();
    QFile f(name);
    // Files over 16 MiB are refused with the same message as a failed open.
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxRemarkBytes) {
        ui::message(this, windowTitle(), QStringLiteral("Не удалось прочитать файл %1").arg(name),
                    ui::Buttons::Ok, ui::Icon::Warning);
        return;
    }
    const QByteArray bytes = f.readAll();
    // Files written here are UTF-8; one from the Windows program is in its
    // code page, which the decoder's failure gives away.
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) {
        QStringDecoder cp1251("windows-1251");
        // If windows-1251 is unavailable, the bytes are taken as Latin-1.
        text = cp1251.isValid() ? QString(cp1251.decode(bytes)) : QString::fromLatin1(bytes);
    }
    // Line ends become "\n"; the loaded text replaces the current tab's remark rather than adding
    // to it.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    memo(currentTab())->setPlainText(text);
}

void TfmRemark::sbSaveClick() {
    QString name = ui::save_file(this, {QString(), saveFolder, kFilter});
    if (name.isEmpty()) return;
    // The extension is added before the existence check, so the overwrite question concerns the
    // file that is really written.
    name = remark_file_name(name);
    saveFolder = QFileInfo(name).absolutePath();
    if (QFileInfo::exists(name) &&
        ui::message(this, windowTitle(),
                    QStringLiteral("Файл %1 уже существует.\rЗаменить?").arg(name),
                    ui::Buttons::YesNo, ui::Icon::Question) != ui::Answer::Yes)
        return;
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves an existing file as it was; the text goes out as UTF-8, the encoding
    // sbOpenClick tries first.
    QSaveFile f(name);
    if (!f.open(QIODevice::WriteOnly) || f.write(text(currentTab()).toUtf8()) < 0 || !f.commit())
        ui::message(this, windowTitle(), QStringLiteral("Не удалось записать файл %1").arg(name),
                    ui::Buttons::Ok, ui::Icon::Warning);
}

}  // namespace bench::forms
