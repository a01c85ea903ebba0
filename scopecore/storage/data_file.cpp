/*
 * Keeps a DataFile ring of fixed-size elements in a nameless file inside the user's private
 * folder, addressed with pread and pwrite at (index * dataSize_) modulo maxSize_. The constructor
 * gets the folder from privateFolder(), which prefers $XDG_RUNTIME_DIR and otherwise makes a 0700
 * folder under temporaryFolder(), then opens the file through createPrivateFile(). Write() and
 * Read() take mutex_ and split a transfer that crosses the ring's end into a head and a wrapped
 * tail, handing each part to WriteAt() or ReadAt(). count_ is the shared state: writes raise it to
 * the highest stored index plus one, Clear() resets it, and together with GetCapacity() it bounds
 * every read.
 */
#include "scopecore/storage/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com/guid.h"
#include "scopecore/log/log.h"

namespace scopecore::storage {

namespace {

// A null or relative path, or one that does not name an existing directory once links are
// followed, answers false.
bool isAbsoluteDirectory(const char* path) {
    struct stat st {};
    return path && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder in which only we can create, remove or rename entries.
bool isOursAndClosed(const struct stat& st, mode_t forbidden) {
    // `forbidden` is a permission mask: 022 refuses a folder that group or others may write to,
    // and 077 refuses one they may reach at all.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & forbidden) == 0;
}

std::string generatedName() {
    GUID g{};
    if (FAILED(CoCreateGuid(&g))) {
        // Only a label: uniqueness comes from the exclusive, unnamed file.
        return "data.~tmp";
    }
    // Big enough for the 36-character GUID text, the five-character suffix and the terminating
    // null.
    char text[64];
    std::snprintf(text, sizeof text, "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X.~tmp",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// The label cut to a safe file-name part for the fallback named file.
std::string safeStem(const std::string& name) {
    std::string stem;
    for (char c : name) {
        // At most 64 characters of the label are kept.
        if (stem.size() >= 64) break;
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '~' || c == '_';
        // Every other character, slashes included, becomes '_', so the stem stays inside one file
        // name: "ch 1/a" gives "ch_1_a".
        stem += safe ? c : '_';
    }
    return stem.empty() ? "data" : stem;
}

// A new file of our own in `folder` that has no name: O_TMPFILE where the
// file system has it, else an exclusively created name removed at once.
int createPrivateFile(const std::string& folder, const std::string& name, std::string* error) {
    // O_TMPFILE creates a read-write file with mode 0600 that never gets a directory entry.
    int fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // These errors mean the kernel or the file system lacks O_TMPFILE; any other error, such as a
    // missing or forbidden folder, is final.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        *error = folder + ": " + std::strerror(errno);
        return -1;
    }
    std::string path = folder + "/scopecore-" + safeStem(name) + "-XXXXXX";
    // mkostemp replaces the trailing XXXXXX with characters that make the name new.
    fd = ::mkostemp(path.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    // Once the name is removed, the descriptor is the only way to reach the file; if removal fails
    // the descriptor is closed and the caller gets -1.
    if (::unlink(path.c_str()) != 0) {
        *error = "cannot unlink " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string temporaryFolder() {
    // The first variable that holds an absolute path wins; a relative TEMP falls through to
    // TMPDIR.
    for (const char* variable : {"TEMP", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        if (value && value[0] == '/') return value;
    }
    return "/tmp";
}

std::string privateFolder(std::string* error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (isAbsoluteDirectory(runtime)) {
        struct stat st {};
        // The runtime folder must belong to us and be closed to writes by group and others (mask
        // 022); read access for them is allowed.
        if (::stat(runtime, &st) == 0 && isOursAndClosed(st, 022)) return runtime;
    }
    const std::string dir = temporaryFolder() + "/scopecore-" + std::to_string(::getuid());
    // EEXIST is accepted so the folder from an earlier run is reused, but only after the checks
    // below pass.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create " + dir + ": " + std::strerror(errno);
        return {};
    }
    struct stat st {};
    // lstat rather than stat: a symbolic link at this name is seen as a link, fails S_ISDIR and is
    // refused.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (error) *error = "cannot inspect " + dir + ": " + std::strerror(errno);
        return {};
    }
    // Anyone may create names in a shared temporary folder: only a private
    // folder of our own (not a link to one) is safe for our files.
    if (!isOursAndClosed(st, 077)) {
        if (error) *error = dir + " is not a private folder of this user";
        return {};
    }
    return dir;
}

DataFile::DataFile(int dataSize, int64_t maxSize, std::string name)
    : dataSize_(dataSize), maxSize_(maxSize), name_(std::move(name)) {
    // The label is settled first so that even a failed construction logs a name.
    if (name_.empty()) name_ = generatedName();
    std::string error;
    // Requiring maxSize_ of at least dataSize_ gives a capacity of one element or more and a
    // nonzero modulus in Write() and Read().
    if (dataSize_ <= 0 || maxSize_ < dataSize_) {
        error = "bad element size " + std::to_string(dataSize_) + " or ring size " +
                std::to_string(maxSize_);
    } else {
        const std::string folder = privateFolder(&error);
        // On any failure fd_ stays -1, IsValid() is false, and error holds the reason for the log
        // line.
        if (!folder.empty()) fd_ = createPrivateFile(folder, name_, &error);
    }
    if (fd_ < 0)
        log().Error("DataFile::DataFile: File was not created %s: %s", name_.c_str(),
                    error.c_str());
}

DataFile::~DataFile() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t DataFile::GetCapacity() const {
    // Counts whole elements only: dataSize 4 and maxSize 42 give 10.
    return dataSize_ > 0 ? maxSize_ / dataSize_ : 0;
}

int64_t DataFile::GetLength() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

int64_t DataFile::FirstIndexLocked() const {
    // The caller holds mutex_. Example: count_ 38 with capacity 10 gives 28, and any count_ up to
    // the capacity gives 0.
    return std::max<int64_t>(0, count_ - GetCapacity());
}

int64_t DataFile::GetFirstIndex() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return FirstIndexLocked();
}

int64_t DataFile::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Truncation discards all bytes, and later writes past the end extend the file again; if it
    // fails, the failure is logged and count_ keeps its value.
    if (::ftruncate(fd_, 0) != 0) {
        log().Error("DataFile::Clear: %s: %s", name_.c_str(), std::strerror(errno));
        return -1;
    }
    count_ = 0;
    return 0;
}

int64_t DataFile::WriteAt(const uint8_t* source, int64_t bytes, int64_t position) {
    int64_t done = 0;
    // pwrite may move fewer bytes than asked, so the loop carries on from where it stopped and
    // retries an interrupted call.
    while (done < bytes) {
        const ssize_t n = ::pwrite(fd_, source + done, static_cast<size_t>(bytes - done),
                                   static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that moves zero bytes makes no progress; ENOSPC gives the caller's log line
            // a reason.
            if (n == 0) errno = ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}

int64_t DataFile::ReadAt(uint8_t* target, int64_t bytes, int64_t position) {
    int64_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pread(fd_, target + done, static_cast<size_t>(bytes - done),
                                  static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Read() checks for errno 0 so that it stays silent about this kind of short read.
            if (n == 0) errno = 0;  // end of file: elements never stored
            break;
        }
        done += n;
    }
    return done;
}

int64_t DataFile::Write(const void* buffer, int64_t from, int64_t count) {
    if (from < 0 || count <= 0 || !buffer) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || dataSize_ <= 0) {
        log().Error(
            "WriteFile(fileHandle, source, count * dataSize, &_writtenCount, NULL) %s: %s: 0 of "
            "%lld elements written",
            name_.c_str(), std::strerror(EBADF), static_cast<long long>(count));
        return 0;
    }
    // Indexes whose byte position cannot be formed have no place in the file.
    if (count > std::numeric_limits<int64_t>::max() - from ||
        from + count > std::numeric_limits<int64_t>::max() / dataSize_) {
        log().Error(
            "DataFile::Write:SetFilePointer(fileHandle, (from * dataSize) %% maxSize, 0, "
            "FILE_BEGIN) %s",
            std::strerror(EOVERFLOW));
        return 0;
    }
    // Elements that this same write would overwrite in the ring are skipped.
    const int64_t capacity = GetCapacity();
    // Example: with dataSize 4 and maxSize 40 (capacity 10), from 25 and count 13 give skip 3 and
    // first 28, so only the last 10 elements are written.
    const int64_t skip = count > capacity ? count - capacity : 0;
    const int64_t first = from + skip;
    const uint8_t* source = static_cast<const uint8_t*>(buffer) + skip * dataSize_;
    const int64_t bytes = (count - skip) * dataSize_;
    // Continuing the example: bytes is 40, position is 112 mod 40 = 32 and head is min(40, 8) = 8,
    // so 8 bytes go at 32 and the other 32 at 0.
    const int64_t position = (first * dataSize_) % maxSize_;
    const int64_t head = std::min(bytes, maxSize_ - position);
    int64_t done = WriteAt(source, head, position);
    // The wrapped part is written only after the whole head went through, so done always counts a
    // contiguous prefix of the elements.
    if (done == head && bytes > head) done += WriteAt(source + head, bytes - head, 0);

    const int64_t stored = done / dataSize_;
    // count_ grows only by whole elements that reached the file and never shrinks here; a partial
    // last element does not count.
    if (stored > 0 || done == bytes) count_ = std::max(count_, first + stored);
    if (done == bytes) return count;
    log().Error(
        "WriteFile(fileHandle, source, count * dataSize, &_writtenCount, NULL) %s: %s: %lld of "
        "%lld elements written",
        name_.c_str(), std::strerror(errno), static_cast<long long>(stored),
        static_cast<long long>(count - skip));
    // The answer counts elements from `from`, but when skip is positive the stored ones start
    // after `from`, so a short write of that kind claims none.
    return skip > 0 ? 0 : stored;
}

int64_t DataFile::Read(void* buffer, int64_t from, int64_t count) {
    if (from < 0 || count <= 0 || !buffer) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // Indexes already overwritten in the ring, or never written, answer 0.
    if (from < FirstIndexLocked() || from >= count_) return 0;
    // A read that runs past count_ is cut: count_ 38 and from 35 allow 3 elements, whatever count
    // asks for.
    const int64_t n = std::min(count, count_ - from);
    uint8_t* target = static_cast<uint8_t*>(buffer);
    const int64_t bytes = n * dataSize_;
    const int64_t position = (from * dataSize_) % maxSize_;
    const int64_t head = std::min(bytes, maxSize_ - position);
    int64_t done = ReadAt(target, head, position);
    // As in Write(), the wrapped part is read only when the head came back whole.
    if (done == head && bytes > head) done += ReadAt(target + head, bytes - head, 0);
    if (done < bytes && errno != 0)
        log().Error("DataFile::Read: ReadFile returned false %s: %s", name_.c_str(),
                    std::strerror(errno));
    // A partial trailing element is not answered.
    return done / dataSize_;
}

int64_t DataFile::Insert(const void*, int64_t, int64_t) {
    log().Error("DataFile::Insert: Unsupported");
    return -1;
}

int64_t DataFile::Delete(int64_t, int64_t) {
    log().Error("DataFile::Delete: Unsupported");
    return -1;
}

}  // namespace scopecore::storage
