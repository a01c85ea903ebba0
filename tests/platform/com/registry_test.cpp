// The file-backed registry: persistence, the merged classes root, deletion,
// bad input and concurrent writers in several processes.
#include "platform/com/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/platform/com/registry_fixture.h"

namespace {

using com::reg::getString;
using com::reg::setString;

class RegistryTest : public TempRegistry {};

// Reads the whole file as raw bytes, so exact contents can be compared; a file that cannot be
// opened yields an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A user value with non-ASCII text, a DWORD and a machine value are written, then read back by a
// second process; a third process writes a value that this one reads.
TEST_F(RegistryTest, ValuesPersistInPrivateFiles) {
    ASSERT_EQ(setString(HKEY_CURRENT_USER, "Software\\Scope\\BenchScope", "Toolbar", "Ошибка"),
              ERROR_SUCCESS);
    ASSERT_EQ(
        com::reg::setDword(HKEY_CURRENT_USER, "Software\\Scope\\BenchScope", "Count", 0xDEADBEEF),
        ERROR_SUCCESS);
    ASSERT_EQ(setString(HKEY_LOCAL_MACHINE, "Software\\Scope", "", "machine"), ERROR_SUCCESS);

    struct stat st {};
    ASSERT_EQ(::stat(userFile.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared with
    // owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(systemFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(nlohmann::json::accept(readAll(userFile)));
    // The value was written under HKEY_LOCAL_MACHINE, so it must land only in the system file and
    // never in the user file.
    EXPECT_EQ(readAll(userFile).find("machine"), std::string::npos);

    // Another process sees what this one wrote (names are case-insensitive).
    pid_t pid = fork();
    // The child leaves through _exit, so the forked copy of the test framework never runs its own
    // exit handlers; the parent judges the result only by the exit status.
    if (pid == 0) {
        std::string text;
        DWORD count = 0;
        // Key and value names are given in a different case from how they were written.
        bool ok =
            getString(HKEY_CURRENT_USER, "software\\SCOPE\\benchscope", "toolbar", &text) == 0 &&
            text == "Ошибка" &&
            com::reg::getDword(HKEY_CURRENT_USER, "Software\\Scope\\BenchScope", "Count", &count) ==
                0 &&
            count == 0xDEADBEEF &&
            getString(HKEY_LOCAL_MACHINE, "Software\\Scope", "", &text) == 0 && text == "machine";
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // And this process sees what another one wrote.
    pid = fork();
    // The parent reads Child only after the child has exited, so the value can reach it only
    // through the file.
    if (pid == 0)
        _exit(setString(HKEY_CURRENT_USER, "Software\\Scope", "Child", "yes") == 0 ? 0 : 1);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string child;
    EXPECT_EQ(getString(HKEY_CURRENT_USER, "Software\\Scope", "Child", &child), ERROR_SUCCESS);
    EXPECT_EQ(child, "yes");
}

TEST_F(RegistryTest, DefaultFilesFollowXdgConfigHome) {
    ::unsetenv("SCOPE_REGISTRY_USER");
    ::unsetenv("SCOPE_REGISTRY_SYSTEM");
    // The previous value is saved so it can be restored; a variable that was set but empty counts
    // as unset and is removed afterwards.
    std::string old = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    // With both overrides unset, the user file is placed under XDG_CONFIG_HOME, while the system
    // file has a fixed path that does not depend on it.
    EXPECT_EQ(com::reg::userFile(), "/somewhere/config/scopesuite/registry-user.json");
    EXPECT_EQ(com::reg::systemFile(), "/var/lib/scopesuite/registry-system.json");
    if (old.empty())
        ::unsetenv("XDG_CONFIG_HOME");
    else
        ::setenv("XDG_CONFIG_HOME", old.c_str(), 1);
}

// HKEY_CLASSES_ROOT merges Software\Classes from both roots, and where both hold the same key, the
// user's copy is read first.
TEST_F(RegistryTest, ClassesRootReadsUserBeforeMachine) {
    ASSERT_EQ(setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Shared", "", "machine"), 0);
    ASSERT_EQ(setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Shared", "OnlyMachine", "m"), 0);
    ASSERT_EQ(setString(HKEY_CURRENT_USER, "Software\\Classes\\Shared", "", "user"), 0);
    ASSERT_EQ(setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\MachineOnly", "", "m"), 0);
    ASSERT_EQ(setString(HKEY_CURRENT_USER, "Software\\Classes\\UserOnly", "", "u"), 0);

    std::string v;
    EXPECT_EQ(getString(HKEY_CLASSES_ROOT, "Shared", "", &v), 0);
    // The user's default value overrides the machine's for Shared, yet OnlyMachine below is still
    // found in the machine's copy of that key.
    EXPECT_EQ(v, "user");
    EXPECT_EQ(getString(HKEY_CLASSES_ROOT, "Shared", "OnlyMachine", &v), 0);
    EXPECT_EQ(v, "m");
    EXPECT_EQ(getString(HKEY_CLASSES_ROOT, "MachineOnly", "", &v), 0);
    std::vector<std::string> names;
    ASSERT_EQ(com::reg::subKeys(HKEY_CLASSES_ROOT, "", &names), 0);
    // Shared exists in both roots but is listed once, and the names come back in alphabetical
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"MachineOnly", "Shared", "UserOnly"}));

    // New keys go to the machine; keys the user has stay the user's.
    ASSERT_EQ(setString(HKEY_CLASSES_ROOT, "Fresh", "", "new"), 0);
    EXPECT_TRUE(com::reg::keyExists(HKEY_LOCAL_MACHINE, "Software\\Classes\\Fresh"));
    EXPECT_FALSE(com::reg::keyExists(HKEY_CURRENT_USER, "Software\\Classes\\Fresh"));
    // UserOnly exists only for the user, so the new subkey goes under the user's copy and nothing
    // is created for the machine.
    ASSERT_EQ(setString(HKEY_CLASSES_ROOT, "UserOnly\\Sub", "", "x"), 0);
    EXPECT_TRUE(com::reg::keyExists(HKEY_CURRENT_USER, "Software\\Classes\\UserOnly\\Sub"));
    EXPECT_FALSE(com::reg::keyExists(HKEY_LOCAL_MACHINE, "Software\\Classes\\UserOnly"));
}

TEST_F(RegistryTest, QueryEnumerateAndDelete) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             &key, &disposition),
              ERROR_SUCCESS);
    // A\B did not exist, so the disposition reports that a new key was created.
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const char text[] = "value";
    ASSERT_EQ(
        RegSetValueEx(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 0);
    const BYTE blobData[] = {0x00, 0xff};
    ASSERT_EQ(RegSetValueEx(key, "Blob", 0, REG_BINARY, blobData, 2), 0);

    DWORD type = 0, size = 0;
    // A null data pointer asks only for the type and the size; the name NAME still matches Name
    // because names ignore case.
    ASSERT_EQ(RegQueryValueEx(key, "NAME", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 6u);
    char small[3];
    size = sizeof small;
    // A 3-byte buffer cannot hold the 6 bytes, so the call fails with ERROR_MORE_DATA and writes
    // the needed size, 6, back into size.
    EXPECT_EQ(RegQueryValueEx(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    BYTE blob[4];
    size = sizeof blob;
    // The 4-byte buffer is larger than the value, so size shrinks to the 2 bytes actually stored,
    // including the leading zero byte.
    ASSERT_EQ(RegQueryValueEx(key, "Blob", nullptr, &type, blob, &size), 0);
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(blob[1], 0xff);
    EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);

    char name[16];
    DWORD nameSize = sizeof name;
    // Index 0 returns Blob although Name was written first, so enumeration does not follow
    // insertion order.
    ASSERT_EQ(RegEnumValue(key, 0, name, &nameSize, nullptr, &type, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "Blob");
    nameSize = sizeof name;
    // Two values exist, so index 2 is one past the end.
    EXPECT_EQ(RegEnumValue(key, 2, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    ASSERT_EQ(com::reg::createKey(HKEY_CURRENT_USER, "A\\C"), 0);
    HKEY a = nullptr;
    // The lowercase a opens the key created as A, while enumeration returns subkey names in the
    // case they were stored.
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "a", 0, KEY_READ, &a), 0);
    EXPECT_EQ(RegEnumKey(a, 0, name, sizeof name), 0);
    EXPECT_STREQ(name, "B");
    EXPECT_EQ(RegEnumKey(a, 1, name, sizeof name), 0);
    EXPECT_STREQ(name, "C");
    EXPECT_EQ(RegEnumKey(a, 2, name, sizeof name), ERROR_NO_MORE_ITEMS);
    // A one-character buffer has room only for the NUL, so even the name B does not fit.
    EXPECT_EQ(RegEnumKey(a, 0, name, 1), ERROR_MORE_DATA);

    // RegDeleteKey refuses a key that still has subkeys; RegDeleteTree below removes A together
    // with all of its subkeys.
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "A"), ERROR_ACCESS_DENIED);  // has sub-keys
    EXPECT_EQ(RegDeleteValue(key, "Name"), 0);
    EXPECT_EQ(RegDeleteValue(key, "Name"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "A\\C"), 0);
    EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "A"), 0);
    EXPECT_FALSE(com::reg::keyExists(HKEY_CURRENT_USER, "A"));
    // key still refers to A\B after the tree was removed, so writes through it report
    // ERROR_KEY_DELETED, yet the handle can still be closed.
    EXPECT_EQ(
        RegSetValueEx(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
        ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "A"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), 0);
    EXPECT_EQ(RegCloseKey(a), 0);
}

TEST_F(RegistryTest, BadInputGetsErrorCodes) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Nothing\\Here", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // On failure the output handle is left null, not stale.
    EXPECT_EQ(key, nullptr);
    // A doubled backslash makes an empty path component and a leading backslash makes an empty
    // first one; both are rejected as bad paths.
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "a\\\\b", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "\\a", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "a", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    // The address of a local was never issued as a handle, so both opening through it and closing
    // it report an invalid handle.
    HKEY bogus = reinterpret_cast<HKEY>(&key);
    EXPECT_EQ(RegOpenKeyEx(bogus, "a", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);

    ASSERT_EQ(com::reg::createKey(HKEY_CURRENT_USER, "K"), 0);
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "K", 0, KEY_READ, &key), 0);
    DWORD v = 1;
    // The handle was opened with KEY_READ, so writing through it is denied.
    EXPECT_EQ(RegSetValueEx(key, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(key), 0);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);  // closed twice
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "K", 0, KEY_ALL_ACCESS, &key), 0);
    // REG_DWORD needs 4 bytes, so a length of 2 is rejected, as are the unknown type 77 and null
    // data with a nonzero length.
    EXPECT_EQ(RegSetValueEx(key, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 2),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueEx(key, "v", 0, 77, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueEx(key, "v", 0, REG_SZ, nullptr, 4), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
}

TEST_F(RegistryTest, CorruptFileIsReportedAndKept) {
    // The four contents are: text that is not JSON, JSON that is not an object, an object with
    // another format tag, and the right format with a number where REG_SZ needs a string.
    const char* bad[] = {
        "{ not json", "[]", R"({"format":"other","root":{}})",
        R"({"format":"scopesuite-registry","root":{"keys":{"A":{"values":{"":{"type":"REG_SZ","data":5}}}}}})"};
    std::filesystem::create_directories(dir + "/user");
    for (const char* content : bad) {
        { std::ofstream(userFile) << content; }
        std::string v;
        // Reads and writes both report ERROR_BADDB, and the file is left byte for byte as it was.
        EXPECT_EQ(getString(HKEY_CURRENT_USER, "A", "", &v), ERROR_BADDB) << content;
        EXPECT_EQ(setString(HKEY_CURRENT_USER, "A", "", "x"), ERROR_BADDB) << content;
        EXPECT_EQ(readAll(userFile), content);
        // The machine's classes still read through the merged root.
        ASSERT_EQ(setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Ok", "", "fine"), 0);
        // Writing to the machine file succeeds because only the user file is bad, but the merged
        // read also reads the user file and so reports ERROR_BADDB.
        EXPECT_EQ(getString(HKEY_CLASSES_ROOT, "Ok", "", &v), ERROR_BADDB);
    }
}

TEST_F(RegistryTest, UnwritableLocationIsAnError) {
    // A regular file stands where a directory is needed, so the system file's path can never be
    // created.
    std::string blocker = dir + "/plainfile";
    { std::ofstream(blocker) << "x"; }
    ::setenv("SCOPE_REGISTRY_SYSTEM", (blocker + "/registry.json").c_str(), 1);
    EXPECT_EQ(setString(HKEY_LOCAL_MACHINE, "Software", "a", "b"), ERROR_CANTWRITE);
    std::string v;
    // Even after the failed write, reading the unreachable file reports a missing value rather
    // than an error.
    EXPECT_EQ(getString(HKEY_LOCAL_MACHINE, "Software", "a", &v), ERROR_FILE_NOT_FOUND);
}

// Each of two processes writes 60 keys of its own and, after every key, overwrites the shared
// value Last, giving 240 writes to one file; a write based on a copy of the file read before the
// other process saved would drop keys.
TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNothing) {
    constexpr int kWriters = 2;
    constexpr int kKeys = 60;
    pid_t pids[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
            int failures = 0;
            for (int i = 0; i < kKeys; ++i) {
                std::string key =
                    "Software\\Load\\W" + std::to_string(w) + "\\K" + std::to_string(i);
                // A failed call adds 1, because the bool converts to int.
                failures += setString(HKEY_CURRENT_USER, key, "", std::to_string(i)) != 0;
                failures +=
                    setString(HKEY_CURRENT_USER, "Software\\Load", "Last", std::to_string(w)) != 0;
            }
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The file must still be whole JSON after the interleaved saves.
    EXPECT_TRUE(nlohmann::json::accept(readAll(userFile)));
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kKeys; ++i) {
            std::string v;
            std::string key = "Software\\Load\\W" + std::to_string(w) + "\\K" + std::to_string(i);
            ASSERT_EQ(getString(HKEY_CURRENT_USER, key, "", &v), 0) << key;
            EXPECT_EQ(v, std::to_string(i));
        }
    // No temporary file is left behind.
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
}

}  // namespace
