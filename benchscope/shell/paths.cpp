/*
 * Turns the program folder, its writability and the XDG and HOME variables into the Locations that
 * say where the settings file and the working folders go, and creates those folders.
 * resolve_locations holds the rule and has no side effects. locate feeds it the real environment
 * and an access() check. ensure_folders then makes the settings file's folder and each working
 * folder. The helpers treat an empty string as unset, and only a path starting with '/' as
 * absolute.
 */
#include "benchscope/shell/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace bench::shell {

namespace {

namespace fs = std::filesystem;

// An empty base returns b unchanged, so join("", "data") gives "data". A slash is added only when
// a does not already end in one, so "/opt/bs/" and "/opt/bs" both give "/opt/bs/data".
std::string join(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string out(a);
    if (out.back() != '/') out += '/';
    out += b;
    return out;
}

bool absolute(const std::string& p) {
    return !p.empty() && p.front() == '/';
}

// An unset variable and one set to the empty string both come back empty, which PathEnvironment
// reads as unset.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string Locations::working_folder(std::string_view name) const {
    return join(data_root, name);
}

std::string Locations::program_file(std::string_view name) const {
    return join(program_dir, name);
}

// When data_root is the same string as program_dir, as in a portable copy, the user's plug-in
// folder equals the program's own and is not added a second time.
std::vector<std::string> Locations::plugin_folders() const {
    std::vector<std::string> out{program_file("plugins")};
    const std::string user = working_folder("plugins");
    if (user != out.front()) out.push_back(user);
    return out;
}

const std::vector<std::string>& working_folder_names() {
    static const std::vector<std::string> names = {"data", "pcm",  "emf",     "bmp", "la",
                                                   "ini",  "gen",  "flt",     "wav", "bin",
                                                   "rem",  "koef", "Terminal"};
    return names;
}

Locations resolve_locations(const std::string& program_dir, bool program_dir_writable,
                            const PathEnvironment& e) {
    Locations loc;
    loc.program_dir = program_dir;
    std::string config_base, data_base;
    // The config base and the data base are chosen independently. An absolute XDG value wins;
    // otherwise HOME with the default suffix is used; otherwise the base stays empty.
    if (absolute(e.xdg_config_home))
        config_base = e.xdg_config_home;
    else if (absolute(e.home))
        config_base = join(e.home, ".config");
    if (absolute(e.xdg_data_home))
        data_base = e.xdg_data_home;
    else if (absolute(e.home))
        data_base = join(e.home, ".local/share");

    // A writable program folder always means portable. A read-only one is still used when either
    // base is missing, for example when HOME is unset and no XDG variable is set.
    loc.portable = program_dir_writable || config_base.empty() || data_base.empty();
    if (loc.portable) {
        loc.settings_file = join(program_dir, kSettingsFileName);
        loc.data_root = program_dir;
    } else {
        // With HOME=/home/u and no XDG variables, this gives
        // /home/u/.config/benchscope/benchscope.ini and /home/u/.local/share/benchscope.
        loc.settings_file = join(join(config_base, kAppFolderName), kSettingsFileName);
        loc.data_root = join(data_base, kAppFolderName);
    }
    return loc;
}

PathEnvironment process_environment() {
    return {env("XDG_CONFIG_HOME"), env("XDG_DATA_HOME"), env("HOME")};
}

bool folder_writable(const std::string& folder) {
    // The folder needs both write and search permission, because adding entries inside a folder
    // needs both. An empty path counts as not writable.
    return !folder.empty() && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

Locations locate(const std::string& program_dir) {
    return resolve_locations(program_dir, folder_writable(program_dir), process_environment());
}

std::vector<std::string> ensure_folders(const Locations& locations) {
    std::vector<std::string> failed;
    auto make = [&failed](const std::string& dir) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        // A folder counts as made only when no error was reported and it is a directory
        // afterwards. Failures are collected rather than thrown, so the caller gets all of them at
        // once.
        if (ec || !fs::is_directory(dir, ec)) failed.push_back(dir);
    };
    make(fs::path(locations.settings_file).parent_path().string());
    for (const std::string& name : working_folder_names()) make(locations.working_folder(name));
    return failed;
}

}  // namespace bench::shell
