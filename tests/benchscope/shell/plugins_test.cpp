// Plug-in discovery in a fake plug-in folder.
#include "benchscope/shell/plugins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using bench::shell::discover_plugins;

// Makes the parent folders, then writes a one-line shell script to the path. With executable set
// the file gets mode 0755, which is what separates a program from a plain file named "plugin".
void touch(const fs::path& p, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    if (executable) chmod(p.c_str(), 0755);
}

// The shipped root comes before the user root and a missing root goes last. The expected list is
// compared whole, so its order is checked too: "Zeta" ahead of "alpha", then the user's "mine".
TEST(PluginsTest, FoldersWithHelpOrProgram) {
    const fs::path root = fs::path(std::getenv("XDG_CACHE_HOME")) / "plugins_test";
    // Clears files from an earlier run, so discovery sees only the files made below.
    fs::remove_all(root);
    const fs::path shipped = root / "prog/plugins";
    const fs::path user = root / "data/plugins";
    touch(shipped / "Zeta/plugin.chm");
    touch(shipped / "alpha/plugin.hlp");
    touch(shipped / "alpha/plugin", true);
    touch(shipped / "web/plugin.html");
    touch(shipped / "noexec/plugin");       // not executable: no program
    touch(shipped / "nothing/readme.txt");  // neither: no entry
    touch(shipped / ".hidden/plugin.chm");
    touch(shipped / "win/plugin.exe", true);
    touch(user / "alpha/plugin.pdf");  // same name as a shipped one: skipped
    touch(user / "mine/plugin.pdf");
    touch(root / "prog/plugins.txt");  // a file, not a folder

    // The third root does not exist; it adds nothing and does not stop the other two from being
    // read.
    const auto found =
        discover_plugins({shipped.string(), user.string(), (root / "missing").string()});
    std::vector<std::string> names;
    for (const auto& p : found) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "web", "win", "mine"}));

    EXPECT_EQ(found[0].help_file, (shipped / "Zeta/plugin.chm").string());
    // "Zeta" has only a help file, so its program path stays empty.
    EXPECT_TRUE(found[0].executable.empty());
    EXPECT_EQ(found[1].help_file, (shipped / "alpha/plugin.hlp").string());
    EXPECT_EQ(found[1].executable, (shipped / "alpha/plugin").string());
    EXPECT_EQ(found[1].folder, (shipped / "alpha").string());
    EXPECT_EQ(found[3].executable, (shipped / "win/plugin.exe").string());
    EXPECT_EQ(found[4].help_file, (user / "mine/plugin.pdf").string());
}

TEST(PluginsTest, MissingRootGivesNothing) {
    // A root that does not exist and an empty list of roots both give no entries.
    EXPECT_TRUE(discover_plugins({"/nonexistent/plugins"}).empty());
    EXPECT_TRUE(discover_plugins({}).empty());
}

}  // namespace
