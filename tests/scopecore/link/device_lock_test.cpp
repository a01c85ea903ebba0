/*
 * Tests DeviceLock, a lock file kept per link name. Any link name must become a short file name
 * with no slash. The file lives in XDG_RUNTIME_DIR with mode 0600, or in a private per-user folder
 * under /tmp when that variable is unset. Acquires of one name in the same process share a single
 * lock until the last reference goes. Another holder, simulated with plain open and flock on the
 * same path, makes acquire return null with HeldElsewhere.
 */
#include "scopecore/link/device_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using scopecore::link::DeviceLock;

namespace {

// Joins the class's own directory and file-name helpers, so a test can open and flock the lock
// file directly without going through acquire.
std::string lockPath(const std::string& linkName) {
    return DeviceLock::lockDirectory(nullptr) + "/" + DeviceLock::lockFileName(linkName);
}

}  // namespace

TEST(DeviceLock, FileNameIsSafeForAnyLinkName) {
    const std::string names[] = {"../../etc/passwd", std::string(300, 'x'), "", "a/b\\c d\n",
                                 "\\\\?\\usb#vid_10c4&pid_ea61#orvx2_1#{guid}"};
    for (const auto& name : names) {
        const std::string file = DeviceLock::lockFileName(name);
        EXPECT_EQ(file.find('/'), std::string::npos) << name;
        EXPECT_LT(file.size(), 128u);
        EXPECT_NE(file.find(".lock"), std::string::npos);
    }
    // The file name must keep these two apart even though a slash cannot appear in it.
    EXPECT_NE(DeviceLock::lockFileName("a/b"), DeviceLock::lockFileName("a_b"));
}

TEST(DeviceLock, LivesInTheRuntimeFolderWithOwnerOnlyMode) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(DeviceLock::lockDirectory(nullptr), runtime);

    DeviceLock::Result result;
    auto lock = DeviceLock::acquire("/dev/fake/mode", &result, nullptr);
    ASSERT_EQ(result, DeviceLock::Result::Acquired);
    struct stat st {};
    ASSERT_EQ(::stat(lock->path().c_str(), &st), 0);
    // Only the owner's read and write bits may be set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DeviceLock, FallsBackToAPrivateTmpFolder) {
    const std::string saved = std::getenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    std::string error;
    // The variable is restored before any assertion, so a failing check cannot leave it unset for
    // the tests that follow.
    const std::string dir = DeviceLock::lockDirectory(&error);
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    ASSERT_EQ(dir, "/tmp/scopesuite-" + std::to_string(::getuid())) << error;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link at this path would fail the directory
    // check instead of being followed.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // No group or other permission bits at all.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

// flock locks belong to open file descriptions, so a second open of the same file conflicts even
// inside this process.
TEST(DeviceLock, IsSharedWithinTheProcessAndReleasedWithTheLastReference) {
    DeviceLock::Result r1, r2, r3;
    auto a = DeviceLock::acquire("/dev/fake/shared", &r1, nullptr);
    auto b = DeviceLock::acquire("/dev/fake/shared", &r2, nullptr);
    EXPECT_EQ(r1, DeviceLock::Result::Acquired);
    EXPECT_EQ(r2, DeviceLock::Result::Acquired);

    // Another holder (a second open file description behaves as another
    // process would) is refused while we hold it...
    const int fd = ::open(a->path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    a.reset();
    // Dropping one of the two references must not unlock while the other is still alive.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "released while still referenced";
    b.reset();
    // ...and gets it once our last reference is gone.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // Now that fd holds the lock, a new acquire sees it as taken by someone else and returns null.
    auto c = DeviceLock::acquire("/dev/fake/shared", &r3, nullptr);
    EXPECT_EQ(r3, DeviceLock::Result::HeldElsewhere);
    EXPECT_EQ(c, nullptr);
    ::close(fd);
}

// The child takes the lock and writes 'y' or 'n' on `ready`. It then blocks on `release` until the
// parent closes its write end and the read sees end of file.
TEST(DeviceLock, AnotherProcessHoldingTheDeviceIsReported) {
    const std::string name = "/dev/fake/forked";
    const std::string path = lockPath(name);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // O_CREAT is needed because no DeviceLock may have created this file yet.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    DeviceLock::Result result;
    EXPECT_EQ(DeviceLock::acquire(name, &result, nullptr), nullptr);
    EXPECT_EQ(result, DeviceLock::Result::HeldElsewhere);

    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    // The lock dies with its holder.
    auto lock = DeviceLock::acquire(name, &result, nullptr);
    // The child's descriptor closed when it exited, so its flock is gone and the parent can
    // acquire.
    EXPECT_EQ(result, DeviceLock::Result::Acquired);
}
