/*
 * Routes message boxes, file dialogs, opening a document and starting a program through a
 * replaceable Hooks table, and defines its desktop versions on QMessageBox, QFileDialog,
 * QDesktopServices and QProcess. hooks() keeps one function-local static table, filled from
 * defaults() on first use. Each public call looks up the current member and calls it. When that
 * member has been emptied, the call returns a fixed fallback instead. qt_filter converts
 * pipe-separated filters into Qt's ";;" form, and both default file dialogs use it.
 */
#include "benchscope/page/ui_hooks.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>

namespace bench::page::ui {

namespace {

// The "\r\n" pairs are replaced before lone "\r", so "a\r\nb" yields one break, not two.
QString display_text(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// Any result other than the Yes button counts as No, including a box closed without a choice. No
// is also the default button, so Enter answers No.
Answer default_message(QWidget* parent, const Message& m) {
    QMessageBox box(parent);
    box.setWindowTitle(m.caption);
    box.setText(display_text(m.text));
    switch (m.icon) {
        case Icon::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case Icon::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case Icon::Critical:
            box.setIcon(QMessageBox::Critical);
            break;
        case Icon::Question:
            box.setIcon(QMessageBox::Question);
            break;
    }
    if (m.buttons == Buttons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes ? Answer::Yes : Answer::No;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return Answer::Ok;
}

QString default_open(QWidget* parent, const FileDialog& d) {
    return QFileDialog::getOpenFileName(parent, d.caption, d.folder, qt_filter(d.filter));
}

QString default_save(QWidget* parent, const FileDialog& d) {
    // BenchScope asks its own replace question, so the dialog must not.
    return QFileDialog::getSaveFileName(parent, d.caption, d.folder, qt_filter(d.filter), nullptr,
                                        QFileDialog::DontConfirmOverwrite);
}

bool default_open_document(const QString& file) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(file));
}

bool default_start(const QString& program, const QStringList& arguments, const QString& folder) {
    return QProcess::startDetached(program, arguments, folder);
}

}  // namespace

Hooks defaults() {
    return {default_message, default_open, default_save, default_open_document, default_start};
}

// The static is built once. Members assigned through the returned reference stay in force for the
// rest of the program, or until a ScopedHooks restores them.
Hooks& hooks() {
    static Hooks h = defaults();
    return h;
}

Answer message(QWidget* parent, const QString& caption, const QString& text, Buttons buttons,
               Icon icon) {
    const Message m{caption, text, buttons, icon};
    // An emptied message hook falls back to the cautious answer: No for a YesNo question, Ok
    // otherwise.
    if (hooks().message) return hooks().message(parent, m);
    return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
}

QString open_file(QWidget* parent, const FileDialog& dialog) {
    return hooks().open_file ? hooks().open_file(parent, dialog) : QString();
}

QString save_file(QWidget* parent, const FileDialog& dialog) {
    return hooks().save_file ? hooks().save_file(parent, dialog) : QString();
}

bool open_document(const QString& file) {
    return hooks().open_document ? hooks().open_document(file) : false;
}

bool start_program(const QString& program, const QStringList& arguments,
                   const QString& working_folder) {
    return hooks().start_program ? hooks().start_program(program, arguments, working_folder)
                                 : false;
}

QString qt_filter(const QString& filter) {
    // A filter without '|' is taken as already in Qt form and returned unchanged.
    if (!filter.contains(QLatin1Char('|'))) return filter;
    // "Name (*.txt)|*.TXT": Qt reads the patterns from the parentheses and
    // matches them with case on this system, so both spellings go there.
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList out;
    // The parts come in name/pattern pairs. A trailing name without patterns gets "*". Example:
    // "Текстовые файлы (*.txt)|*.TXT|Все файлы (*.*)|*.*" becomes "Текстовые файлы (*.txt
    // *.TXT);;Все файлы (*.*)". The lower and upper forms of "*.*" are identical, so it is listed
    // once.
    for (int i = 0; i < parts.size(); i += 2) {
        QString name = parts[i];
        const int paren = name.indexOf(QLatin1Char('('));
        // Only text before a '(' after the first character is cut. A name that begins with '(' is
        // kept whole.
        if (paren > 0) name = name.left(paren).trimmed();
        QStringList patterns;
        const QString given = i + 1 < parts.size() ? parts[i + 1] : QStringLiteral("*");
        for (const QString& p : given.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            for (const QString& v : {p.toLower(), p.toUpper()})
                if (!patterns.contains(v)) patterns << v;
        }
        out << QStringLiteral("%1 (%2)").arg(name, patterns.join(QLatin1Char(' ')));
    }
    return out.join(QStringLiteral(";;"));
}

}  // namespace bench::page::ui
