/*
 * Shares one exclusive flock() per lock file among every DeviceLock of this process. acquire()
 * picks the lock folder, builds the file name from the link name and then, under the registry
 * mutex, either adds a user to an existing entry or opens the file and takes a non-blocking lock.
 * Each DeviceLock holds only its path. Its destructor removes one user, and the descriptor is
 * closed, releasing the lock, only when the count reaches zero. The registry and its mutex are
 * function-local statics shared by all objects.
 */
#include "scopecore/link/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace scopecore::link {

namespace {

// One lock file descriptor per device per process. flock() locks belong to
// the open file description, so a second descriptor of our own would
// conflict with the first: the registry shares one and counts its users.
struct Entry {
    int fd = -1;
    int users = 0;
};

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

// Keyed by the full lock file path and read or changed only while registryMutex() is held.
std::map<std::string, Entry>& registry() {
    static std::map<std::string, Entry> r;
    return r;
}

// Adds a 64-bit FNV-1a hash of the whole link name, so names whose readable prefixes match after
// truncation or replacement still get different files.
uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool isUsableDirectory(const char* path) {
    struct stat st {};
    // A null, relative or empty XDG_RUNTIME_DIR fails here and falls through to the /tmp folder.
    return path && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string DeviceLock::lockDirectory(std::string* error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (isUsableDirectory(runtime)) return runtime;

    const std::string dir = "/tmp/scopesuite-" + std::to_string(::getuid());
    // EEXIST is accepted because the folder may remain from an earlier run; its owner and mode are
    // checked below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create " + dir + ": " + std::strerror(errno);
        return {};
    }
    struct stat st {};
    // lstat rather than stat, so a symlink planted at this name is seen as a link and refused by
    // the S_ISDIR test.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (error) *error = "cannot inspect " + dir + ": " + std::strerror(errno);
        return {};
    }
    // Anyone may create names in /tmp: only a private folder of our own is
    // safe to keep lock files in.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        if (error) *error = dir + " is not a private folder of this user";
        return {};
    }
    return dir;
}

std::string DeviceLock::lockFileName(const std::string& linkName) {
    std::string readable;
    for (char c : linkName) {
        // Keeps at most 48 characters; for example "/dev/ttyUSB0" becomes "_dev_ttyUSB0".
        if (readable.size() >= 48) break;
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.';
        readable += safe ? c : '_';
    }
    char hash[17];
    // 16 hex digits plus the terminating NUL fill the 17 bytes.
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(linkName)));
    return "scopecore-device-" + readable + "-" + hash + ".lock";
}

std::shared_ptr<DeviceLock> DeviceLock::acquire(const std::string& linkName, Result* result,
                                                std::string* error) {
    Result dummy;
    if (!result) result = &dummy;
    const std::string dir = lockDirectory(error);
    if (dir.empty()) {
        *result = Result::Unavailable;
        return nullptr;
    }
    const std::string path = dir + "/" + lockFileName(linkName);

    // Held across open and flock so two threads cannot open separate descriptors for one path,
    // whose flocks would conflict with each other.
    std::lock_guard<std::mutex> guard(registryMutex());
    auto& reg = registry();
    auto it = reg.find(path);
    if (it != reg.end()) {
        // The new object counts as one more user and is balanced by one decrement in its
        // destructor.
        ++it->second.users;
        *result = Result::Acquired;
        return std::shared_ptr<DeviceLock>(new DeviceLock(path));
    }

    // O_NOFOLLOW refuses a symlink at the lock name; mode 0600 applies only when the file is
    // created.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
        *result = Result::Unavailable;
        return nullptr;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        // With LOCK_NB, EWOULDBLOCK means another open file description holds the lock; the
        // registry rules out one of our own, so it belongs to another process.
        if (err == EWOULDBLOCK) {
            *result = Result::HeldElsewhere;
        } else {
            if (error) *error = "cannot lock " + path + ": " + std::strerror(err);
            *result = Result::Unavailable;
        }
        return nullptr;
    }
    // The entry is recorded only once the lock is held, so failed attempts leave nothing behind.
    reg[path] = Entry{fd, 1};
    *result = Result::Acquired;
    return std::shared_ptr<DeviceLock>(new DeviceLock(path));
}

DeviceLock::~DeviceLock() {
    std::lock_guard<std::mutex> guard(registryMutex());
    auto& reg = registry();
    auto it = reg.find(path_);
    if (it == reg.end()) return;
    // Other DeviceLock objects of this process still share the descriptor.
    if (--it->second.users > 0) return;
    // The file stays: unlinking it could let two processes lock two
    // different files of the same name.
    ::close(it->second.fd);
    reg.erase(it);
}

}  // namespace scopecore::link
