// Where BenchScope keeps its files. A copy that sits in a folder it may write
// to is portable: "benchscope.ini" and the working folders live next to the
// program. An installed copy (program folder read-only) keeps the settings
// file under the user's XDG config folder and the working folders under the
// XDG data folder, each in a "benchscope" sub-folder.
//
// Read-only resources that ship with the program (plug-ins, language files,
// firmware images, the help file, the bootloader host program) are always
// looked up next to the program; plug-ins are also looked up in the data
// folder so that a user can add some to an installed copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench::shell {

inline constexpr std::string_view kSettingsFileName = "benchscope.ini";
inline constexpr std::string_view kAppFolderName = "benchscope";

// The environment the locations depend on. Empty means unset.
struct PathEnvironment {
    std::string xdg_config_home;
    std::string xdg_data_home;
    std::string home;
};

struct Locations {
    std::string program_dir;    // the folder of the executable
    std::string settings_file;  // benchscope.ini
    std::string data_root;      // parent of the working folders
    bool portable = false;      // settings and working folders next to the program

    // A working folder ("data", "koef", ...) under data_root.
    std::string working_folder(std::string_view name) const;
    // A file or folder shipped next to the program.
    std::string program_file(std::string_view name) const;
    // Folders searched for plug-ins, the program's own first, each once.
    std::vector<std::string> plugin_folders() const;
};

// The working folders, in the order the file dialogs use them: data files,
// PCM, EMF (vector pictures), BMP, logic-analyser setups, settings files,
// generator data, filters, sounds, binary exports, comments, calibration
// files and terminal data.
const std::vector<std::string>& working_folder_names();

// The pure rule. XDG variables that are not absolute paths are ignored, as
// the XDG base-directory rules say; without them the defaults under HOME
// (~/.config, ~/.local/share) apply. With neither, the program folder is the
// only place left and is used even though it is not writable.
Locations resolve_locations(const std::string& program_dir, bool program_dir_writable,
                            const PathEnvironment& env);

// The same with the process environment and a real writability check.
PathEnvironment process_environment();
bool folder_writable(const std::string& folder);
Locations locate(const std::string& program_dir);

// Creates the settings file's folder and every working folder that is
// missing. Returns the folders that could not be created.
std::vector<std::string> ensure_folders(const Locations& locations);

}  // namespace bench::shell
