// The remark window: tabs, and its three commands on the tab shown.
#include "benchscope/forms/remark_window.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "benchscope/page/ui_hooks.h"

namespace {

using bench::forms::TfmRemark;
namespace ui = bench::page::ui;

TEST(RemarkWindow, TabsAndFileCommands) {
    // A bare name gains ".txt", while "b.TxT" and "c.txt.bak" stay as given.
    EXPECT_EQ(bench::forms::remark_file_name("a"), "a.txt");
    EXPECT_EQ(bench::forms::remark_file_name("b.TxT"), "b.TxT");
    EXPECT_EQ(bench::forms::remark_file_name("c.txt.bak"), "c.txt.bak");

    TfmRemark w;
    EXPECT_EQ(w.windowTitle(), "Комментарий");
    EXPECT_GE(w.minimumWidth(), 420);
    // The Motor tab stays hidden until setMotorLayout(true), and showFor falls back to the Osc
    // tab.
    EXPECT_FALSE(w.pcRemark->isTabVisible(TfmRemark::Motor));
    w.showFor(TfmRemark::Motor);  // not a motor layout: the first tab
    EXPECT_EQ(w.currentTab(), TfmRemark::Osc);
    w.setMotorLayout(true);
    w.showFor(TfmRemark::Motor);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.currentTab(), TfmRemark::Motor);
    QTest::keyClicks(w.mmMotor, "Cyl 3 ");
    w.mmMotor->insertPlainText("цилиндр");
    w.setText(TfmRemark::Osc, "осциллограф");

    const QString dir = QDir::temp().filePath("remark_window_test");
    QDir().mkpath(dir);
    QStringList asked;
    ui::Answer answer = ui::Answer::No;
    ui::Hooks hooks = ui::defaults();
    QStringList folders;
    // The save dialog returns "note" with no extension, yet the file lands as note.txt. The
    // folders record what each dialog was opened with.
    hooks.save_file = [&](QWidget*, const ui::FileDialog& d) {
        folders << d.folder;
        return dir + "/note";
    };
    hooks.open_file = [&](QWidget*, const ui::FileDialog&) { return dir + "/note.txt"; };
    hooks.message = [&](QWidget*, const ui::Message& m) {
        asked << m.text;
        return answer;
    };
    ui::ScopedHooks scoped(hooks);
    // The first save asks nothing, because note.txt does not exist yet.
    QTest::mouseClick(w.sbSave, Qt::LeftButton);
    QFile f(dir + "/note.txt");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), "Cyl 3 цилиндр");
    f.close();
    EXPECT_TRUE(asked.isEmpty());
    // Saving again asks first; "No" keeps the file.
    w.setText(TfmRemark::Motor, "другое");
    QTest::mouseClick(w.sbSave, Qt::LeftButton);
    ASSERT_EQ(asked.size(), 1);
    // The first dialog opens with an empty folder, the second in the folder of the file last
    // saved.
    EXPECT_EQ(folders, (QStringList{QString(), dir}));  // the folder of the last file
    EXPECT_EQ(asked[0], "Файл " + dir + "/note.txt уже существует.\rЗаменить?");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), "Cyl 3 цилиндр");
    f.close();
    // Clear, then open: only the tab shown changes.
    QTest::mouseClick(w.sbClear, Qt::LeftButton);
    EXPECT_EQ(w.text(TfmRemark::Motor), "");
    EXPECT_EQ(w.text(TfmRemark::Osc), "осциллограф");
    // Opening reads note.txt into the Motor tab only, and the Osc text stays.
    QTest::mouseClick(w.sbOpen, Qt::LeftButton);
    EXPECT_EQ(w.text(TfmRemark::Motor), "Cyl 3 цилиндр");
    QDir(dir).removeRecursively();
}

}  // namespace
