// The independent side of compound-file tests: python3-olefile (through
// cfb_tool.py) lists a file and dumps its streams, so what we wrote is read
// back by a reader we did not write.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace storage::test {

// An element tree: stream path -> contents, and the storage paths. Paths are
// element names joined with "/".
struct Tree {
    std::map<std::string, std::string> streams;
    std::vector<std::string> storages;
};

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A python3 that has olefile, or empty.
inline std::string python() {
    static const std::string found = [] {
        for (const char* candidate : {"/usr/bin/python3", "python3"}) {
            const std::string cmd = std::string(candidate) + " -c 'import olefile' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) == 0) return std::string(candidate);
        }
        return std::string();
    }();
    return found;
}

inline std::string tool() {
    const char* src = std::getenv("SCOPE_TEST_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/platform/storage/cfb_tool.py";
}

#define REQUIRE_OLEFILE()                                                                  \
    if (::storage::test::python().empty()) GTEST_SKIP() << "python3 with olefile missing"; \
    static_assert(true)

inline bool runTool(const std::string& args) {
    const std::string cmd = python() + " " + tool() + " " + args;
    return std::system(cmd.c_str()) == 0;
}

// A dump directory written by cfb_tool.py (from olefile or from its writer).
inline Tree readDump(const std::filesystem::path& dir) {
    Tree t;
    std::ifstream in(dir / "listing.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind, path;
        std::getline(ls, kind, '\t');
        std::getline(ls, path, '\t');
        if (kind == "storage") {
            t.storages.push_back(path);
        } else if (kind == "stream") {
            size_t size = 0, n = 0;
            ls >> size >> n;
            t.streams[path] = readFile(dir / (std::to_string(n) + ".bin"));
            EXPECT_EQ(t.streams[path].size(), size) << path;
        }
    }
    std::sort(t.storages.begin(), t.storages.end());
    return t;
}

// What olefile sees in `file` (dumped to `dir`); false when it cannot read it.
inline bool olefileTree(const std::filesystem::path& file, const std::filesystem::path& dir,
                        Tree* tree) {
    std::filesystem::remove_all(dir);
    if (!runTool("dump " + file.string() + " " + dir.string())) return false;
    *tree = readDump(dir);
    std::filesystem::remove_all(dir);
    return true;
}

}  // namespace storage::test
