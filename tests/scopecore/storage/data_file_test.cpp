// DataFile: ring arithmetic against a model, the file's bytes read back
// through its own descriptor (not through DataFile), private file creation,
// and engines that write side by side in one process and in two.
#include "scopecore/storage/data_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/scopecore/link/log_capture.h"

using scopecore::storage::DataFile;
using scopecore::test::drainLog;
using scopecore::test::logged;
using scopecore::test::loggedContaining;

namespace {

// Lists this process's open descriptors from /proc/self/fd. The descriptor of the listing's own
// directory stream is removed so that before and after sets can be compared.
std::set<int> openDescriptors() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        // Skips "." and "..". Every other entry name is a descriptor number.
        if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    }
    ::closedir(dir);
    fds.erase(own);
    return fds;
}

// Returns the path a descriptor refers to, read from its /proc link, or an empty string when
// readlink fails. The length readlink returns bounds the string, because readlink writes no
// terminator.
std::string linkTarget(int fd) {
    char buffer[4096];
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// A DataFile together with the descriptor of its file, found as the one
// descriptor its construction opened, to look at the bytes independently.
struct Opened {
    // Owns the DataFile. fd belongs to the same file and is only read here, never closed by the
    // test.
    std::unique_ptr<DataFile> file;
    int fd = -1;
};

// Finds the DataFile's descriptor by comparing open descriptors before and after construction. If
// several appeared, the highest number wins, because a std::set iterates in ascending order. fd
// stays -1 when none appeared.
Opened openWithDescriptor(int dataSize, int64_t maxSize, const std::string& name) {
    const std::set<int> before = openDescriptors();
    Opened o;
    o.file = std::make_unique<DataFile>(dataSize, maxSize, name);
    for (int fd : openDescriptors())
        if (!before.count(fd)) o.fd = fd;
    return o;
}

// Names in a folder except "." and "..". Returns an empty list when the folder cannot be opened.
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    ::closedir(dir);
    return names;
}

// count consecutive values starting at from, e.g. iota(3, 4) is {3, 4, 5, 6}.
std::vector<int32_t> iota(int32_t from, int32_t count) {
    std::vector<int32_t> v(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
}

}  // namespace

// A 10^9-byte ring of 8-byte elements holds 125000000 elements. Writing 10 at 124999995 covers
// indexes 124999995..125000004. The length becomes the last index + 1 = 125000005, and the first
// held index is 125000005 − 125000000 = 5.
TEST(DataFile, ChannelFileWrapsTenDoublesAtTheEdge) {
    constexpr int64_t kRing = 1000000000;  // the channel files' ring, 125000000 doubles
    Opened o = openWithDescriptor(8, kRing, "channelA.~tmp");
    ASSERT_TRUE(o.file->IsValid());
    ASSERT_GE(o.fd, 0);
    EXPECT_EQ(o.file->GetCapacity(), 125000000);

    double samples[10];
    for (int i = 0; i < 10; ++i) samples[i] = 0.5 + i;
    ASSERT_EQ(o.file->Write(samples, 124999995, 10), 10);
    EXPECT_EQ(o.file->GetLength(), 125000005);
    EXPECT_EQ(o.file->GetLastIndex(), 125000004);
    EXPECT_EQ(o.file->GetFirstIndex(), 5);

    // Five at the end of the file, five at its start.
    double tail[5], head[5];
    // Index 124999995 sits at byte 124999995*8 mod 10^9 = 999999960, the last 40 bytes. Index
    // 125000000 wraps to byte 0.
    ASSERT_EQ(::pread(o.fd, tail, sizeof tail, kRing - 40), 40);
    ASSERT_EQ(::pread(o.fd, head, sizeof head, 0), 40);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tail[i], samples[i]);
        EXPECT_EQ(head[i], samples[5 + i]);
    }
    struct stat st {};
    ASSERT_EQ(::fstat(o.fd, &st), 0);
    // Even after wrapping, the file is exactly as large as the ring.
    EXPECT_EQ(st.st_size, kRing);

    double back[10] = {};
    ASSERT_EQ(o.file->Read(back, 124999995, 10), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(back[i], samples[i]);
    // Indexes 0..4 share their place with the newest five: no longer held.
    EXPECT_EQ(o.file->Read(back, 0, 5), 0);
    EXPECT_EQ(o.file->Read(back, 4, 3), 0);
}

// Rings of ringElements int32 values take chunks written back to back from index 0. After next
// elements in all, the held range is max(0, next − ring)..next−1. For example, "wraps once" writes
// 7+7+7+4 = 25 into 10 slots, so first is 15.
TEST(DataFile, SmallRingKeepsTheNewestElements) {
    struct Case {
        const char* name;
        int64_t ringElements;
        std::vector<int32_t> chunks;  // written one after another from index 0
    };
    const Case cases[] = {
        {"exactly full", 10, {4, 6}},
        {"wraps once", 10, {7, 7, 7, 4}},
        {"chunks that end on the seam", 5, {5, 5, 5}},
        {"one element at a time", 3, {1, 1, 1, 1, 1, 1, 1}},
        {"one write longer than the ring", 10, {25}},
        {"ring of one", 1, {3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataFile file(4, c.ringElements * 4, "syncS.~tmp");
        ASSERT_TRUE(file.IsValid());
        int32_t next = 0;
        for (int32_t n : c.chunks) {
            const auto values = iota(next, n);
            ASSERT_EQ(file.Write(values.data(), next, n), n);
            next += n;
        }
        const int64_t first = std::max<int64_t>(0, next - c.ringElements);
        EXPECT_EQ(file.GetLength(), next);
        EXPECT_EQ(file.GetFirstIndex(), first);

        // Asks for 5 more elements than were ever written. Read must stop at the end and report
        // next − first.
        std::vector<int32_t> back(static_cast<size_t>(next + 5), -1);
        ASSERT_EQ(file.Read(back.data(), first, next + 5), next - first) << "cut at the end";
        back.resize(static_cast<size_t>(next - first));
        EXPECT_EQ(back, iota(static_cast<int32_t>(first), static_cast<int32_t>(next - first)));
        if (first > 0) {
            // The index just before first was overwritten by a newer one and reads 0.
            EXPECT_EQ(file.Read(back.data(), first - 1, 1), 0) << "overwritten";
        }
        // An index at or past the length reads 0.
        EXPECT_EQ(file.Read(back.data(), next, 1), 0) << "never written";
        // Every single element read across the seam comes back in place.
        for (int64_t i = first; i < next; ++i) {
            int32_t v = -1;
            ASSERT_EQ(file.Read(&v, i, 1), 1);
            EXPECT_EQ(v, i);
        }
    }
}

TEST(DataFile, BadArgumentsAndUnsupportedOperations) {
    DataFile file(4, 40, "syncmrkA.~tmp");
    int32_t v[4] = {1, 2, 3, 4};
    // Empties the captured log so the checks below see only lines from these calls.
    drainLog();
    // Bad arguments to Write (negative index, negative or zero count, null source) answer 0 rather
    // than -1 and store nothing.
    EXPECT_EQ(file.Write(v, -1, 1), 0);
    EXPECT_EQ(file.Write(v, 0, -1), 0);
    EXPECT_EQ(file.Write(v, 0, 0), 0);
    EXPECT_EQ(file.Write(nullptr, 0, 1), 0);
    EXPECT_EQ(file.GetLength(), 0);
    EXPECT_EQ(file.Read(v, -1, 1), 0);
    EXPECT_EQ(file.Read(v, 0, -1), 0);
    EXPECT_EQ(file.Read(v, 0, 1), 0) << "nothing written yet";

    // The ring supports neither Insert nor Delete. Each answers -1 and logs an error naming the
    // method.
    EXPECT_EQ(file.Insert(v, 0, 1), -1);
    EXPECT_EQ(file.Delete(0, 1), -1);
    const auto lines = drainLog();
    EXPECT_TRUE(logged(lines, "Err: DataFile::Insert: Unsupported"));
    EXPECT_TRUE(logged(lines, "Err: DataFile::Delete: Unsupported"));
    EXPECT_EQ(file.GetType(), 0);
    EXPECT_EQ(file.GetDataSize(), 4);

    // An index whose byte position cannot exist.
    EXPECT_EQ(file.Write(v, INT64_MAX - 1, 2), 0);
    EXPECT_TRUE(loggedContaining(drainLog(),
                                 "Err: DataFile::Write:SetFilePointer(fileHandle, (from * "
                                 "dataSize) % maxSize, 0, FILE_BEGIN)"));
    EXPECT_EQ(file.GetLength(), 0);

    // Element sizes of 0 or below, and rings smaller than one element (4 or 0 bytes for size 8),
    // give an invalid DataFile. It logs that the file was not created, and it still answers 0 to
    // Write, Read and GetLength.
    for (auto [size, ring] : {std::pair<int, int64_t>{0, 40}, {-8, 40}, {8, 4}, {8, 0}}) {
        DataFile bad(size, ring, "channelB.~tmp");
        EXPECT_FALSE(bad.IsValid());
        EXPECT_TRUE(loggedContaining(
            drainLog(), "Err: DataFile::DataFile: File was not created channelB.~tmp"));
        EXPECT_EQ(bad.Write(v, 0, 1), 0);
        EXPECT_EQ(bad.Read(v, 0, 1), 0);
        EXPECT_EQ(bad.GetLength(), 0);
    }
}

// Clear answers 0, truncates the file to 0 bytes, and resets both the length and the first index.
TEST(DataFile, ClearForgetsEverything) {
    Opened o = openWithDescriptor(4, 40, "syncB.~tmp");
    const auto values = iota(0, 15);
    ASSERT_EQ(o.file->Write(values.data(), 0, 15), 15);
    EXPECT_EQ(o.file->Clear(), 0);
    EXPECT_EQ(o.file->GetLength(), 0);
    EXPECT_EQ(o.file->GetFirstIndex(), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(o.fd, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    int32_t v = -1;
    EXPECT_EQ(o.file->Read(&v, 0, 1), 0);
}

// With RLIMIT_FSIZE at 2000 bytes and 4-byte elements, byte 2000 is index 500. Writing 10 from 495
// stores 495..499 and reports 5. Writing at 600 (byte 2400) stores none. The length becomes 500,
// the last stored index + 1.
TEST(DataFile, WriteThatFailsHalfwaySaysSoAndCountsOnlyWhatWasStored) {
    DataFile file(4, 4000, "syncmrkB.~tmp");
    ASSERT_TRUE(file.IsValid());
    const auto values = iota(1000, 10);
    // The file may not grow past 2000 bytes: elements 495..499 fit, 500.. do not.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 2000;
    // With SIGXFSZ ignored, going past the size limit makes the write fail with "File too large"
    // instead of ending the process. The previous handler is put back afterwards.
    auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    drainLog();
    const int64_t written = file.Write(values.data(), 495, 10);
    const int64_t refused = file.Write(values.data(), 600, 10);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(written, 5);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(file.GetLength(), 500);
    const auto lines = drainLog();
    EXPECT_TRUE(loggedContaining(
        lines,
        "Err: WriteFile(fileHandle, source, count * dataSize, &_writtenCount, NULL) "
        "syncmrkB.~tmp: File too large: 5 of 10 elements written"));
    EXPECT_TRUE(loggedContaining(lines, "0 of 10 elements written"));

    int32_t back[10] = {};
    EXPECT_EQ(file.Read(back, 495, 10), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(back[i], 1000 + i);
}

// With XDG_RUNTIME_DIR set, privateFolder returns that folder itself. The file there must have
// mode 0600 and no links, must live in that folder, must add no entry to its listing, and must
// have close-on-exec set. GetName still reports the name it was given.
TEST(DataFile, EachFileIsPrivateAndHasNoName) {
    const std::string folder = scopecore::storage::privateFolder(nullptr);
    ASSERT_EQ(folder, std::getenv("XDG_RUNTIME_DIR"));
    const auto before = folderEntries(folder);
    Opened o = openWithDescriptor(8, 8000, "channelA.~tmp");
    ASSERT_GE(o.fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(o.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u) << "the file must vanish with its last descriptor";
    EXPECT_EQ(linkTarget(o.fd).rfind(folder + "/", 0), 0u) << linkTarget(o.fd);
    EXPECT_EQ(folderEntries(folder), before);
    EXPECT_EQ(o.file->GetName(), "channelA.~tmp");
    EXPECT_EQ(::fcntl(o.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Without a name, GetName returns five hex groups of 8-4-4-4-12 digits followed by ".~tmp". A
// second DataFile gets a different name.
TEST(DataFile, UnnamedFileGetsAGuidName) {
    DataFile file(4, 400);
    EXPECT_TRUE(std::regex_match(
        file.GetName(),
        std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.~tmp")))
        << file.GetName();
    EXPECT_NE(DataFile(4, 400).GetName(), file.GetName());
}

// Without a runtime folder the files go to a private folder under $TEMP, or
// under $TMPDIR when $TEMP is not set; a folder others could use is refused.
class TemporaryFolder : public ::testing::Test {
protected:
    // Saves XDG_RUNTIME_DIR and makes a fresh base folder under /tmp. It then unsets all three
    // variables, so each test sets only the ones it needs.
    void SetUp() override {
        saved_ = std::getenv("XDG_RUNTIME_DIR");
        char base[] = "/tmp/scopecore-storage-test-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        base_ = base;
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("TEMP");
        ::unsetenv("TMPDIR");
    }
    // Restores XDG_RUNTIME_DIR, unsets the other two variables and removes the base folder with
    // everything in it.
    void TearDown() override {
        ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        ::unsetenv("TEMP");
        ::unsetenv("TMPDIR");
        std::system(("rm -rf '" + base_ + "'").c_str());
    }
    // The per-user folder expected under a parent: parent/scopecore-<uid>.
    std::string mine(const std::string& parent) const {
        return parent + "/scopecore-" + std::to_string(::getuid());
    }
    std::string saved_;
    std::string base_;
};

// With none of the variables set, temporaryFolder falls back to /tmp. TMPDIR is used once set, and
// TEMP takes precedence over TMPDIR. The per-user folder is expected to have mode 0700. lstat is
// used so that a link would not be followed. A DataFile created there leaves no entry behind.
TEST_F(TemporaryFolder, TempThenTmpdirThenTmp) {
    ::mkdir((base_ + "/temp").c_str(), 0755);
    ::mkdir((base_ + "/tmpdir").c_str(), 0755);
    EXPECT_EQ(scopecore::storage::temporaryFolder(), "/tmp");
    ::setenv("TMPDIR", (base_ + "/tmpdir").c_str(), 1);
    EXPECT_EQ(scopecore::storage::privateFolder(nullptr), mine(base_ + "/tmpdir"));
    ::setenv("TEMP", (base_ + "/temp").c_str(), 1);
    const std::string folder = scopecore::storage::privateFolder(nullptr);
    ASSERT_EQ(folder, mine(base_ + "/temp"));
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    DataFile file(8, 800, "channelB.~tmp");
    EXPECT_TRUE(file.IsValid());
    EXPECT_TRUE(folderEntries(folder).empty());
}

// A per-user folder that others can write to (mode 0777) makes privateFolder return an empty
// string and report "not a private folder". A symlink in its place is refused too, even when it
// points at a 0700 folder. After that, DataFile construction fails and nothing appears at the
// link's target.
TEST_F(TemporaryFolder, FolderOthersCouldUseIsRefused) {
    ::setenv("TEMP", base_.c_str(), 1);
    const std::string folder = mine(base_);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    std::string error;
    EXPECT_EQ(scopecore::storage::privateFolder(&error), "");
    EXPECT_NE(error.find("not a private folder"), std::string::npos) << error;

    // A link planted in its place, even to a private folder, is refused too.
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    ASSERT_EQ(::mkdir((base_ + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((base_ + "/elsewhere").c_str(), folder.c_str()), 0);
    EXPECT_EQ(scopecore::storage::privateFolder(nullptr), "");

    drainLog();
    DataFile file(8, 800, "channelA.~tmp");
    EXPECT_FALSE(file.IsValid());
    EXPECT_TRUE(loggedContaining(drainLog(),
                                 "Err: DataFile::DataFile: File was not created channelA.~tmp"));
    EXPECT_TRUE(folderEntries(base_ + "/elsewhere").empty());
}

// Two engines write the same channel names at the same time; each must read
// back exactly its own samples.
namespace {

// One engine writes 10 parts of 2000 doubles into a 5000-element ring, plus one int32 mark per
// part into a 1000-element ring, yielding between parts. Every value carries the seed, so samples
// from another engine would fail the comparison.
bool engineRoundTrip(int32_t seed) {
    DataFile a(8, 8 * 5000, "channelA.~tmp");
    DataFile marks(4, 4 * 1000, "syncS.~tmp");
    if (!a.IsValid() || !marks.IsValid()) return false;
    std::vector<double> part(2000);
    for (int p = 0; p < 10; ++p) {
        // The value is seed*10^6 + index. For seed 1, part 0 holds 1000000..1001999.
        for (int i = 0; i < 2000; ++i) part[static_cast<size_t>(i)] = seed * 1e6 + p * 2000 + i;
        if (a.Write(part.data(), p * 2000, 2000) != 2000) return false;
        const int32_t mark = seed * 1000 + p;
        if (marks.Write(&mark, p, 1) != 1) return false;
        std::this_thread::yield();
    }
    // The ring holds the newest 5000 samples: 15000..19999.
    std::vector<double> back(5000);
    // 20000 samples were written into 5000 slots, so the first held index must be 20000 − 5000 =
    // 15000.
    if (a.Read(back.data(), a.GetFirstIndex(), 5000) != 5000 || a.GetFirstIndex() != 15000)
        return false;
    for (int i = 0; i < 5000; ++i)
        if (back[static_cast<size_t>(i)] != seed * 1e6 + 15000 + i) return false;
    // Only 10 marks went into 1000 slots, so none was overwritten and each must read back.
    for (int p = 0; p < 10; ++p) {
        int32_t mark = -1;
        if (marks.Read(&mark, p, 1) != 1 || mark != seed * 1000 + p) return false;
    }
    return true;
}

}  // namespace

// Two threads run their engines at once. Each has its own DataFile objects, but both use the same
// names.
TEST(DataFile, TwoEnginesInOneProcessKeepTheirOwnSamples) {
    bool ok1 = false, ok2 = false;
    std::thread t1([&] { ok1 = engineRoundTrip(1); });
    std::thread t2([&] { ok2 = engineRoundTrip(2); });
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

// The child process runs seed 3 and reports its result through its exit status; the parent runs
// seed 4. _exit ends the child without running the parent's exit handlers or test teardown.
TEST(DataFile, TwoEnginesInTwoProcessesKeepTheirOwnSamples) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(engineRoundTrip(3) ? 0 : 1);
    EXPECT_TRUE(engineRoundTrip(4));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Once both engines' files are closed, no entry containing "~tmp" may remain in the private
    // folder.
    for (const auto& name : folderEntries(scopecore::storage::privateFolder(nullptr)))
        EXPECT_EQ(name.find("~tmp"), std::string::npos) << name << " was left behind";
}
