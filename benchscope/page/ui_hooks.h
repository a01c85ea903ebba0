// The few calls through which BenchScope talks to the user and to the
// desktop outside its own windows: message boxes, file dialogs, opening a
// document with its default program, and starting another program. They go
// through replaceable functions so that tests (and unattended runs such as
// the demo screenshot) answer them without a modal dialog.
//
// Message texts use "\r" as the line break, as the settings and language
// files have them; the default message box shows them as line breaks.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace bench::page::ui {

enum class Buttons { Ok, YesNo };
enum class Icon { Information, Warning, Critical, Question };
enum class Answer { Ok, Yes, No };

struct Message {
    QString caption;
    QString text;
    Buttons buttons = Buttons::Ok;
    Icon icon = Icon::Information;
};

struct FileDialog {
    QString caption;
    QString folder;
    QString filter;  // "Текстовые файлы (*.txt)|*.TXT|Все файлы (*.*)|*.*" style or Qt style
};

struct Hooks {
    std::function<Answer(QWidget* parent, const Message&)> message;
    // The chosen file, or empty when cancelled.
    std::function<QString(QWidget* parent, const FileDialog&)> open_file;
    std::function<QString(QWidget* parent, const FileDialog&)> save_file;
    std::function<bool(const QString& file)> open_document;
    // Starts `program` with `arguments` as separate words, no shell, detached.
    std::function<bool(const QString& program, const QStringList& arguments,
                       const QString& working_folder)>
        start_program;
};

// The hooks in force. Replace members to redirect them; defaults() gives
// the desktop versions.
Hooks& hooks();
Hooks defaults();

// Replaces the hooks for a scope and puts the previous ones back.
class ScopedHooks {
public:
    explicit ScopedHooks(Hooks replacement) : saved_(hooks()) { hooks() = std::move(replacement); }
    ~ScopedHooks() { hooks() = saved_; }
    ScopedHooks(const ScopedHooks&) = delete;
    ScopedHooks& operator=(const ScopedHooks&) = delete;

private:
    Hooks saved_;
};

Answer message(QWidget* parent, const QString& caption, const QString& text,
               Buttons buttons = Buttons::Ok, Icon icon = Icon::Information);
QString open_file(QWidget* parent, const FileDialog& dialog);
QString save_file(QWidget* parent, const FileDialog& dialog);
bool open_document(const QString& file);
bool start_program(const QString& program, const QStringList& arguments,
                   const QString& working_folder = {});

// "Name (*.a)|*.A|Other (*.*)|*.*" (the Windows program's filters) to Qt's
// "Name (*.a);;Other (*.*)".
QString qt_filter(const QString& filter);

}  // namespace bench::page::ui
