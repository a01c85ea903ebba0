// Synchronizer: the shared record read through a mapping of its own, groups
// of members in one process and in forked processes, members that die, and
// the life of the shared memory itself.
#include "scopecore/storage/synchronizer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/scopecore/link/log_capture.h"

using scopecore::storage::Synchronizer;
using scopecore::test::drainLog;
using scopecore::test::logged;
using scopecore::test::loggedContaining;

namespace {

// Builds the file path at which Linux exposes a POSIX shared-memory object, so tests can see
// whether a group's object still exists without opening it.
std::string shmPath(const std::string& name) {
    return "/dev/shm/" + Synchronizer::SharedMemoryName(name);
}

// Test runs of other trees share the user's groups: fixed names get this
// process's id.
std::string unique(const std::string& name) {
    return std::to_string(::getpid()) + " " + name;
}

// Uses lstat, so an entry that is a symbolic link counts as present without its target being
// followed.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The record as another program would see it: mapped read-only on its own.
class RecordView {
public:
    // shm_open names begin with a slash, and SharedMemoryName returns the name without it. If the
    // open or the read-only map fails, bytes_ stays null and ok() reports false.
    explicit RecordView(const std::string& name) {
        fd_ = ::shm_open(("/" + Synchronizer::SharedMemoryName(name)).c_str(), O_RDONLY, 0);
        if (fd_ < 0) return;
        void* p = ::mmap(nullptr, Synchronizer::kRecordSize, PROT_READ, MAP_SHARED, fd_, 0);
        if (p != MAP_FAILED) bytes_ = static_cast<const uint8_t*>(p);
    }
    ~RecordView() {
        if (bytes_) ::munmap(const_cast<uint8_t*>(bytes_), Synchronizer::kRecordSize);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return bytes_ != nullptr; }
    int fd() const { return fd_; }
    uint8_t u8(size_t offset) const { return bytes_[offset]; }
    // Assembles the value from single bytes in little-endian order whatever the host order is, so
    // checks through it pin the record's byte order as well as its value.
    uint32_t u32(size_t offset) const {
        return uint32_t{bytes_[offset]} | uint32_t{bytes_[offset + 1]} << 8 |
               uint32_t{bytes_[offset + 2]} << 16 | uint32_t{bytes_[offset + 3]} << 24;
    }
    // Eight header bytes come first, then one 20-byte block per member slot. For example, slot(1)
    // is 28 and slot(255) is 5108.
    static size_t slot(int k) { return 8 + 20 * static_cast<size_t>(k); }

private:
    int fd_ = -1;
    const uint8_t* bytes_ = nullptr;
};

// A member in a forked process, driven through two pipes: the parent sends
// one-byte commands, the child answers with bytes or texts.
class Remote {
public:
    // The child keeps the read end of `down` and the write end of `up`, and the parent keeps the
    // other two. The child runs the body and then calls _exit(0), so it never returns into the
    // parent's test code. If either pipe fails, pid_ stays -1 and started() is false.
    explicit Remote(const std::function<void(Remote&)>& body) {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            in_ = down[0];
            out_ = up[1];
            body(*this);
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        out_ = down[1];
        in_ = up[0];
    }
    // Kills and reaps only a child that is still tracked. finish() and reap() set pid_ to -1, so a
    // child they have already waited for is not signalled again.
    ~Remote() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(in_);
        ::close(out_);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The (void)! form discards write's result without a warning; a lost byte shows up later as a
    // -1 from receive on the other side.
    void send(uint8_t b) { (void)!::write(out_, &b, 1); }
    // Sends the raw eight bytes in host order. Both ends run on the same machine, and receiveValue
    // reads them back the same way.
    void sendValue(int64_t v) { (void)!::write(out_, &v, sizeof v); }
    // The text is prefixed by its length as an eight-byte value, which receiveText reads first.
    void sendText(const std::string& text) {
        sendValue(static_cast<int64_t>(text.size()));
        (void)!::write(out_, text.data(), text.size());
    }
    // -1 when the other side is gone or silent for long (never hangs a test).
    int receive() {
        uint8_t b;
        return readAll(&b, 1) ? b : -1;
    }
    int64_t receiveValue() {
        int64_t v = -1;
        return readAll(&v, sizeof v) ? v : -1;
    }
    // A length that is negative or above 4096 returns an empty string without reading the text
    // bytes. A short read also yields an empty string.
    std::string receiveText() {
        const int64_t n = receiveValue();
        if (n < 0 || n > 4096) return {};
        std::string text(static_cast<size_t>(n), '\0');
        return readAll(text.data(), text.size()) ? text : std::string();
    }
    // Kills the child; with `reap` false it stays a zombie until reap().
    void kill(bool reap = true) {
        ::kill(pid_, SIGKILL);
        if (reap) this->reap();
    }
    void reap() {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Waits for a normal end; true when the child exited with status 0.
    bool finish() {
        int status = 0;
        const bool ok =
            ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ok;
    }

private:
    // Each chunk waits at most 20 seconds in poll. A read of zero means the writer closed its end,
    // for example because the child exited, and also ends with false.
    bool readAll(void* data, size_t size) {
        auto* p = static_cast<uint8_t*>(data);
        while (size > 0) {
            pollfd pfd{in_, POLLIN, 0};
            if (::poll(&pfd, 1, 20000) != 1) return false;
            const ssize_t n = ::read(in_, p, size);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

// In /proc/<pid>/stat the command name sits in parentheses and may itself contain ')'. So the last
// ')' is found, and the state letter is two characters after it, past the space. '?' is returned
// when the file is missing or too short.
char processState(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

}  // namespace

TEST(Synchronizer, StartsAloneUnderAGuidName) {
    // Empties the log first, so only the lines written while a and b are built are checked.
    drainLog();
    Synchronizer a, b;
    const auto lines = drainLog();
    // The log identifies a member by its object's address cast to unsigned. That value is rebuilt
    // here to match the expected lines.
    const std::string identity =
        std::to_string(static_cast<unsigned>(reinterpret_cast<uintptr_t>(&a)));
    EXPECT_TRUE(logged(lines, "Msg: " + identity + " Synchronizer::IniEnvironment"));
    EXPECT_TRUE(logged(lines, "Msg: " + identity + " Synchronizer::AttachDevice"));
    const std::regex guidText(
        "[0-9A-F]{1,8}-[0-9A-F]{1,4}-[0-9A-F]{1,4}-[0-9A-F]{2,4}-[0-9A-F]{6,12}");
    EXPECT_TRUE(std::regex_match(a.GetSynchroGUID(), guidText)) << a.GetSynchroGUID();
    EXPECT_NE(a.GetSynchroGUID(), b.GetSynchroGUID());
    // Each new member starts alone in its own group, so both a and b sit in slot 0.
    EXPECT_EQ(a.GetSlot(), 0);
    EXPECT_EQ(b.GetSlot(), 0);
    EXPECT_FALSE(a.IsSynchro());
    EXPECT_FALSE(a.IsPause());
}

// Checks the record layout as another program reads it. Byte 0 marks a found global synchro, byte
// 1 is pause, and the u32 at 4 is the global position. In each slot, byte 0 marks use, +4 is the
// pulse count, +8 the start index, +12 the synchro flag and +16 the synchro position.
TEST(Synchronizer, RecordIsLaidOutByteForByte) {
    Synchronizer a, b;
    ASSERT_TRUE(b.SetSynchroGUID(a.GetSynchroGUID()));
    RecordView record(a.GetSynchroGUID());
    ASSERT_TRUE(record.ok());
    struct stat st {};
    ASSERT_EQ(::fstat(record.fd(), &st), 0);
    // The object must be private to the user: mode 0600 and owned by the current uid.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());

    const size_t s0 = RecordView::slot(0), s1 = RecordView::slot(1);
    // a took slot 0 and b slot 1, so both are marked in use; slot 2 is empty and stays zero.
    EXPECT_EQ(record.u8(s0), 1);
    EXPECT_EQ(record.u8(s1), 1);
    EXPECT_EQ(record.u8(RecordView::slot(2)), 0);

    a.SetPause();
    EXPECT_EQ(record.u8(1), 1);
    EXPECT_TRUE(b.IsPause());
    a.ClearPause();
    EXPECT_EQ(record.u8(1), 0);

    // 0x384 is 900. Stored little-endian, its low byte 0x84 comes first, at s0+8.
    ASSERT_TRUE(a.SetDeviceStartBufferIndex(0x384));
    EXPECT_EQ(record.u32(s0 + 8), 0x384u);
    EXPECT_EQ(record.u8(s0 + 8), 0x84) << "little-endian";
    EXPECT_EQ(a.GetDeviceStartBufferIndex(), 0x384u);
    // Pulse counts add up rather than overwrite: 70000 + 70000 gives 140000.
    ASSERT_TRUE(a.SetDevicePulseCount(70000));
    ASSERT_TRUE(a.SetDevicePulseCount(70000));
    EXPECT_EQ(record.u32(s0 + 4), 140000u);
    ASSERT_TRUE(a.SetDeviceSynchro(1000));
    EXPECT_EQ(record.u8(s0 + 12), 1);
    EXPECT_EQ(record.u32(s0 + 16), 1000u);
    EXPECT_EQ(record.u8(0), 0) << "b has produced nothing yet";
    // With a at 140000 pulses and b at 1001, every member has passed position 1000. The header
    // then records the global synchro at byte 0 and the position at 4.
    ASSERT_TRUE(b.SetDevicePulseCount(1001));
    EXPECT_EQ(record.u32(s1 + 4), 1001u);
    EXPECT_EQ(record.u8(0), 1);
    EXPECT_EQ(record.u32(4), 1000u);
    // Reserved bytes stay zero.
    for (size_t offset : {size_t{3}, s0 + 2, s0 + 3, s0 + 13, s0 + 14, s0 + 15})
        EXPECT_EQ(record.u8(offset), 0) << offset;
}

// A member needs more pulses than the synchro position before it counts as having passed it. a's
// synchro at 1000 is reached only once b's count goes from 1000 to 1001.
TEST(Synchronizer, GlobalSynchroWaitsForEveryMemberInOneProcess) {
    Synchronizer a, b;
    ASSERT_TRUE(b.SetSynchroGUID(a.GetSynchroGUID()));
    drainLog();
    ASSERT_TRUE(a.SetDeviceSynchro(1000));
    EXPECT_TRUE(a.IsDeviceSynchro());
    EXPECT_FALSE(b.IsDeviceSynchro());
    ASSERT_TRUE(a.SetDevicePulseCount(1001));
    EXPECT_FALSE(a.IsSynchro());
    ASSERT_TRUE(b.SetDevicePulseCount(1000));
    EXPECT_FALSE(b.IsSynchro()) << "1000 samples do not pass position 1000";
    EXPECT_FALSE(a.GetGlobalSynchroPosition());
    ASSERT_TRUE(b.SetDevicePulseCount(1));
    EXPECT_TRUE(a.IsSynchro());
    EXPECT_TRUE(b.IsSynchro());
    EXPECT_EQ(b.GetGlobalSynchroPosition(), 1000u);
    // IsSynchronized and IsDeviceSynchronized stay false even once the synchro is found.
    EXPECT_FALSE(a.IsSynchronized()) << "nothing here sets the group byte";
    EXPECT_FALSE(a.IsDeviceSynchronized());
    const auto lines = drainLog();
    EXPECT_TRUE(loggedContaining(lines, " Synchronizer::SetDeviceSynchro: Setted 1000"));
    EXPECT_TRUE(loggedContaining(
        lines, " Synchronizer::FindFirstDeviceSynchro: Global synchro was found at 1000"));
}

// Same rule across processes: b runs in a child and is driven by 'P' (add pulses), 'Q' (ask
// IsSynchro) and 'E' (end). The child's loop also stops when receive returns -1 because the parent
// is gone.
TEST(Synchronizer, GlobalSynchroWaitsForEveryMemberInTwoProcesses) {
    Synchronizer a;
    const std::string name = a.GetSynchroGUID();
    Remote b([&](Remote& r) {
        Synchronizer own;
        r.send(own.SetSynchroGUID(name) ? 'J' : 'F');
        for (int command; (command = r.receive()) > 0;) {
            if (command == 'P') own.SetDevicePulseCount(static_cast<uint32_t>(r.receiveValue()));
            if (command == 'Q') r.send(own.IsSynchro() ? 1 : 0);
            if (command == 'E') return;
        }
    });
    ASSERT_EQ(b.receive(), 'J');
    ASSERT_TRUE(a.SetDeviceSynchro(1000));
    ASSERT_TRUE(a.SetDevicePulseCount(5000));
    b.send('P');
    b.sendValue(1000);
    b.send('Q');
    EXPECT_EQ(b.receive(), 0);
    EXPECT_FALSE(a.IsSynchro());
    b.send('P');
    b.sendValue(1);
    b.send('Q');
    EXPECT_EQ(b.receive(), 1);
    EXPECT_TRUE(a.IsSynchro());
    EXPECT_EQ(a.GetGlobalSynchroPosition(), 1000u);
    b.send('E');
    EXPECT_TRUE(b.finish());
}

// b sets a synchro at 700 and c one at 500, while a sets none. The global position is the
// earliest, 500, once every member's count is above it: a 600, b 600, c 501.
TEST(Synchronizer, EarliestTriggerOfThreeProcessesWins) {
    Synchronizer a;
    const std::string name = a.GetSynchroGUID();
    auto member = [&](Remote& r) {
        Synchronizer own;
        r.send(own.SetSynchroGUID(name) ? 'J' : 'F');
        for (int command; (command = r.receive()) > 0;) {
            if (command == 'S')
                r.send(own.SetDeviceSynchro(static_cast<uint32_t>(r.receiveValue())));
            if (command == 'P') own.SetDevicePulseCount(static_cast<uint32_t>(r.receiveValue()));
            if (command == 'Q') {
                const auto position = own.GetGlobalSynchroPosition();
                r.sendValue(position ? int64_t{*position} : int64_t{-1});
            }
            if (command == 'E') return;
        }
    };
    Remote b(member), c(member);
    ASSERT_EQ(b.receive(), 'J');
    ASSERT_EQ(c.receive(), 'J');
    b.send('S');
    b.sendValue(700);
    EXPECT_EQ(b.receive(), 1);
    c.send('S');
    c.sendValue(500);
    EXPECT_EQ(c.receive(), 1);
    ASSERT_TRUE(a.SetDevicePulseCount(600));
    b.send('P');
    b.sendValue(600);
    b.send('Q');
    // Until c produces a pulse, no position can be found, and GetGlobalSynchroPosition gives an
    // empty result, sent as -1.
    EXPECT_EQ(b.receiveValue(), -1) << "c has produced nothing yet";
    c.send('P');
    c.sendValue(501);
    for (Remote* r : {&c, &b}) {  // c answers only after its pulses are in
        r->send('Q');
        EXPECT_EQ(r->receiveValue(), 500);
    }
    EXPECT_EQ(a.GetGlobalSynchroPosition(), 500u);
    b.send('E');
    c.send('E');
    EXPECT_TRUE(b.finish());
    EXPECT_TRUE(c.finish());
}

// A member keeps its first synchro: the second call fails, and the record still holds 10 at offset
// +16 of its slot.
TEST(Synchronizer, SecondSynchroOfOneMemberIsRefused) {
    Synchronizer a;
    ASSERT_TRUE(a.SetDeviceSynchro(10));
    drainLog();
    EXPECT_FALSE(a.SetDeviceSynchro(20));
    EXPECT_TRUE(
        logged(drainLog(), "Err: Synchronizer::SetDeviceSynchro: Synchro was setted already"));
    RecordView record(a.GetSynchroGUID());
    EXPECT_EQ(record.u32(RecordView::slot(0) + 16), 10u);
}

// A synchro position below another member's start index is refused. Position 500, equal to a's
// start index, is accepted.
TEST(Synchronizer, SynchroBeforeAMembersStartIndexIsRefused) {
    Synchronizer a, b;
    ASSERT_TRUE(b.SetSynchroGUID(a.GetSynchroGUID()));
    ASSERT_TRUE(a.SetDeviceStartBufferIndex(500));
    drainLog();
    EXPECT_FALSE(b.SetDeviceSynchro(400));
    EXPECT_TRUE(loggedContaining(drainLog(), " Synchronizer::SetDeviceSynchro: Cannot set 400"));
    EXPECT_FALSE(b.IsDeviceSynchro());
    EXPECT_TRUE(b.SetDeviceSynchro(500));
}

// a sets its synchro at 100 and b at 200, and both reach 300 pulses, so any remaining synchro is
// passed. After clears, the group's synchro is whichever one a member still holds: clearing only a
// leaves b's 200 in force.
TEST(Synchronizer, ClearSynchro) {
    struct Case {
        const char* name;
        bool aSets, bSets;
        bool clearA, clearB;
        bool synchroAfter;
    };
    const Case cases[] = {
        {"only member with a synchro clears it", true, false, true, false, false},
        {"another member keeps its synchro", true, true, true, false, true},
        {"both clear", true, true, true, true, false},
        {"clearing a member without one keeps the group's", true, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Synchronizer a, b;
        ASSERT_TRUE(b.SetSynchroGUID(a.GetSynchroGUID()));
        if (c.aSets) {
            ASSERT_TRUE(a.SetDeviceSynchro(100));
        }
        if (c.bSets) {
            ASSERT_TRUE(b.SetDeviceSynchro(200));
        }
        a.SetDevicePulseCount(300);
        b.SetDevicePulseCount(300);
        ASSERT_TRUE(a.IsSynchro());
        if (c.clearA) {
            ASSERT_TRUE(a.ClearSynchro());
        }
        if (c.clearB) {
            ASSERT_TRUE(b.ClearSynchro());
        }
        EXPECT_EQ(a.IsSynchro(), c.synchroAfter);
        EXPECT_EQ(b.IsSynchro(), c.synchroAfter);
        if (c.clearA) {
            EXPECT_FALSE(a.IsDeviceSynchro());
        }
    }
    // A detached member cannot clear, and it logs why.
    Synchronizer detached;
    ASSERT_TRUE(detached.DetachDevice());
    drainLog();
    EXPECT_FALSE(detached.ClearSynchro());
    EXPECT_TRUE(
        logged(drainLog(), "Err: Synchronizer::ClearSynchro: Impossible at detached device"));
}

// Each operation on the member's own slot fails and logs while detached. AttachDevice gives back
// slot 0, since the member is alone in its group.
TEST(Synchronizer, DetachedMemberRefusesItsOwnOperations) {
    Synchronizer a;
    ASSERT_TRUE(a.DetachDevice());
    EXPECT_FALSE(a.IsAttached());
    drainLog();
    EXPECT_FALSE(a.SetDevicePulseCount(1));
    EXPECT_FALSE(a.SetDeviceSynchro(1));
    EXPECT_FALSE(a.SetDeviceStartBufferIndex(1));
    EXPECT_FALSE(a.GetDeviceStartBufferIndex());
    EXPECT_FALSE(a.IsDeviceSynchro());
    EXPECT_FALSE(a.IsDeviceSynchronized());
    const auto lines = drainLog();
    for (const char* op : {"SetDevicePulseCount", "SetDeviceSynchro", "SetDeviceStartBufferIndex",
                           "GetDeviceStartBufferIndex", "IsDeviceSynchro", "IsDeviceSynchronized"})
        EXPECT_TRUE(logged(
            lines, std::string("Err: Synchronizer::") + op + ": Impossible at detached device"))
            << op;
    EXPECT_TRUE(a.AttachDevice());
    EXPECT_EQ(a.GetSlot(), 0);
}

// An empty name fails, and the member then belongs to no group: its name is empty, and calls that
// need the record or the lock log null objects and fail.
TEST(Synchronizer, MemberInNoGroupLogsMissingObjects) {
    Synchronizer a;
    drainLog();
    EXPECT_FALSE(a.SetSynchroGUID(""));
    EXPECT_EQ(a.GetSynchroGUID(), "");
    EXPECT_FALSE(a.IsPause());
    a.SetPause();
    a.ClearPause();
    EXPECT_FALSE(a.LockSynchronizerData());
    EXPECT_FALSE(a.IsSynchro());
    const auto lines = drainLog();
    for (const char* line :
         {"Err: Synchronizer::SetSynchroGUID: An error in SetEnvironment()",
          "Err: Synchronizer::IsPause: data is NULL", "Err: Synchronizer::SetPause: data is NULL",
          "Err: Synchronizer::ClearPause: data is NULL",
          "Err: Synchronizer::LockSynchronizerData: mutex is NULL",
          "Err: Synchronizer::IsSynchro: Cannot get control"})
        EXPECT_TRUE(logged(lines, line)) << line;
    // And it can join a group again.
    Synchronizer b;
    // a joins b's group, where b already holds slot 0, so a gets slot 1.
    EXPECT_TRUE(a.SetSynchroGUID(b.GetSynchroGUID()));
    EXPECT_EQ(a.GetSlot(), 1);
}

// Names with slashes, dot-dot parts, a newline, 255 bytes or non-ASCII text must each map to a
// distinct object name with no '/' and at most 255 bytes. Two members can share each one, and the
// group name is kept as given.
TEST(Synchronizer, AnyNameUpTo255BytesIsItsOwnGroup) {
    const std::string tag = unique("");
    // The pid prefix from unique() keeps these groups apart from other runs; the padding fills
    // each long name to exactly 255 bytes.
    const std::string names[] = {tag + "a/b",
                                 tag + "a_b",
                                 tag + "a%2Fb",
                                 tag + "../../etc/passwd",
                                 tag + "with space\n",
                                 tag + std::string(255 - tag.size(), 'x'),
                                 tag + std::string(255 - tag.size(), '/'),
                                 tag + "Группа"};
    std::vector<std::string> objects;
    for (const auto& name : names) {
        const std::string object = Synchronizer::SharedMemoryName(name);
        EXPECT_EQ(object.find('/'), std::string::npos) << name;
        EXPECT_LE(object.size(), 255u);
        for (const auto& other : objects) EXPECT_NE(object, other) << name;
        objects.push_back(object);
        Synchronizer a, b;
        ASSERT_TRUE(a.SetSynchroGUID(name)) << name;
        ASSERT_TRUE(b.SetSynchroGUID(name)) << name;
        EXPECT_EQ(b.GetSlot(), 1);
        EXPECT_EQ(a.GetSynchroGUID(), name);
    }
    Synchronizer c;
    // A 256-byte name maps to an empty object name and is refused, and so is a name with an
    // embedded NUL byte.
    EXPECT_FALSE(c.SetSynchroGUID(std::string(256, 'x')));
    EXPECT_EQ(Synchronizer::SharedMemoryName(std::string(256, 'x')), "");
    EXPECT_FALSE(c.SetSynchroGUID(std::string("a\0b", 3)));
}

// first holds slot 0, the loop fills slots 1 to 254, and the forked member takes 255, so all 256
// slots are taken before extra tries to join.
TEST(Synchronizer, The257thMemberIsRefusedUntilADeadMembersSlotComesBack) {
    Synchronizer first;
    const std::string name = first.GetSynchroGUID();
    std::vector<std::unique_ptr<Synchronizer>> members;
    for (int i = 1; i < 255; ++i) {
        members.push_back(std::make_unique<Synchronizer>());
        ASSERT_TRUE(members.back()->SetSynchroGUID(name)) << i;
    }
    Remote other([&](Remote& r) {
        Synchronizer own;
        r.send(own.SetSynchroGUID(name) ? static_cast<uint8_t>(own.GetSlot()) : 0);
        // The child blocks here until it is killed, keeping its slot in use.
        r.receive();
    });
    ASSERT_EQ(other.receive(), 255);

    Synchronizer extra;
    drainLog();
    EXPECT_FALSE(extra.SetSynchroGUID(name));
    EXPECT_EQ(extra.GetSynchroGUID(), "");
    const auto lines = drainLog();
    EXPECT_TRUE(logged(lines, "Err: Synchronizer::AttachDevice: All 256 slots are taken"));
    // A failed join leaves extra in no group, with an empty name.
    EXPECT_TRUE(logged(lines, "Err: Synchronizer::SetSynchroGUID: An error in SetEnvironment()"));

    // Killed, and not even reaped yet: its slot is free all the same.
    other.kill(false);
    // Waits up to 500 × 10 ms, five seconds, for the killed child to reach zombie state 'Z' before
    // checking that its slot is given back.
    for (int i = 0; i < 500 && processState(other.pid()) != 'Z'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(processState(other.pid()), 'Z');
    EXPECT_TRUE(extra.SetSynchroGUID(name));
    EXPECT_EQ(extra.GetSlot(), 255);
    other.reap();
}

// b takes the lock and then sleeps for good. While b lives, a's call gives up after the time-out
// and fails. Once b is killed, the lock is recovered within five seconds with a warning.
TEST(Synchronizer, MemberKilledHoldingTheLockDoesNotBlockTheGroup) {
    Synchronizer a;
    const std::string name = a.GetSynchroGUID();
    Remote b([&](Remote& r) {
        Synchronizer own;
        if (!own.SetSynchroGUID(name) || !own.SetDeviceSynchro(10) || !own.LockSynchronizerData())
            return;
        r.send(static_cast<uint8_t>(own.GetSlot()));
        for (;;) ::pause();
    });
    ASSERT_EQ(b.receive(), 1);

    // Alive and holding it: the others give up after the time-out.
    drainLog();
    EXPECT_FALSE(a.SetDevicePulseCount(100));
    const auto held = drainLog();
    EXPECT_TRUE(logged(held, "Err: Synchronizer::LockSynchronizerData: Cannot get control"));
    EXPECT_TRUE(logged(held, "Err: Synchronizer::SetDevicePulseCount: Cannot get control"));

    b.kill();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(a.SetDevicePulseCount(100));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const auto taken = drainLog();
    EXPECT_TRUE(
        logged(taken, "Wrn: Synchronizer::LockSynchronizerData: A member died holding the lock"));
    RecordView record(name);
    // Recovering the lock also frees the dead member's slot. b's synchro at 10 went with it, and a
    // set none, so no synchro remains.
    EXPECT_EQ(record.u8(RecordView::slot(1)), 0) << "the dead member's slot is free";
    EXPECT_TRUE(a.IsSynchro() == false);
    // The freed slot 1 is handed to the next member that joins, and the lock is free again.
    Synchronizer c;
    ASSERT_TRUE(c.SetSynchroGUID(name));
    EXPECT_EQ(c.GetSlot(), 1);
    EXPECT_TRUE(c.LockSynchronizerData());
    c.UnlockSynchronizerData();
}

// b joins but produces no pulses, so while alive it holds back a's synchro at 50.
TEST(Synchronizer, DeadMemberDoesNotHoldBackTheGlobalSynchro) {
    Synchronizer a;
    const std::string name = a.GetSynchroGUID();
    Remote b([&](Remote& r) {
        Synchronizer own;
        r.send(own.SetSynchroGUID(name) ? 'J' : 'F');
        for (;;) ::pause();
    });
    ASSERT_EQ(b.receive(), 'J');
    ASSERT_TRUE(a.SetDeviceSynchro(50));
    ASSERT_TRUE(a.SetDevicePulseCount(100));
    EXPECT_FALSE(a.IsSynchro());
    b.kill();
    // The search looks for dead members at most every time-out.
    for (int i = 0; i < 100 && !a.IsSynchro(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        a.SetDevicePulseCount(1);
    }
    EXPECT_EQ(a.GetGlobalSynchroPosition(), 50u);
}

// The shared object stays while any member remains in the group and disappears when the last one
// is destroyed.
TEST(Synchronizer, SharedMemoryGoesWithTheLastMember) {
    std::string name;
    {
        Synchronizer a;
        name = a.GetSynchroGUID();
        {
            Synchronizer b;
            ASSERT_TRUE(b.SetSynchroGUID(name));
        }
        EXPECT_TRUE(exists(shmPath(name))) << "a is still in it";
    }
    EXPECT_FALSE(exists(shmPath(name)));

    // A member that moves to another group leaves its old one.
    Synchronizer c;
    const std::string old = c.GetSynchroGUID();
    ASSERT_TRUE(c.SetSynchroGUID(unique("scopecore storage test group")));
    EXPECT_FALSE(exists(shmPath(old)));
}

// b leaves a group with pause and a passed synchro behind and is then killed.
TEST(Synchronizer, GroupOfKilledMembersIsRemovedAndStartsAgainZeroed) {
    const std::string name = unique("scopecore storage test killed group");
    Remote b([&](Remote& r) {
        Synchronizer own;
        own.SetSynchroGUID(name);
        own.SetPause();
        own.SetDeviceSynchro(5);
        own.SetDevicePulseCount(10);
        r.send(own.IsSynchro() ? 'S' : 'F');
        for (;;) ::pause();
    });
    ASSERT_EQ(b.receive(), 'S');
    ASSERT_TRUE(exists(shmPath(name)));
    b.kill();
    {
        // Sweeps the user's abandoned groups (unless a Synchronizer of
        // another test process already did).
        Synchronizer anyone;
        EXPECT_FALSE(exists(shmPath(name)));
    }

    // A second killed member leaves pause set. A new member joining the same name must find a
    // fresh record, with pause clear, no synchro and slot 0.
    Remote c([&](Remote& r) {
        Synchronizer own;
        own.SetSynchroGUID(name);
        own.SetPause();
        r.send('P');
        for (;;) ::pause();
    });
    ASSERT_EQ(c.receive(), 'P');
    c.kill();
    Synchronizer a;
    ASSERT_TRUE(a.SetSynchroGUID(name));
    EXPECT_FALSE(a.IsPause());
    EXPECT_FALSE(a.IsSynchro());
    EXPECT_EQ(a.GetSlot(), 0);
}

// The child sets pause, reports 'P', then waits for any byte before reporting what it reads after
// a's ClearPause.
TEST(Synchronizer, PauseIsSeenAcrossProcesses) {
    Synchronizer a;
    const std::string name = a.GetSynchroGUID();
    Remote b([&](Remote& r) {
        Synchronizer own;
        own.SetSynchroGUID(name);
        own.SetPause();
        r.send('P');
        r.receive();
        r.send(own.IsPause() ? 1 : 0);
    });
    ASSERT_EQ(b.receive(), 'P');
    EXPECT_TRUE(a.IsPause());
    a.ClearPause();
    b.send('?');
    EXPECT_EQ(b.receive(), 0);
    EXPECT_TRUE(b.finish());
}

// A leftover object under this name is removed first, so O_CREAT | O_EXCL can create it anew. The
// object is then made readable by others, which a member must refuse to join.
TEST(Synchronizer, ObjectOpenToOthersIsNeverJoined) {
    const std::string name = unique("scopecore storage test open group");
    const std::string object = "/" + Synchronizer::SharedMemoryName(name);
    ::shm_unlink(object.c_str());
    const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    // In use (as members hold it), so no sweep takes it away.
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    Synchronizer a;
    drainLog();
    EXPECT_FALSE(a.SetSynchroGUID(name));
    EXPECT_TRUE(loggedContaining(drainLog(), "is not a private object of this user"));
    ::close(fd);
    ::shm_unlink(object.c_str());
}
