/*
 * Copies a file through a uniquely named temporary in the target's folder. copyFileWithProgress
 * first checks the target against the source and against a held writer lock. It then reads the
 * source in fixed-size chunks with pread, reporting each chunk to the caller's callback, fsyncs
 * the temporary, renames it over the target and fsyncs the folder. A scope guard unlinks the
 * temporary on every early return until the rename succeeds. Descriptor closes each descriptor
 * when its scope ends, and writeAll turns short writes into complete ones.
 */
#include "scopecore/storage/file_copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace scopecore::storage {

namespace {

// Folder of a path for the final fsync: "data/run.qxstg" gives "data", "/run.qxstg" gives "/", and
// a bare "run.qxstg" gives the current folder ".".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Owns one file descriptor and closes it on destruction or when reset to another; -1 means none.
// Copying is deleted so a descriptor is never closed twice.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Loops until every byte is written, since write may accept fewer bytes than asked. EINTR retries,
// and a zero-byte write is reported as ENOSPC so callers that format errno still get a reason.
bool writeAll(int fd, const uint8_t* data, size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = ::write(fd, data, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool isOpenForWriting(const std::string& path) {
    // O_NONBLOCK keeps the open from blocking on a FIFO, and O_NOFOLLOW makes a symlink fail to
    // open. Any open failure, a missing file included, answers false.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) return false;
    // Getting the exclusive lock means nobody holds it; the lock is dropped when the descriptor
    // closes. Only EWOULDBLOCK means another holder, and any other flock error answers false.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
}

CopyResult copyFileWithProgress(const std::string& source, const std::string& target,
                                const CopyProgress& progress, std::string* error,
                                size_t chunkBytes) {
    std::string dummy;
    // A null error pointer still gets its messages, written into a local.
    if (!error) error = &dummy;
    // Appends strerror(errno), so every path sets errno before calling it.
    auto failed = [&](const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        return CopyResult::Failed;
    };
    if (target.empty()) {
        errno = EINVAL;
        return failed("no target name");
    }
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return failed("cannot open " + source);
    struct stat from {};
    if (::fstat(in.get(), &from) != 0) return failed("cannot inspect " + source);
    struct stat to {};
    // The identity test uses device and inode, so another path or hard link to the source is
    // caught too. A missing target skips both checks.
    if (::stat(target.c_str(), &to) == 0) {
        if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) {
            errno = EINVAL;
            return failed(target + " is the file being copied");
        }
        if (isOpenForWriting(target)) {
            errno = EBUSY;
            return failed(target + " is open for writing elsewhere");
        }
    }

    // Built beside the target so the final rename stays within one file system; mkostemp fills in
    // the X's and creates the file exclusively.
    std::string temporary = target + ".XXXXXX";
    Descriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) return failed("cannot create a file beside " + target);
    // Unlinks the temporary on every return until keep is set after the rename, when the temporary
    // name no longer exists.
    struct Remover {
        const std::string& path;
        bool keep = false;
        ~Remover() {
            if (!keep) ::unlink(path.c_str());
        }
    } remover{temporary};
    ::fchmod(out.get(), from.st_mode & 0777);

    // The size is fixed at the fstat, so bytes appended later are not copied. A source that
    // shrinks makes pread return 0 before total, which fails with EIO.
    const uint64_t total = static_cast<uint64_t>(from.st_size);
    std::vector<uint8_t> buffer(std::max<size_t>(chunkBytes, 512));
    uint64_t copied = 0;
    while (copied < total) {
        // Example: a 2.5 MiB source with the default 1 MiB buffer is read as 1 MiB, 1 MiB, then
        // 0.5 MiB, each at offset copied.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), total - copied));
        const ssize_t n = ::pread(in.get(), buffer.data(), want, static_cast<off_t>(copied));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed("cannot read " + source);
        if (n == 0) {
            errno = EIO;
            return failed(source + " became shorter while it was copied");
        }
        if (!writeAll(out.get(), buffer.data(), static_cast<size_t>(n)))
            return failed("cannot write " + temporary);
        copied += static_cast<uint64_t>(n);
        if (progress && !progress(copied, total)) {
            *error = "cancelled";
            return CopyResult::Cancelled;
        }
    }
    // An empty source never enters the loop, so the callback still gets one (0, 0) call and can
    // cancel.
    if (total == 0 && progress && !progress(0, 0)) {
        *error = "cancelled";
        return CopyResult::Cancelled;
    }
    // The copy is on disk before its name says it is the recording.
    if (::fsync(out.get()) != 0) return failed("cannot flush " + temporary);
    out.reset();
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return failed("cannot rename " + temporary + " to " + target);
    // Set only after a successful rename; if the rename fails, the guard removes the temporary.
    remover.keep = true;
    // Makes the rename durable. If the folder cannot be opened, the copy still counts as done.
    Descriptor folder(::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return CopyResult::Copied;
}

}  // namespace scopecore::storage
