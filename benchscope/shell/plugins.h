// Plug-ins: programs that ship in their own sub-folder of "plugins/". A
// folder with a help file (plugin.chm or plugin.hlp as the Windows program
// had them; plugin.html, plugin.htm or plugin.pdf as well) gets an item in
// the information menu; a folder with an executable "plugin" (or
// "plugin.exe") gets an item in the plug-in menu that runs it.
#pragma once

#include <string>
#include <vector>

namespace bench::shell {

struct PluginEntry {
    std::string name;        // the folder's name, as the menu shows it
    std::string folder;      // full path of the folder
    std::string help_file;   // full path, or empty
    std::string executable;  // full path, or empty
    friend bool operator==(const PluginEntry&, const PluginEntry&) = default;
};

// Help file names in the order they are looked for.
const std::vector<std::string>& plugin_help_names();
// Executable names in the order they are looked for.
const std::vector<std::string>& plugin_program_names();

// Every sub-folder of each of `roots` (missing roots are skipped) that holds
// a help file or a program, sorted by name within a root; a name already
// found in an earlier root is not repeated. Hidden folders (".name") are
// passed over. Never throws.
std::vector<PluginEntry> discover_plugins(const std::vector<std::string>& roots);

}  // namespace bench::shell
