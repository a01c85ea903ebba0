// Where benchscope.ini and the working folders go.
#include "benchscope/shell/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using bench::shell::Locations;
using bench::shell::PathEnvironment;
using bench::shell::resolve_locations;

// A writable program folder makes the setup portable: settings, working folders and the one
// plug-in folder sit beside the program, and the environment values are not used.
TEST(PathsTest, WritableProgramFolderIsPortable) {
    const Locations l =
        resolve_locations("/opt/bench/bin", true, {"/x/config", "/x/data", "/home/u"});
    EXPECT_TRUE(l.portable);
    EXPECT_EQ(l.settings_file, "/opt/bench/bin/benchscope.ini");
    EXPECT_EQ(l.working_folder("koef"), "/opt/bench/bin/koef");
    EXPECT_EQ(l.plugin_folders(), std::vector<std::string>{"/opt/bench/bin/plugins"});
}

TEST(PathsTest, ReadOnlyProgramFolderUsesTheXdgFolders) {
    struct Case {
        const char* name;
        PathEnvironment env;
        const char* settings;
        const char* data;
    };
    // Settings go to <config>/benchscope and data to <data>/benchscope; empty or relative XDG
    // values fall back to .config and .local/share under the home in the third field.
    const Case cases[] = {
        {"xdg set",
         {"/x/config", "/x/data", "/home/u"},
         "/x/config/benchscope/benchscope.ini",
         "/x/data/benchscope"},
        {"xdg unset",
         {"", "", "/home/u"},
         "/home/u/.config/benchscope/benchscope.ini",
         "/home/u/.local/share/benchscope"},
        // Relative XDG values are invalid and ignored.
        {"xdg relative",
         {"cfg", "dat", "/home/u"},
         "/home/u/.config/benchscope/benchscope.ini",
         "/home/u/.local/share/benchscope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Locations l = resolve_locations("/usr/bin", false, c.env);
        EXPECT_FALSE(l.portable);
        EXPECT_EQ(l.settings_file, c.settings);
        EXPECT_EQ(l.data_root, c.data);
        EXPECT_EQ(l.working_folder("data"), std::string(c.data) + "/data");
        // Shipped files stay beside the program; user plug-ins may be added.
        EXPECT_EQ(l.program_file("Hex/osc_usb15_enc.hex"), "/usr/bin/Hex/osc_usb15_enc.hex");
        EXPECT_EQ(l.plugin_folders(),
                  (std::vector<std::string>{"/usr/bin/plugins", std::string(c.data) + "/plugins"}));
    }
}

TEST(PathsTest, NoHomeAtAllFallsBackToTheProgramFolder) {
    // With no XDG values and no home, the settings file falls back beside the program even though
    // that folder is marked not writable.
    const Locations l = resolve_locations("/usr/bin", false, {"", "", ""});
    EXPECT_EQ(l.settings_file, "/usr/bin/benchscope.ini");
}

TEST(PathsTest, EnsureFoldersCreatesEveryWorkingFolder) {
    namespace fs = std::filesystem;
    // XDG_CACHE_HOME gives a scratch root; clearing it first keeps folders from an earlier run
    // from passing the checks.
    const fs::path root = fs::path(std::getenv("XDG_CACHE_HOME")) / "paths_test";
    fs::remove_all(root);
    const Locations l = resolve_locations((root / "prog").string(), false,
                                          {(root / "cfg").string(), (root / "dat").string(), ""});
    // An empty result from ensure_folders reports no failure; the settings folder and each working
    // folder under the data root must then exist.
    EXPECT_TRUE(bench::shell::ensure_folders(l).empty());
    EXPECT_TRUE(fs::is_directory(root / "cfg/benchscope"));
    for (const std::string& name : bench::shell::working_folder_names())
        EXPECT_TRUE(fs::is_directory(root / "dat/benchscope" / name)) << name;
    // folder_writable is true for an existing folder and false for one that does not exist.
    EXPECT_TRUE(bench::shell::folder_writable((root / "dat").string()));
    EXPECT_FALSE(bench::shell::folder_writable((root / "missing").string()));
}

}  // namespace
