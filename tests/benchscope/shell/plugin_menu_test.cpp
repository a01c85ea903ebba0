// Plug-in menus, and that a plug-in is started as a program, never through
// a shell.
#include <QMenu>

#include "tests/benchscope/shell/shell_fixture.h"

namespace shell_test {
namespace {

// Creates the parent folders and writes the text; when asked, it sets mode 0755 so the file can
// run as a program.
void write(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (executable) chmod(p.c_str(), 0755);
}

class PluginMenuTest : public ShellTest {};

TEST_F(PluginMenuTest, HelpAndProgramItems) {
    configure(nlohmann::json::array());
    // Three folders: help only, help plus program, and one with neither, which is skipped, giving
    // two plug-ins.
    const fs::path plugins = dir_ / "prog/plugins";
    write(plugins / "Injector/plugin.chm", "help");
    write(plugins / "Gas & Air/plugin.html", "<html/>");
    write(plugins / "Gas & Air/plugin", "#!/bin/sh\n", true);
    write(plugins / "empty/readme.txt", "");
    auto& w = start();

    ASSERT_EQ(w.plugins().size(), 2u);
    auto* pluginMenu = w.findChild<QMenu*>(QStringLiteral("miQuorvel"));
    ASSERT_NE(pluginMenu, nullptr);
    EXPECT_TRUE(pluginMenu->menuAction()->isVisible());
    // Only the folder with a program gets an item here; its "&" is doubled so Qt shows it rather
    // than taking it as a mnemonic.
    ASSERT_EQ(pluginMenu->actions().size(), 1);
    EXPECT_EQ(pluginMenu->actions()[0]->text(), QStringLiteral("Gas && Air"));
    QStringList helpItems;
    for (QAction* a : w.findChild<QMenu*>(QStringLiteral("miInfo"))->actions())
        if (a->objectName() == QStringLiteral("miHelpPlugin")) helpItems << a->text();
    // Both help files get an item in the info menu, in this order.
    EXPECT_EQ(helpItems, (QStringList{QStringLiteral("Gas && Air"), QStringLiteral("Injector")}));

    // Help files open with the desktop's handler, programs start directly.
    for (QAction* a : w.findChild<QMenu*>(QStringLiteral("miInfo"))->actions())
        if (a->text() == QStringLiteral("Injector")) a->trigger();
    EXPECT_EQ(opened, std::vector<QString>{
                          QString::fromStdString((plugins / "Injector/plugin.chm").string())});
    // The program starts with no arguments.
    pluginMenu->actions()[0]->trigger();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first.toStdString(), (plugins / "Gas & Air/plugin").string());
    EXPECT_TRUE(started[0].second.isEmpty());
}

TEST_F(PluginMenuTest, NoPluginsNoMenu) {
    configure(nlohmann::json::array());
    auto& w = start();
    EXPECT_TRUE(w.plugins().empty());
    // The plug-in menu exists but stays hidden.
    EXPECT_FALSE(w.findChild<QMenu*>(QStringLiteral("miQuorvel"))->menuAction()->isVisible());
}

TEST_F(PluginMenuTest, FolderNamesWithShellCharactersRunTheRightFile) {
    configure(nlohmann::json::array());
    // The default start hook replaces the fixture's one so the plug-in really runs.
    ui::hooks().start_program = ui::defaults().start_program;
    const fs::path plugins = dir_ / "prog/plugins";
    // A shell would split this name, run "touch" and expand $(...).
    const std::string name = "a;touch INJECTED $(touch INJECTED2) `touch INJECTED3` & b";
    // The script writes its own $0 into a file named ran beside it, showing which file was run.
    write(plugins / name / "plugin", "#!/bin/sh\necho \"$0\" > \"$(dirname \"$0\")/ran\"\n", true);
    auto& w = start();
    messages.clear();  // the start-up message of the missing instrument
    ASSERT_EQ(w.plugins().size(), 1u);
    w.miQuorvelPluginClick(w.plugins()[0]);
    const fs::path ran = plugins / name / "ran";
    // Polled, because the program runs apart from the test.
    ASSERT_TRUE(waitFor([&ran] { return fs::exists(ran) && fs::file_size(ran) > 0; }));
    std::ifstream in(ran);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, (plugins / name / "plugin").string());
    // No marker file may appear in the current, plug-in, plug-in's own or program folder, where a
    // shell would have created them.
    for (const fs::path& where : {fs::current_path(), plugins, plugins / name, dir_ / "prog"})
        for (const char* f : {"INJECTED", "INJECTED2", "INJECTED3"})
            EXPECT_FALSE(fs::exists(where / f)) << where / f;
    // Starting the plug-in raised no message.
    EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace shell_test
