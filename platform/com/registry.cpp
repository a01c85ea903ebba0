/*
 * Implements the registry calls over two JSON hive files, one for the user and one for the
 * machine. Handles are heap records of root, path and access. They are tracked in a set, so a
 * pointer not in that set answers ERROR_INVALID_HANDLE. Reads go through a per-file cache of
 * parsed trees, checked against the file's identity and timestamp. Every change goes through
 * modifyHive, which locks, re-reads, edits and replaces the file by rename. Names match
 * case-insensitively in ASCII, and readLocations and writeLocation serve the classes root as a
 * merge of both hives' Software\Classes.
 */
#include "platform/com/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

using nlohmann::json;

// A handle's record: the predefined root it hangs under, the key path relative to that root
// (without the Software\Classes prefix for the classes root) and the access it was opened with.
// Only pointers held in g_handles are accepted as handles.
struct HKEY__ {
    int root;  // 0 classes root, 1 current user, 2 local machine
    std::vector<std::string> path;
    REGSAM access;
};

namespace {

// Values match what predefinedRoot returns and what HKEY__::root holds.
enum Root { kClasses = 0, kUser = 1, kMachine = 2 };
enum class Hive { User, System };
using Path = std::vector<std::string>;

// Longest key name component that splitPath accepts; a longer one answers ERROR_INVALID_PARAMETER.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
// Path inside both hives under which the classes root lives.
const Path kClassesPrefix{"Software", "Classes"};

// ASCII-only folding: bytes outside A–Z are left as they are, including every byte of a multi-byte
// UTF-8 sequence, so non-ASCII letters of different case stay distinct names.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// ---- files -------------------------------------------------------------------

std::string envOr(const char* name) {
    // An unset variable and one set to the empty string both give an empty result, which callers
    // treat as unset.
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string hivePath(Hive hive) {
    // The environment is read on every call, so changing a variable redirects all later loads and
    // writes.
    return hive == Hive::User ? com::reg::userFile() : com::reg::systemFile();
}

// Checks one stored value. String types and the hex-encoded REG_BINARY and REG_NONE need string
// data. Numbers must be non-negative integers, since negative ones parse as signed and fail
// is_number_unsigned. A REG_DWORD must fit in 32 bits, so 4294967296 fails. Any other type name
// rejects the whole file.
bool validValue(const json& v) {
    if (!v.is_object() || !v.contains("type") || !v.contains("data") || !v["type"].is_string())
        return false;
    const std::string& t = v["type"].get_ref<const std::string&>();
    const json& d = v["data"];
    if (t == "REG_SZ" || t == "REG_EXPAND_SZ" || t == "REG_BINARY" || t == "REG_NONE")
        return d.is_string();
    if (t == "REG_DWORD") return d.is_number_unsigned() && d.get<uint64_t>() <= 0xFFFFFFFFu;
    if (t == "REG_QWORD") return d.is_number_unsigned();
    return false;
}

// Recursively checks a key node and refuses nesting deeper than 512 to bound the recursion. Both
// members are optional. Sub-key names must be non-empty and free of backslashes, since splitPath
// could never address such names.
bool validNode(const json& node, int depth) {
    if (depth > 512 || !node.is_object()) return false;
    if (node.contains("values")) {
        const json& values = node["values"];
        if (!values.is_object()) return false;
        for (auto& [name, v] : values.items())
            if (!validValue(v)) return false;
    }
    if (node.contains("keys")) {
        const json& keys = node["keys"];
        if (!keys.is_object()) return false;
        for (auto& [name, k] : keys.items())
            if (name.empty() || name.find('\\') != std::string::npos || !validNode(k, depth + 1))
                return false;
    }
    return true;
}

// Every node this code creates carries both members, though nodes read from a file may lack either
// one.
json emptyNode() {
    return json{{"values", json::object()}, {"keys", json::object()}};
}

// Reads a hive file. A missing file is an empty hive; anything unparsable is ERROR_BADDB.
LONG readFile(const std::string& path, json* root) {
    // A missing file, or a missing directory on its path, is an empty hive, so nothing needs
    // creating before the first read. EACCES maps to ERROR_ACCESS_DENIED and any other open
    // failure to ERROR_CANTREAD.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (errno == ENOENT || errno == ENOTDIR) {
            *root = emptyNode();
            return ERROR_SUCCESS;
        }
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) return ERROR_CANTREAD;
    // A zero-length file counts as an empty hive rather than as a parse error.
    if (text.empty()) {
        *root = emptyNode();
        return ERROR_SUCCESS;
    }
    // Parsing without exceptions yields a discarded value on bad input. The document must also
    // carry the format tag and a root that passes validNode, otherwise the call answers
    // ERROR_BADDB.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() ||
        doc.value("format", "") != "scopesuite-registry" || !doc.contains("root") ||
        !validNode(doc["root"], 0))
        return ERROR_BADDB;
    *root = std::move(doc["root"]);
    return ERROR_SUCCESS;
}

// Cache of parsed hives, refreshed when the file changes (a rename gives a new inode).
struct CacheEntry {
    // Device, inode, size and modification time of the file the tree was parsed from; all of them
    // must match a fresh stat for the cached tree to be reused.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    // Shared and immutable, so a reader keeps a consistent tree even after a later load replaces
    // this entry.
    std::shared_ptr<const json> root;
};
std::mutex g_cacheMutex;
std::map<std::string, CacheEntry> g_cache;

// The stat runs before the read, so if the file changes in between, the cache stores an older stat
// with newer content and the next call simply re-reads. A missing file is never cached; its empty
// hive is rebuilt on each call.
LONG loadHive(Hive hive, std::shared_ptr<const json>* out) {
    std::string path = hivePath(hive);
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    {
        std::lock_guard lock(g_cacheMutex);
        auto it = g_cache.find(path);
        if (exists && it != g_cache.end() && it->second.dev == st.st_dev &&
            it->second.ino == st.st_ino && it->second.size == st.st_size &&
            it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
            it->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
            *out = it->second.root;
            return ERROR_SUCCESS;
        }
    }
    // The file is read and parsed without holding g_cacheMutex; only the lookup and the store take
    // it.
    auto root = std::make_shared<json>();
    LONG rc = readFile(path, root.get());
    if (rc != ERROR_SUCCESS) return rc;
    if (exists) {
        std::lock_guard lock(g_cacheMutex);
        g_cache[path] = CacheEntry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, root};
    }
    *out = root;
    return ERROR_SUCCESS;
}

// Creates dir and its missing parents, parents first; an existing non-directory fails. EEXIST is
// accepted, so a directory another process created meanwhile does not fail the call. Example:
// "/a/b" with "/a" missing makes "/a", then "/a/b".
bool makeDirs(const std::string& dir, mode_t mode) {
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash), mode))
        return false;
    return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

// Permission and read-only filesystem errors become ERROR_ACCESS_DENIED; everything else becomes
// ERROR_CANTWRITE.
LONG errnoToError(int e) {
    return e == EACCES || e == EPERM || e == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
}

// Applies change to a hive under the file lock: lock, re-read, change, write a
// temporary file and rename it over the hive.
LONG modifyHive(Hive hive, const std::function<LONG(json& root)>& change) {
    // The change callback sees the freshly read tree, not the cached one. It may return an error
    // to abandon the change, and nothing is written then. A hive that fails to parse (ERROR_BADDB)
    // is therefore never replaced.
    std::string path = hivePath(hive);
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    // The user's directory is created private (0700), the machine's readable by all (0755).
    if (!makeDirs(dir, hive == Hive::User ? 0700 : 0755)) return errnoToError(errno);
    std::string lockPath = path + ".lock";
    // Each call opens its own descriptor on the lock file. flock locks belong to the open file
    // description, so this serializes writers in other processes and in other threads of this one.
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return errnoToError(errno);
    // Retries when a signal interrupts the wait.
    while (::flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(lockFd);
            return ERROR_CANTWRITE;
        }
    }
    auto unlock = [&] {
        ::flock(lockFd, LOCK_UN);
        ::close(lockFd);
    };
    json root;
    // Re-reading under the lock picks up changes other writers made since the caller's cached
    // read.
    LONG rc = readFile(path, &root);
    if (rc == ERROR_SUCCESS) rc = change(root);
    if (rc != ERROR_SUCCESS) {
        unlock();
        return rc;
    }
    json doc{{"format", "scopesuite-registry"}, {"version", 1}, {"root", std::move(root)}};
    // The replace handler writes invalid UTF-8 in names or strings as U+FFFD instead of throwing.
    std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // The pid suffix keeps temporaries of different processes apart; threads of one process share
    // the name but hold the lock in turn.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        rc = errnoToError(errno);
        unlock();
        return rc;
    }
    ::fchmod(fd, 0600);
    size_t done = 0;
    // Loops over short writes. A failed or zero-length write stops the loop, and the size check
    // below then fails.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // fsync before rename puts the new content on disk before it replaces the old file. A failed
    // close also counts as failure.
    bool ok = done == text.size() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    // rename replaces the hive in one step, so readers see the old file or the new one, never a
    // partial one. The new inode also invalidates the loadHive cache entry. On any failure the
    // temporary is removed and the old hive stays.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        unlock();
        return ERROR_CANTWRITE;
    }
    unlock();
    return ERROR_SUCCESS;
}

// ---- tree navigation ----------------------------------------------------------

const json* childKey(const json& node, const std::string& name) {
    // Linear scan comparing ASCII-lowered names that returns the first match; a node without a
    // keys member has no children.
    auto keys = node.find("keys");
    if (keys == node.end()) return nullptr;
    std::string l = lower(name);
    for (auto it = keys->begin(); it != keys->end(); ++it)
        if (lower(it.key()) == l) return &it.value();
    return nullptr;
}

json* childKey(json& node, const std::string& name) {
    // Reuses the const lookup; the result points into the caller's mutable node.
    return const_cast<json*>(childKey(static_cast<const json&>(node), name));
}

// Walks one component at a time; an empty path yields the root itself.
const json* findKey(const json& root, const Path& path) {
    const json* node = &root;
    for (const std::string& name : path) {
        node = childKey(*node, name);
        if (!node) return nullptr;
    }
    return node;
}
json* findKey(json& root, const Path& path) {
    return const_cast<json*>(findKey(static_cast<const json&>(root), path));
}

// Number of leading components of path that exist.
size_t existingDepth(const json& root, const Path& path) {
    // Example: path Software\Classes\.txt in a hive that has Software\Classes but no .txt gives 2.
    const json* node = &root;
    size_t depth = 0;
    for (const std::string& name : path) {
        node = childKey(*node, name);
        if (!node) break;
        ++depth;
    }
    return depth;
}

// Each missing component is created with the spelling given in path; components found
// case-insensitively keep their stored spelling. *created becomes true when at least one component
// was added. Returns the node of the last component, or root for an empty path.
json& makeKey(json& root, const Path& path, bool* created) {
    json* node = &root;
    *created = false;
    for (const std::string& name : path) {
        json* next = childKey(*node, name);
        if (!next) {
            // Nodes read from a file may lack keys.
            if (!node->contains("keys")) (*node)["keys"] = json::object();
            (*node)["keys"][name] = emptyNode();
            next = &(*node)["keys"][name];
            *created = true;
        }
        node = next;
    }
    return *node;
}

// The stored name (original case) of a value, or "" with false.
bool valueName(const json& node, const std::string& name, std::string* stored) {
    // Returns the first case-insensitive match and its stored spelling, so callers can erase or
    // index it exactly.
    auto values = node.find("values");
    if (values == node.end()) return false;
    std::string l = lower(name);
    for (auto it = values->begin(); it != values->end(); ++it)
        if (lower(it.key()) == l) {
            *stored = it.key();
            return true;
        }
    return false;
}

// A missing keys member and an empty one both count as no sub-keys.
bool hasSubKeys(const json& node) {
    auto keys = node.find("keys");
    return keys != node.end() && !keys->empty();
}

// ---- handles -----------------------------------------------------------------

std::mutex g_handleMutex;
// Every live handle made by newHandle; RegCloseKey erases and frees them.
std::set<HKEY> g_handles;

// Maps the three predefined handle values from the header to 0, 1 and 2, matching Root; any other
// value gives -1.
int predefinedRoot(HKEY key) {
    auto v = reinterpret_cast<uintptr_t>(key);
    if (v >= 0x80000000u && v <= 0x80000002u) return static_cast<int>(v - 0x80000000u);
    return -1;
}

// A snapshot of what a handle names: root and full path.
LONG handleInfo(HKEY key, int* root, Path* path, REGSAM* access) {
    // Predefined roots get full access and an empty path without any lookup. Other handles are
    // copied under g_handleMutex, so a concurrent RegCloseKey cannot free the record during the
    // copy.
    int r = predefinedRoot(key);
    if (r >= 0) {
        *root = r;
        path->clear();
        *access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    std::lock_guard lock(g_handleMutex);
    if (!key || !g_handles.count(key)) return ERROR_INVALID_HANDLE;
    *root = key->root;
    *path = key->path;
    *access = key->access;
    return ERROR_SUCCESS;
}

// Splits a backslash-separated path; null or "" gives an empty path, and one trailing backslash is
// dropped. Example: "Software\Foo\" gives {Software, Foo}. "a\\b", "\a" and "\" give
// ERROR_BAD_PATHNAME because each has an empty component.
LONG splitPath(LPCSTR text, Path* out) {
    out->clear();
    if (!text || !*text) return ERROR_SUCCESS;
    std::string_view s(text);
    if (s.back() == '\\') s.remove_suffix(1);
    size_t start = 0;
    while (true) {
        size_t end = s.find('\\', start);
        // substr with npos takes the rest of the string.
        std::string_view part = s.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
        out->emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// Where a (root, path) lives in the hives. The classes root is the user's
// Software\Classes laid over the machine's.
struct Location {
    // The hive file, and the full path inside it, which for the classes root includes
    // Software\Classes.
    Hive hive;
    Path path;
};

Path classesPath(const Path& path) {
    Path p = kClassesPrefix;
    p.insert(p.end(), path.begin(), path.end());
    return p;
}

// Locations to read from, in order of precedence.
std::vector<Location> readLocations(int root, const Path& path) {
    // HKCU and HKLM each map to one hive. The classes root yields the user location before the
    // machine one, and every reader follows that precedence.
    if (root == kUser) return {{Hive::User, path}};
    if (root == kMachine) return {{Hive::System, path}};
    return {{Hive::User, classesPath(path)}, {Hive::System, classesPath(path)}};
}

// Only the hives that loadFor loaded are non-null. readLocations returns only hives that fit the
// root, so get is never asked for a null one.
struct Hives {
    std::shared_ptr<const json> user, system;
    const json& get(Hive h) const { return h == Hive::User ? *user : *system; }
};

// Loads the user hive unless the root is the machine, and the system hive unless it is the user,
// so the classes root loads both; the first failure stops.
LONG loadFor(int root, Hives* h) {
    LONG rc = ERROR_SUCCESS;
    if (root != kMachine) rc = loadHive(Hive::User, &h->user);
    if (rc == ERROR_SUCCESS && root != kUser) rc = loadHive(Hive::System, &h->system);
    return rc;
}

// The existing key (first by precedence), or null.
const json* findExisting(const Hives& h, int root, const Path& path, Location* where) {
    // Returns the first location whose hive contains the path, and reports that location when
    // asked.
    for (const Location& loc : readLocations(root, path))
        if (const json* node = findKey(h.get(loc.hive), loc.path)) {
            if (where) *where = loc;
            return node;
        }
    return nullptr;
}

// Where a write to an existing key or a new key goes: the user's classes when the
// key (or its deepest existing ancestor) exists there, else the machine's.
LONG writeLocation(int root, const Path& path, Location* where) {
    // Example for the classes root and path .txt\shell: a user hive with Software\Classes\.txt has
    // depth 3. If the machine hive holds .txt\shell (depth 4), the write goes to the machine; if
    // both have depth 3, it goes to the user. A user hive holding only Software\Classes (depth 2)
    // never wins.
    if (root == kUser) {
        *where = {Hive::User, path};
        return ERROR_SUCCESS;
    }
    if (root == kMachine) {
        *where = {Hive::System, path};
        return ERROR_SUCCESS;
    }
    Hives h;
    LONG rc = loadFor(root, &h);
    if (rc != ERROR_SUCCESS) return rc;
    Path full = classesPath(path);
    size_t user = existingDepth(*h.user, full);
    size_t system = existingDepth(*h.system, full);
    bool toUser = user > kClassesPrefix.size() && user >= system;
    *where = {toUser ? Hive::User : Hive::System, full};
    return ERROR_SUCCESS;
}

// An access of 0 is stored as KEY_READ. The record holds only root and path, so after its key is
// deleted the handle is still accepted. Later calls on it then answer ERROR_KEY_DELETED or
// ERROR_FILE_NOT_FOUND.
LONG newHandle(int root, Path path, REGSAM access, PHKEY result) {
    auto* h = new (std::nothrow) HKEY__{root, std::move(path), access ? access : KEY_READ};
    if (!h) return ERROR_NOT_ENOUGH_MEMORY;
    std::lock_guard lock(g_handleMutex);
    g_handles.insert(h);
    *result = h;
    return ERROR_SUCCESS;
}

Path joined(const Path& a, const Path& b) {
    Path p = a;
    p.insert(p.end(), b.begin(), b.end());
    return p;
}

// The open key `key` and the relative `subKey` below it, checked.
LONG resolve(HKEY key, LPCSTR subKey, int* root, Path* base, Path* sub, REGSAM* access) {
    // Fails on a bad handle before parsing subKey, and hands back the parent's access for the
    // caller's own checks.
    const LONG rc = handleInfo(key, root, base, access);
    if (rc != ERROR_SUCCESS) return rc;
    return splitPath(subKey, sub);
}

// Merged, sorted sub-key or value names of a key (values with their data).
LONG listNames(HKEY key, const char* member, std::vector<std::string>* names,
               std::vector<json>* values = nullptr) {
    // member is "keys" or "values". Entries are merged in a map keyed by lowered name, so the
    // output is sorted case-insensitively. emplace keeps the first spelling seen, which for the
    // classes root is the user hive's. Value data is copied out and stays valid after the loaded
    // hives are released.
    int root;
    Path path;
    REGSAM access;
    LONG rc = handleInfo(key, &root, &path, &access);
    if (rc != ERROR_SUCCESS) return rc;
    Hives h;
    rc = loadFor(root, &h);
    if (rc != ERROR_SUCCESS) return rc;
    std::map<std::string, std::pair<std::string, const json*>> merged;
    // A root handle always counts as existing; any other key must exist in at least one location,
    // or the call answers ERROR_KEY_DELETED.
    bool any = path.empty();
    for (const Location& loc : readLocations(root, path)) {
        const json* node = findKey(h.get(loc.hive), loc.path);
        if (!node) continue;
        any = true;
        auto list = node->find(member);
        if (list == node->end()) continue;
        for (auto it = list->begin(); it != list->end(); ++it)
            merged.emplace(lower(it.key()), std::make_pair(it.key(), &it.value()));
    }
    if (!any) return ERROR_KEY_DELETED;
    names->clear();
    for (auto& [l, entry] : merged) {
        names->push_back(entry.first);
        if (values) values->push_back(*entry.second);
    }
    return ERROR_SUCCESS;
}

// On entry *size is the buffer size including the terminator; on success it is the length without
// it. Example: "Foo" with *size 3 answers ERROR_MORE_DATA and sets 4; with 4 it copies four bytes
// and sets 3.
LONG copyName(const std::string& name, LPSTR out, DWORD* size) {
    if (!out || !size) return ERROR_INVALID_PARAMETER;
    if (*size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(out, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// The type codes that can be stored; any other code answers null, and RegSetValueEx rejects it.
const char* typeName(DWORD type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            return nullptr;
    }
}

// Unknown names fall back to REG_NONE, though validNode admits no other names.
DWORD typeCode(const std::string& name) {
    if (name == "REG_SZ") return REG_SZ;
    if (name == "REG_EXPAND_SZ") return REG_EXPAND_SZ;
    if (name == "REG_BINARY") return REG_BINARY;
    if (name == "REG_DWORD") return REG_DWORD;
    if (name == "REG_QWORD") return REG_QWORD;
    return REG_NONE;
}

// Two lowercase hex digits per byte, high nibble first; for example byte 0xAB becomes "ab".
std::string toHex(const BYTE* data, DWORD size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (DWORD i = 0; i < size; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

// Reverses toHex and accepts either case; a trailing odd digit is dropped.
std::string fromHex(const std::string& s) {
    std::string out;
    auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<char>(v(s[i]) * 16 + v(s[i + 1])));
    return out;
}

// The stored bytes of a value as the query answers them.
std::string valueBytes(const json& v, DWORD* type) {
    *type = typeCode(v["type"].get<std::string>());
    // Strings come back with one terminating NUL added, since RegSetValueEx strips it before
    // storing. Numbers come back as their 4 or 8 bytes in host byte order. REG_BINARY and REG_NONE
    // are hex-decoded.
    const json& d = v["data"];
    switch (*type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            return d.get<std::string>() + std::string(1, '\0');
        case REG_DWORD: {
            auto x = static_cast<uint32_t>(d.get<uint64_t>());
            return std::string(reinterpret_cast<const char*>(&x), 4);
        }
        case REG_QWORD: {
            uint64_t x = d.get<uint64_t>();
            return std::string(reinterpret_cast<const char*>(&x), 8);
        }
        default:
            return fromHex(d.get<std::string>());
    }
}

}  // namespace

// ---- the calls ---------------------------------------------------------------

LONG RegCreateKeyEx(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM access, const void*,
                    PHKEY result, DWORD* disposition) {
    // An existing key, or the root itself, opens without KEY_CREATE_SUB_KEY on the parent. Only a
    // real creation checks that access and checks that the parent key still exists.
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    int root;
    Path base, sub;
    REGSAM parentAccess;
    LONG rc = resolve(key, subKey, &root, &base, &sub, &parentAccess);
    if (rc != ERROR_SUCCESS) return rc;
    Path full = joined(base, sub);
    Hives h;
    rc = loadFor(root, &h);
    if (rc != ERROR_SUCCESS) return rc;
    if (findExisting(h, root, full, nullptr) || full.empty()) {
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return newHandle(root, full, access, result);
    }
    if (!(parentAccess & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    // A parent that no longer exists answers ERROR_KEY_DELETED instead of being recreated.
    if (!base.empty() && !findExisting(h, root, base, nullptr)) return ERROR_KEY_DELETED;
    Location where;
    rc = writeLocation(root, full, &where);
    if (rc != ERROR_SUCCESS) return rc;
    bool created = false;
    // makeKey runs on the locked, freshly read tree. A key another writer created meanwhile is
    // simply found, and created tells which disposition to report.
    rc = modifyHive(where.hive, [&](json& tree) {
        makeKey(tree, where.path, &created);
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return newHandle(root, full, access, result);
}

LONG RegOpenKeyEx(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) {
    // *result is cleared first, so it is null on every failure.
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    int root;
    Path base, sub;
    REGSAM parentAccess;
    LONG rc = resolve(key, subKey, &root, &base, &sub, &parentAccess);
    if (rc != ERROR_SUCCESS) return rc;
    Path full = joined(base, sub);
    // The root itself needs no lookup; any other path must exist in one of its locations. The
    // requested access is recorded as given, without comparing it to the parent's.
    if (!full.empty()) {
        Hives h;
        rc = loadFor(root, &h);
        if (rc != ERROR_SUCCESS) return rc;
        if (!findExisting(h, root, full, nullptr)) return ERROR_FILE_NOT_FOUND;
    }
    return newHandle(root, full, access, result);
}

// The value is checked and encoded before any file is read or locked, so a bad argument never
// touches the hives.
LONG RegSetValueEx(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    int root;
    Path path;
    REGSAM access;
    LONG rc = handleInfo(key, &root, &path, &access);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::string wantedName = name ? name : "";
    if (wantedName.size() > kMaxValueName || (!data && size)) return ERROR_INVALID_PARAMETER;
    const char* tname = typeName(type);
    if (!tname) return ERROR_INVALID_PARAMETER;
    json value{{"type", tname}};
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            // Trailing NULs are optional and stripped; for example "ab\0\0" with size 4 is stored
            // as "ab". An embedded NUL cannot be stored in the text and is rejected.
            std::string text(reinterpret_cast<const char*>(data), size);
            while (!text.empty() && text.back() == '\0') text.pop_back();
            if (text.find('\0') != std::string::npos) return ERROR_INVALID_PARAMETER;
            value["data"] = text;
            break;
        }
        case REG_DWORD: {
            if (size != 4) return ERROR_INVALID_PARAMETER;
            uint32_t x;
            // memcpy keeps host byte order, matching how valueBytes returns the value.
            std::memcpy(&x, data, 4);
            value["data"] = x;
            break;
        }
        case REG_QWORD: {
            if (size != 8) return ERROR_INVALID_PARAMETER;
            uint64_t x;
            std::memcpy(&x, data, 8);
            value["data"] = x;
            break;
        }
        default:
            // REG_BINARY and REG_NONE are stored as hex text.
            value["data"] = toHex(data, size);
    }
    Location where;
    Hives h;
    rc = loadFor(root, &h);
    if (rc != ERROR_SUCCESS) return rc;
    // The handle's key must still exist somewhere; a root handle skips this check.
    if (!path.empty() && !findExisting(h, root, path, &where)) return ERROR_KEY_DELETED;
    rc = writeLocation(root, path, &where);
    if (rc != ERROR_SUCCESS) return rc;
    return modifyHive(where.hive, [&](json& tree) -> LONG {
        json* node = findKey(tree, where.path);
        if (!node) {
            // Only a root node can be missing here: the classes root's Software\Classes before it
            // exists, and it is created then. A missing named key means another writer deleted it
            // after the check above.
            if (!where.path.empty() && where.path != kClassesPrefix) return ERROR_KEY_DELETED;
            bool created;
            node = &makeKey(tree, where.path, &created);
        }
        std::string stored;
        if (!node->contains("values")) (*node)["values"] = json::object();
        // A case-insensitive match is erased first, so the name takes this write's spelling and no
        // second entry differing only in case remains.
        if (valueName(*node, wantedName, &stored)) (*node)["values"].erase(stored);
        (*node)["values"][wantedName] = value;
        return ERROR_SUCCESS;
    });
}

// Walks locations in precedence order, so for the classes root a user key lacking the value falls
// through to the machine's. With data null only *type and *size are filled. ERROR_FILE_NOT_FOUND
// means the key exists but the value doesn't; ERROR_KEY_DELETED means the key exists nowhere.
LONG RegQueryValueEx(HKEY key, LPCSTR name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
    int root;
    Path path;
    REGSAM access;
    LONG rc = handleInfo(key, &root, &path, &access);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (data && !size) return ERROR_INVALID_PARAMETER;
    Hives h;
    rc = loadFor(root, &h);
    if (rc != ERROR_SUCCESS) return rc;
    std::string wanted = name ? name : "";
    bool keyFound = path.empty();
    for (const Location& loc : readLocations(root, path)) {
        const json* node = findKey(h.get(loc.hive), loc.path);
        if (!node) continue;
        keyFound = true;
        std::string stored;
        if (!valueName(*node, wanted, &stored)) continue;
        DWORD t;
        std::string bytes = valueBytes((*node)["values"][stored], &t);
        if (type) *type = t;
        DWORD needed = static_cast<DWORD>(bytes.size());
        if (data) {
            // *size is set to the needed size so the caller can retry with a larger buffer.
            if (*size < needed) {
                *size = needed;
                return ERROR_MORE_DATA;
            }
            std::memcpy(data, bytes.data(), bytes.size());
        }
        if (size) *size = needed;
        return ERROR_SUCCESS;
    }
    return keyFound ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

// Deletes only from the first location holding the value, so for the classes root a machine value
// hidden by a user one stays. The callback repeats the lookup under the lock and answers
// ERROR_FILE_NOT_FOUND if another writer removed the value meanwhile.
LONG RegDeleteValue(HKEY key, LPCSTR name) {
    int root;
    Path path;
    REGSAM access;
    LONG rc = handleInfo(key, &root, &path, &access);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    Hives h;
    rc = loadFor(root, &h);
    if (rc != ERROR_SUCCESS) return rc;
    std::string wanted = name ? name : "";
    for (const Location& loc : readLocations(root, path)) {
        const json* node = findKey(h.get(loc.hive), loc.path);
        std::string stored;
        if (!node || !valueName(*node, wanted, &stored)) continue;
        return modifyHive(loc.hive, [&](json& tree) -> LONG {
            json* n = findKey(tree, loc.path);
            std::string s;
            if (!n || !valueName(*n, wanted, &s)) return ERROR_FILE_NOT_FOUND;
            (*n)["values"].erase(s);
            return ERROR_SUCCESS;
        });
    }
    return ERROR_FILE_NOT_FOUND;
}

namespace {

// Shared by RegDeleteKey, where tree is false and keys with sub-keys are refused, and
// RegDeleteTree. The existence and sub-key checks run first on the cached hives and again inside
// the locked change, since the file may change in between.
LONG deleteKey(HKEY key, LPCSTR subKey, bool tree) {
    int root;
    Path base, sub;
    REGSAM access;
    LONG rc = resolve(key, subKey, &root, &base, &sub, &access);
    if (rc != ERROR_SUCCESS) return rc;
    Path full = joined(base, sub);
    bool wholeKey = !sub.empty();  // RegDeleteTree without a sub-key empties the key itself
    // Only the tree form may target the handle's own key.
    if (!tree && !wholeKey) return ERROR_INVALID_PARAMETER;
    if (full.empty() && wholeKey) return ERROR_ACCESS_DENIED;
    Hives h;
    rc = loadFor(root, &h);
    if (rc != ERROR_SUCCESS) return rc;
    Location where;
    const json* node = findExisting(h, root, full, &where);
    // Only a root path can be missing here: the classes root before either hive has
    // Software\Classes. Its first read location is used, and the change below then finds nothing
    // to clear.
    if (!node) {
        if (!full.empty()) return ERROR_FILE_NOT_FOUND;
        where = readLocations(root, full).front();
    }
    if (!tree && hasSubKeys(*node)) return ERROR_ACCESS_DENIED;
    return modifyHive(where.hive, [&](json& t) -> LONG {
        // Emptying keeps the key itself but drops all its sub-keys and values.
        if (!wholeKey) {
            json* n = findKey(t, where.path);
            if (!n) return full.empty() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
            (*n)["keys"] = json::object();
            (*n)["values"] = json::object();
            return ERROR_SUCCESS;
        }
        // The parent is looked up again in the fresh tree. wholeKey guarantees a non-empty path,
        // so dropping the last component is well defined.
        Path parentPath(where.path.begin(), where.path.end() - 1);
        json* parent = findKey(t, parentPath);
        json* n = parent ? childKey(*parent, where.path.back()) : nullptr;
        if (!n) return ERROR_FILE_NOT_FOUND;
        if (!tree && hasSubKeys(*n)) return ERROR_ACCESS_DENIED;
        std::string l = lower(where.path.back());
        // Erases the first case-insensitive match, the same entry childKey found.
        for (auto it = (*parent)["keys"].begin(); it != (*parent)["keys"].end(); ++it)
            if (lower(it.key()) == l) {
                (*parent)["keys"].erase(it);
                break;
            }
        return ERROR_SUCCESS;
    });
}

}  // namespace

LONG RegDeleteKey(HKEY key, LPCSTR subKey) {
    // An empty sub-key would name the handle's own key, which RegDeleteKey does not delete.
    if (!subKey || !*subKey) return ERROR_INVALID_PARAMETER;
    return deleteKey(key, subKey, false);
}

LONG RegDeleteTree(HKEY key, LPCSTR subKey) {
    return deleteKey(key, subKey, true);
}

// Each call rebuilds the sorted merged list, so indices stay consistent only while nobody changes
// the key between calls. Key classes are not stored: a class buffer gets an empty string, and
// *classSize becomes 0.
LONG RegEnumKeyEx(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD*, LPSTR keyClass,
                  DWORD* classSize, void*) {
    std::vector<std::string> names;
    LONG rc = listNames(key, "keys", &names);
    if (rc != ERROR_SUCCESS) return rc;
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    if (keyClass && classSize && *classSize) keyClass[0] = 0;
    if (classSize) *classSize = 0;
    return copyName(names[index], name, nameSize);
}

// nameSize is taken by value, so the caller never learns the needed length on ERROR_MORE_DATA.
LONG RegEnumKey(HKEY key, DWORD index, LPSTR name, DWORD nameSize) {
    return RegEnumKeyEx(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
}

// Names and data come from the same merged, sorted list, so values[index] belongs to names[index].
// A name buffer that is too small fails before any data is produced.
LONG RegEnumValue(HKEY key, DWORD index, LPSTR name, DWORD* nameSize, DWORD*, DWORD* type,
                  BYTE* data, DWORD* dataSize) {
    std::vector<std::string> names;
    std::vector<json> values;
    LONG rc = listNames(key, "values", &names, &values);
    if (rc != ERROR_SUCCESS) return rc;
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    rc = copyName(names[index], name, nameSize);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD t;
    std::string bytes = valueBytes(values[index], &t);
    if (type) *type = t;
    // By this point the name and the type are already written.
    if (data) {
        if (!dataSize) return ERROR_INVALID_PARAMETER;
        if (*dataSize < bytes.size()) {
            *dataSize = static_cast<DWORD>(bytes.size());
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, bytes.data(), bytes.size());
    }
    if (dataSize) *dataSize = static_cast<DWORD>(bytes.size());
    return ERROR_SUCCESS;
}

// Predefined roots are accepted and left alone. The record is erased and freed under the mutex
// that handleInfo takes, so no other call reads it while it is freed. A second close answers
// ERROR_INVALID_HANDLE.
LONG RegCloseKey(HKEY key) {
    if (predefinedRoot(key) >= 0) return ERROR_SUCCESS;
    std::lock_guard lock(g_handleMutex);
    if (!key || !g_handles.erase(key)) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

namespace com::reg {

// SCOPE_REGISTRY_USER wins. Otherwise XDG_CONFIG_HOME is used only when it is absolute, else HOME,
// else the passwd entry's home directory. Example: HOME=/home/u with XDG_CONFIG_HOME unset gives
// /home/u/.config/scopesuite/registry-user.json.
std::string userFile() {
    std::string over = envOr("SCOPE_REGISTRY_USER");
    if (!over.empty()) return over;
    std::string config = envOr("XDG_CONFIG_HOME");
    if (config.empty() || config.front() != '/') {
        std::string home = envOr("HOME");
        if (home.empty())
            if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir ? pw->pw_dir : "";
        config = home + "/.config";
    }
    return config + "/scopesuite/registry-user.json";
}

std::string systemFile() {
    // A non-empty SCOPE_REGISTRY_SYSTEM overrides the fixed machine path.
    std::string over = envOr("SCOPE_REGISTRY_SYSTEM");
    if (!over.empty()) return over;
    return "/var/lib/scopesuite/registry-system.json";
}

namespace {
// Closes its handle on scope exit, so every helper below releases its key on every return path.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};
}  // namespace

// Only the creation is wanted; the handle is closed when k goes out of scope.
LONG createKey(HKEY root, const std::string& path) {
    Key k;
    return RegCreateKeyEx(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h,
                          nullptr);
}

LONG setString(HKEY root, const std::string& path, const std::string& name,
               const std::string& value) {
    Key k;
    LONG rc =
        RegCreateKeyEx(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // The size includes the terminating NUL, which RegSetValueEx strips again.
    return RegSetValueEx(k.h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>(value.size() + 1));
}

LONG setDword(HKEY root, const std::string& path, const std::string& name, DWORD value) {
    Key k;
    LONG rc =
        RegCreateKeyEx(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    return RegSetValueEx(k.h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}

// Makes two queries: the first learns type and size, the second fills a buffer of that size. If
// the value grows between them, the second answers ERROR_MORE_DATA, which is passed on. Trailing
// NULs are stripped so the result holds only the text.
LONG getString(HKEY root, const std::string& path, const std::string& name, std::string* value) {
    if (!value) return ERROR_INVALID_PARAMETER;
    Key k;
    LONG rc = RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &k.h);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD type = 0, size = 0;
    rc = RegQueryValueEx(k.h, name.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
    std::string buf(size, '\0');
    rc = RegQueryValueEx(k.h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                         &size);
    if (rc != ERROR_SUCCESS) return rc;
    buf.resize(size);
    while (!buf.empty() && buf.back() == '\0') buf.pop_back();
    *value = std::move(buf);
    return ERROR_SUCCESS;
}

// Reads straight into *value with a 4-byte buffer. A longer value such as a REG_QWORD answers
// ERROR_MORE_DATA. A value of another type that fits answers ERROR_INVALID_PARAMETER, and *value
// may then hold its bytes.
LONG getDword(HKEY root, const std::string& path, const std::string& name, DWORD* value) {
    if (!value) return ERROR_INVALID_PARAMETER;
    Key k;
    LONG rc = RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &k.h);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD type = 0, size = 4;
    rc = RegQueryValueEx(k.h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    if (rc == ERROR_SUCCESS && type != REG_DWORD) return ERROR_INVALID_PARAMETER;
    return rc;
}

// Any failure to open counts as absent, not only a missing key.
bool keyExists(HKEY root, const std::string& path) {
    Key k;
    return RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &k.h) == ERROR_SUCCESS;
}

// Opening first makes a missing key answer ERROR_FILE_NOT_FOUND rather than the ERROR_KEY_DELETED
// that listNames gives.
LONG subKeys(HKEY root, const std::string& path, std::vector<std::string>* names) {
    if (!names) return ERROR_INVALID_PARAMETER;
    Key k;
    LONG rc = RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &k.h);
    if (rc != ERROR_SUCCESS) return rc;
    return listNames(k.h, "keys", names);
}

// An empty path empties the root's own key rather than deleting it.
LONG deleteTree(HKEY root, const std::string& path) {
    return RegDeleteTree(root, path.c_str());
}

}  // namespace com::reg
