/*
 * Scans plug-in roots for sub-folders that hold a help file or an executable, and turns each one
 * into a PluginEntry for the menus. discover_plugins walks the roots in turn. For each folder it
 * uses first_existing to pick the first matching help name and the first executable program name.
 * It sorts each root's finds by name and skips names that an earlier root already supplied.
 * Filesystem errors go through error_code, so they end a scan or skip an entry instead of
 * throwing.
 */
#include "benchscope/shell/plugins.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

namespace bench::shell {

namespace {
namespace fs = std::filesystem;

// An error, such as a missing or unreadable path, counts as not a regular file.
bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Returns the first entry of names, in list order, that is a regular file in folder. When
// need_exec is set, it must also be executable by this process. The result is empty when none
// qualifies, so with both plugin.chm and plugin.pdf present, plugin.chm wins.
std::string first_existing(const fs::path& folder, const std::vector<std::string>& names,
                           bool need_exec) {
    for (const std::string& n : names) {
        const fs::path p = folder / n;
        if (!regular_file(p)) continue;
        if (need_exec && ::access(p.c_str(), X_OK) != 0) continue;
        return p.string();
    }
    return {};
}
}  // namespace

const std::vector<std::string>& plugin_help_names() {
    static const std::vector<std::string> names = {"plugin.chm", "plugin.hlp", "plugin.html",
                                                   "plugin.htm", "plugin.pdf"};
    return names;
}

const std::vector<std::string>& plugin_program_names() {
    static const std::vector<std::string> names = {"plugin", "plugin.exe"};
    return names;
}

std::vector<PluginEntry> discover_plugins(const std::vector<std::string>& roots) {
    std::vector<PluginEntry> out;
    std::set<std::string> seen;
    for (const std::string& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        std::vector<PluginEntry> here;
        // An error opening or advancing the iterator ends this root's scan quietly; entries
        // already found in it are kept.
        for (fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end; it.increment(ec)) {
            std::error_code ec2;
            if (!it->is_directory(ec2)) continue;
            const std::string name = it->path().filename().string();
            // seen holds only names from earlier roots, because it is filled after this root's
            // loop ends.
            if (name.empty() || name.front() == '.' || seen.count(name)) continue;
            PluginEntry e;
            e.name = name;
            e.folder = it->path().string();
            e.help_file = first_existing(it->path(), plugin_help_names(), false);
            e.executable = first_existing(it->path(), plugin_program_names(), true);
            if (e.help_file.empty() && e.executable.empty()) continue;
            here.push_back(std::move(e));
        }
        // The sort is a plain byte-wise string compare, so "Zeta" comes before "alpha".
        std::sort(here.begin(), here.end(),
                  [](const PluginEntry& a, const PluginEntry& b) { return a.name < b.name; });
        for (PluginEntry& e : here) {
            seen.insert(e.name);
            out.push_back(std::move(e));
        }
    }
    return out;
}

}  // namespace bench::shell
