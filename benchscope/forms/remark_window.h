// The remark window: one free text per measuring page, kept with the page's
// data files, with commands to clear it, read it from a text file and write
// it to one.
#pragma once

#include <QDialog>
#include <QString>

class QPlainTextEdit;
class QTabWidget;
class QToolButton;

namespace bench::forms {

class TfmRemark : public QDialog {
    Q_OBJECT
public:
    // Tab order: the pages of the main window.
    enum Tab { Osc = 0, FFT = 1, Rec = 2, LAN = 3, Motor = 4 };

    explicit TfmRemark(QWidget* parent = nullptr);

    // The motor tab is shown only in the motor-tester layouts.
    void setMotorLayout(bool motor);
    // miEditRemClick: shows the window on the tab of the active page.
    void showFor(Tab tab);

    QString text(Tab tab) const;
    void setText(Tab tab, const QString& text);
    Tab currentTab() const;

    QPlainTextEdit* mmOsc = nullptr;
    QPlainTextEdit* mmFFT = nullptr;
    QPlainTextEdit* mmRec = nullptr;
    QPlainTextEdit* mmLAN = nullptr;
    QPlainTextEdit* mmMotor = nullptr;
    QTabWidget* pcRemark = nullptr;
    QToolButton* sbClear = nullptr;
    QToolButton* sbOpen = nullptr;
    QToolButton* sbSave = nullptr;

    void sbClearClick();
    void sbOpenClick();
    void sbSaveClick();

    // Folders the file dialogs start in (the last file's).
    QString openFolder, saveFolder;

private:
    QPlainTextEdit* memo(Tab tab) const;
    bool motorLayout_ = false;
};

// "name" + ".txt" unless the upper-cased name already holds ".TXT".
QString remark_file_name(const QString& chosen);

}  // namespace bench::forms
