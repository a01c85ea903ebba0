// Small helpers shared by the scopecli tests, which run the program through
// the shell and read the files it writes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace clitest {

// `s` as one single-quoted shell word.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sigrok-cli on PATH, or empty when there is none (the oracle tests
// are skipped then).
inline std::string sigrok_cli() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/sigrok-cli";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs `program` with `args` in the folder `dir` of one test case: its own
// registry files and lock folder, SCOPE_SIM set to `sim`, stdin empty.
// stdout and stderr land in `out` and `err`; answers the exit status, or -1
// when the program did not exit.
inline int run_scopecli(const std::string& program, const std::string& dir,
                        const std::vector<std::string>& args, const std::string& sim,
                        std::string& out, std::string& err) {
    std::string command = "env XDG_RUNTIME_DIR=" + quote(dir + "/run") +
                          " SCOPE_REGISTRY_USER=" + quote(dir + "/user.json") +
                          " SCOPE_REGISTRY_SYSTEM=" + quote(dir + "/system.json") +
                          " SCOPE_SIM=" + quote(sim) + " " + quote(program);
    for (const auto& a : args) command += " " + quote(a);
    command += " >" + quote(dir + "/out") + " 2>" + quote(dir + "/err") + " </dev/null";
    const int status = std::system(command.c_str());
    out = slurp(dir + "/out");
    err = slurp(dir + "/err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace clitest
