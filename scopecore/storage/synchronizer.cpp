/*
 * Keeps members in one or more processes of the same user agreeing on a common trigger point,
 * through a record in POSIX shared memory followed by a robust process-shared mutex and per-slot
 * owner data. OpenShared creates or joins the object while holding a per-user lock (Gate).
 * SetEnvironment then attaches a slot, and Release detaches and removes the object once no other
 * member holds its shared flock. Record operations take the mutex through LockSynchronizerData,
 * which also frees slots of dead processes. FindFirstDeviceSynchro runs under that mutex after
 * pulse counts or triggers change and fixes the global position; the pause byte and the start
 * index reader use atomic accesses without the mutex.
 */
#include "scopecore/storage/synchronizer.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/com/guid.h"
#include "scopecore/link/device_text.h"
#include "scopecore/log/log.h"

namespace scopecore::storage {

// load32 and store32 copy words in native order, so the bytes match the documented little-endian
// layout only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "the shared record is little-endian and accessed in place");

namespace {

// Record layout.
constexpr std::size_t kGlobalFound = 0;
constexpr std::size_t kPause = 1;
constexpr std::size_t kGroupSynchronized = 2;
constexpr std::size_t kGlobalPosition = 4;
// Slots start after the 8-byte header and each takes 20 bytes, so slot k begins at 8 + 20k; for
// example, slot 3 begins at 68.
constexpr std::size_t kSlots = 8;
constexpr std::size_t kSlotSize = 20;
// Slot layout.
constexpr std::size_t kAttached = 0;
constexpr std::size_t kDeviceSynchronized = 1;
constexpr std::size_t kPulseCount = 4;
constexpr std::size_t kStartIndex = 8;
constexpr std::size_t kDeviceSynchroSet = 12;
constexpr std::size_t kDeviceSynchroPosition = 16;

// 8 + 20 * 256 = 5128, so the slots fill the record exactly and Control can start right after it.
static_assert(kSlots + kSlotSize * Synchronizer::kSlotCount == Synchronizer::kRecordSize);

constexpr uint32_t kMagic = 0x53594e43;  // "SYNC": the mutex is ready
// Start value of the minimum searches in FindFirstDeviceSynchro; it stands for no trigger and for
// no attached member.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// How long Gate polls the per-user lock before giving up.
constexpr auto kGateTimeout = std::chrono::seconds(2);

// Byte copies read a field anywhere in the record without relying on alignment or type aliasing.
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Cuts a name to 255 bytes and turns control bytes into '?', so a caller's name cannot split or
// garble a log line.
std::string printable(const std::string& text) {
    std::string out = text.substr(0, Synchronizer::kMaxNameLength);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Per-user head of every group object name, for example "scopecore-1000-FILEMAPPING_" for uid
// 1000; sweepAbandonedGroups matches objects on it.
std::string prefix() {
    return "scopecore-" + std::to_string(::getuid()) + "-FILEMAPPING_";
}

// 64-bit FNV-1a over the bytes of s, starting from seed h; SharedMemoryName runs it with two seeds
// to get 128 bits.
uint64_t fnv1a(const std::string& s, uint64_t h) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Process state from /proc: its start time (clock ticks after boot) and its
// state letter. False when the process is gone.
bool processInfo(pid_t pid, uint64_t* start, char* state) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char text[1024];
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    // fread stops at 1023 bytes, which leaves room for the terminator that sscanf needs.
    text[n] = '\0';
    // The command name may hold anything, ')' included: fields follow the last ')'.
    const char* p = std::strrchr(text, ')');
    if (!p) return false;
    ++p;
    char st = '?';
    unsigned long long startTime = 0;
    // Field 3 is the state, field 22 the start time.
    if (std::sscanf(
            p, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
            &st, &startTime) != 2)
        return false;
    // Either output may be null when the caller needs only the other.
    if (start) *start = startTime;
    if (state) *state = st;
    return true;
}

// The start time of this process is stored with its slot; it is 0 when /proc cannot be read, and
// ownerAlive treats that as unknown.
uint64_t ownStartTime() {
    uint64_t start = 0;
    processInfo(::getpid(), &start, nullptr);
    return start;
}

// A slot's owner is alive while its process exists, is not a zombie and is
// the same process (same start time) that took the slot.
bool ownerAlive(int32_t pid, uint64_t start) {
    if (pid <= 0) return true;  // taken by a program that does not say who it is
    if (::kill(pid, 0) != 0) {
        // EPERM: a process of another user, so the pid was reused.
        return errno != ESRCH && errno != EPERM;
    }
    uint64_t now = 0;
    char state = '?';
    // The process vanished between the two checks, or /proc could not be read, so the answer falls
    // back to whether the signal probe still succeeds.
    if (!processInfo(pid, &now, &state)) return ::kill(pid, 0) == 0;
    // The pid exists as a zombie or a dead task, which can no longer use its slot.
    if (state == 'Z' || state == 'X') return false;
    // A zero start time on either side means it could not be read, so only a known mismatch, a
    // reused pid, counts as dead.
    return start == 0 || now == 0 || now == start;
}

// Serialises joining and leaving groups across this user's processes, so
// that a group is never created, reset or removed while another process
// joins it. A lock on an object in the same name space as the groups (so
// that every process of the user meets the same one, whatever its
// environment); the lock dies with its holder.
class Gate {
public:
    // Opens or creates the per-user lock object, then retries a non-blocking exclusive flock every
    // millisecond until it holds the lock or kGateTimeout passes. On failure held() stays false
    // and *error says why.
    explicit Gate(std::string* error) {
        const std::string path = "/scopecore-" + std::to_string(::getuid()) + "-synchro.lock";
        fd_ = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            *error = path + ": " + std::strerror(errno);
            return;
        }
        struct stat st {};
        // Refuses anything but a regular file owned by this user with no group or other permission
        // bits.
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
            (st.st_mode & 077) != 0) {
            *error = path + " is not a private object of this user";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kGateTimeout;
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            // Any other error ends the wait at once; EWOULDBLOCK means another process holds the
            // gate.
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            if (std::chrono::steady_clock::now() > deadline) {
                errno = ETIMEDOUT;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        *error = path + ": " + std::strerror(errno);
    }
    // Closing the descriptor drops the flock, so the gate is held for exactly the Gate's lifetime.
    ~Gate() {
        if (fd_ >= 0) ::close(fd_);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// Removes the groups of this user that no process uses any more: their last
// members were killed before they could remove them. Members hold a shared
// lock on their group for as long as they are in it.
void sweepAbandonedGroups() {
    // On Linux, POSIX shared memory objects are listed as files here; without the directory
    // nothing is swept.
    DIR* dir = ::opendir("/dev/shm");
    if (!dir) return;
    const std::string mine = prefix();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, mine.size(), mine) != 0) continue;
        const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
        if (fd < 0) continue;
        struct stat st {};
        // The exclusive flock succeeds only when no member holds its shared lock. Callers hold the
        // Gate, so nobody joins between this check and the unlink. Closing fd then drops the lock.
        if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::shm_unlink(("/" + name).c_str());
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

// Lies after the public record at kControlOffset, outside the documented layout. magic is written
// last, once a creator has set up the mutex. ownerPid and ownerStart tell ReclaimDeadSlots which
// process holds each slot.
struct Synchronizer::Control {
    uint32_t magic;
    uint32_t reserved;
    pthread_mutex_t mutex;
    int32_t ownerPid[kSlotCount];
    uint64_t ownerStart[kSlotCount];
};

namespace {
constexpr std::size_t kControlOffset = Synchronizer::kRecordSize;
}  // namespace

// Bytes outside A-Z, a-z, 0-9, '-', '_' and '.' become %XX, so "a b" ends in "a%20b". An empty
// name, a name over 255 bytes or one holding NUL gives an empty result.
std::string Synchronizer::SharedMemoryName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string::npos)
        return {};
    std::string encoded;
    for (unsigned char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (plain) {
            encoded += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    const std::string head = prefix();
    // The 250 limit keeps the name within the usual 255-byte file-name limit. For example, 255
    // bytes that all need escaping encode to 765 characters and take the digest form.
    if (head.size() + encoded.size() <= 250) return head + encoded;
    // Too long for a file name once encoded: a 128-bit digest stands for it
    // ('#' never appears in the encoded form, so the two forms cannot meet).
    char digest[40];
    // '#' plus 32 hex digits is 33 characters, which fits the 40-byte buffer with its terminator.
    std::snprintf(digest, sizeof digest, "#%016llx%016llx",
                  static_cast<unsigned long long>(fnv1a(name, 1469598103934665603ull)),
                  static_cast<unsigned long long>(fnv1a(name, 0x9e3779b97f4a7c15ull)));
    return head + digest;
}

Synchronizer::Synchronizer() {
    CreateEnvironment();
}

Synchronizer::~Synchronizer() {
    Release();
}

// The object's address cut to unsigned; it only tells objects apart in log messages.
unsigned Synchronizer::Identity() const {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
}

// Points at slot k inside the mapped record; k must lie in 0..kSlotCount-1 and view_ must be set.
uint8_t* Synchronizer::Slot(int k) const {
    return view_ + kSlots + kSlotSize * static_cast<std::size_t>(k);
}

// Release leaves any current group first, and initialise=true then clears the new record. A
// failure releases again, so the object ends in no group.
bool Synchronizer::CreateEnvironment() {
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid))) {
        log().Error("Synchronizer::CreateEnvironment: An error in CoCreateGuid");
        return false;
    }
    uint8_t bytes[16];
    std::memcpy(bytes, &guid, sizeof bytes);
    const std::string name = link::guidText(bytes);
    Release();
    if (!SetEnvironment(name, true)) {
        Release();
        log().Error("Synchronizer::CreateEnvironment: An error in SetEnvironment");
        return false;
    }
    return true;
}

bool Synchronizer::SetSynchroGUID(const std::string& name) {
    // Already attached in this group: leaving and rejoining would give up the slot and its counts.
    if (view_ && slot_ >= 0 && name == name_) return true;
    Release();
    if (!SetEnvironment(name, false)) {
        Release();
        log().Error("Synchronizer::SetSynchroGUID: An error in SetEnvironment()");
        return false;
    }
    return true;
}

std::string Synchronizer::GetSynchroGUID() const {
    return name_;
}

// IniEnvironment clears every attached byte, so it must run before AttachDevice takes this
// member's slot. Its result is not checked; if it cannot lock, the record stays as found.
bool Synchronizer::SetEnvironment(const std::string& name, bool initialise) {
    if (!OpenShared(name)) return false;
    if (initialise) IniEnvironment();
    if (!AttachDevice()) {
        log().Error("Synchronizer::SetEnvironment: An error in AttachDevice()");
        return false;
    }
    return true;
}

bool Synchronizer::OpenShared(const std::string& name) {
    // Control sits right after the record; the assertion proves 5128 is a multiple of its
    // alignment, so the cast below is valid.
    static_assert(kControlOffset % alignof(Control) == 0);
    const std::size_t total = kControlOffset + sizeof(Control);
    const std::string shmName = SharedMemoryName(name);
    if (shmName.empty()) {
        log().Error("Synchronizer::SetEnvironment: An error in CreateMutex(), name %s: %s",
                    printable(name).c_str(), "the name must have 1 to 255 bytes");
        return false;
    }
    std::string error;
    // The gate is held until this function returns. That span covers the sweep, the fresh check,
    // the mutex setup and the switch to a shared lock.
    Gate gate(&error);
    if (!gate.held()) {
        log().Error("Synchronizer::SetEnvironment: An error in CreateMutex(), name %s: %s",
                    printable(name).c_str(), error.c_str());
        return false;
    }
    // A group of this name whose members were all killed is unlinked here and then created anew
    // below.
    sweepAbandonedGroups();

    const std::string path = "/" + shmName;
    int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Error exit used from here on. It logs what failed and why, and unlinks the object when
    // nobody else holds it, so a failed creation leaves nothing behind.
    auto fail = [&](const char* what, const std::string& why) {
        if (fd >= 0) {
            // Ours alone (nobody else holds it): do not leave it behind.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::shm_unlink(path.c_str());
            ::close(fd);
        }
        log().Error("Synchronizer::SetEnvironment: An error in %s: %s", what, why.c_str());
        return false;
    };
    char mapping[64];
    std::snprintf(mapping, sizeof mapping, "CreateFileMapping(), dataLength %i",
                  static_cast<int>(kRecordSize));
    if (fd < 0) return fail(mapping, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(mapping, std::strerror(errno));
    // Another user's object of the same name (made to spy on or to block us)
    // is never used.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        fd = -1;
        return fail(mapping, path + " is not a private object of this user");
    }
    // The exclusive flock succeeds only when no other member holds the shared lock; with the gate
    // held, that makes us the group's first member.
    const bool fresh = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fresh) {
        // Nobody uses it: whatever it holds is left from dead members.
        if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(total)) != 0)
            return fail(mapping, std::strerror(errno));
    } else if (static_cast<std::size_t>(st.st_size) != total) {
        return fail(mapping, "unexpected size " + std::to_string(st.st_size));
    }
    void* view = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        char what[64];
        std::snprintf(what, sizeof what, "MapViewOfFile(), dataLength %i",
                      static_cast<int>(kRecordSize));
        return fail(what, std::strerror(errno));
    }
    auto* control = reinterpret_cast<Control*>(static_cast<uint8_t*>(view) + kControlOffset);
    std::atomic_ref<uint32_t> magic(control->magic);
    const std::string mutexWhat = "CreateMutex(), name " + printable(name);
    // The mutex is process-shared because it lives in the shared mapping. It is robust, so a
    // holder's death gives the next locker EOWNERDEAD. It is error-checking, so relocking, or
    // unlocking a mutex the thread does not hold, returns an error.
    if (fresh) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        const int rc = pthread_mutex_init(&control->mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        if (rc != 0) {
            ::munmap(view, total);
            return fail(mutexWhat.c_str(), std::strerror(rc));
        }
        // The release store publishes the ready mutex; joiners read the magic with acquire before
        // they use it.
        magic.store(kMagic, std::memory_order_release);
    } else if (magic.load(std::memory_order_acquire) != kMagic) {
        ::munmap(view, total);
        return fail(mutexWhat.c_str(), "the group's record is not ready");
    }
    // Members hold a shared lock for as long as they stay: the last one to
    // leave, and the sweep after killed members, can tell that no one is left.
    // Converting our exclusive lock is safe while we hold the gate.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::munmap(view, total);
        return fail(mapping, std::strerror(errno));
    }
    // Members are set only after every step succeeded; slot_ stays -1 until AttachDevice takes a
    // slot.
    fd_ = fd;
    view_ = static_cast<uint8_t*>(view);
    control_ = control;
    name_ = name;
    shmName_ = shmName;
    slot_ = -1;
    return true;
}

void Synchronizer::Release() {
    // DetachDevice fails only when the mutex could not be had within kLockTimeout.
    if (view_ && slot_ >= 0 && !DetachDevice()) {
        // The group stays locked beyond the time-out: give the slot back
        // without the lock rather than keep it for the life of the process.
        control_->ownerPid[slot_] = 0;
        std::atomic_ref<uint8_t>(Slot(slot_)[kAttached]).store(0, std::memory_order_release);
    }
    slot_ = -1;
    // The length matches the mapping made in OpenShared.
    if (view_) ::munmap(view_, kControlOffset + sizeof(Control));
    view_ = nullptr;
    control_ = nullptr;
    // Our own shared lock is on this same open file, so the exclusive request converts it and
    // fails only while another member holds theirs.
    if (fd_ >= 0) {
        std::string error;
        Gate gate(&error);
        // The last member removes the group. Without the gate it stays until
        // the next sweep finds it unused.
        if (gate.held() && ::flock(fd_, LOCK_EX | LOCK_NB) == 0)
            ::shm_unlink(("/" + shmName_).c_str());
        ::close(fd_);
        fd_ = -1;
    }
    name_.clear();
    shmName_.clear();
}

// Waits for the shared mutex until now + kLockTimeout on the monotonic clock. True on success, and
// also after taking over a dead holder's lock; either way the caller must then call
// UnlockSynchronizerData.
bool Synchronizer::LockSynchronizerData() {
    if (fd_ < 0) {
        log().Error("Synchronizer::LockSynchronizerData: mutex is NULL");
        return false;
    }
    if (!view_) {
        log().Error("Synchronizer::LockSynchronizerData: data is NULL");
        return false;
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kLockTimeout);
    // Nanoseconds carry into seconds. For example, 10 s + 950000000 ns plus 100 ms gives
    // 1050000000 ns, so tv_sec becomes 11 and tv_nsec 50000000.
    deadline.tv_nsec += static_cast<long>(timeout.count() % 1000000000);
    deadline.tv_sec +=
        static_cast<time_t>(timeout.count() / 1000000000 + deadline.tv_nsec / 1000000000);
    deadline.tv_nsec %= 1000000000;
    int rc;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not intercept the clock-based lock: it is told
    // by hand, or every unlock would look like one of an unlocked mutex.
    __tsan_mutex_pre_lock(&control_->mutex, __tsan_mutex_try_lock);
#endif
    // A signal-interrupted wait retries with the same absolute deadline, so retries never stretch
    // the total wait.
    do {
        rc = ::pthread_mutex_clocklock(&control_->mutex, CLOCK_MONOTONIC, &deadline);
    } while (rc == EINTR);
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_post_lock(
        &control_->mutex,
        __tsan_mutex_try_lock | (rc == 0 || rc == EOWNERDEAD ? 0u : __tsan_mutex_try_lock_failed),
        0);
#endif
    if (rc == EOWNERDEAD) {
        // A member died holding the lock. Each field is written whole, so the
        // record is usable as it is; the dead member's slot is given back.
        ::pthread_mutex_consistent(&control_->mutex);
        log().Warning("Synchronizer::LockSynchronizerData: A member died holding the lock");
        // The dead holder's slot is freed now, while the lock is held, instead of at the next
        // attach.
        ReclaimDeadSlots();
        return true;
    }
    if (rc == 0) return true;
    log().Error("Synchronizer::LockSynchronizerData: Cannot get control");
    return false;
}

// Must follow a successful LockSynchronizerData on the same thread; an error-checking mutex
// answers an unmatched unlock with an error and stays as it is.
void Synchronizer::UnlockSynchronizerData() {
    if (!control_) {
        log().Error("Synchronizer::UnlockSynchronizerData: mutex is NULL");
        return;
    }
    ::pthread_mutex_unlock(&control_->mutex);
}

// Common entry of the record operations; it adds the operation's name to the lock failure log.
bool Synchronizer::LockFor(const char* operation) {
    if (LockSynchronizerData()) return true;
    log().Error("%s: Cannot get control", operation);
    return false;
}

// Logs and refuses operations on this member's slot while it has none.
bool Synchronizer::RequireAttached(const char* operation) const {
    if (view_ && slot_ >= 0) return true;
    log().Error("%s: Impossible at detached device", operation);
    return false;
}

// Frees each attached slot other than ours whose owner process is gone, and returns how many it
// freed. The caller holds the mutex. An ownerPid of 0 or below counts as alive.
int Synchronizer::ReclaimDeadSlots() {
    int freed = 0;
    for (int k = 0; k < kSlotCount; ++k) {
        uint8_t* slot = Slot(k);
        if (slot[kAttached] == 0 || k == slot_) continue;
        if (ownerAlive(control_->ownerPid[k], control_->ownerStart[k])) continue;
        std::atomic_ref<uint8_t>(slot[kAttached]).store(0, std::memory_order_release);
        control_->ownerPid[k] = 0;
        ++freed;
    }
    return freed;
}

// Positions and counts are left as they are; AttachDevice resets a slot's fields when it takes the
// slot.
bool Synchronizer::IniEnvironment() {
    if (!LockFor("Synchronizer::IniEnvironment")) return false;
    log().Message("%u Synchronizer::IniEnvironment", Identity());
    view_[kPause] = 0;
    view_[kGlobalFound] = 0;
    for (int k = 0; k < kSlotCount; ++k) {
        Slot(k)[kAttached] = 0;
        control_->ownerPid[k] = 0;
    }
    UnlockSynchronizerData();
    return true;
}

bool Synchronizer::AttachDevice() {
    if (view_ && slot_ >= 0) return true;
    if (!LockFor("Synchronizer::AttachDevice")) return false;
    log().Message("%u Synchronizer::AttachDevice", Identity());
    // Slots of dead processes are given back first, so a group filled by killed members still
    // admits a new one.
    ReclaimDeadSlots();
    int k = 0;
    while (k < kSlotCount && Slot(k)[kAttached] != 0) ++k;
    if (k == kSlotCount) {
        UnlockSynchronizerData();
        log().Error("Synchronizer::AttachDevice: All %i slots are taken", kSlotCount);
        return false;
    }
    uint8_t* slot = Slot(k);
    slot[kAttached] = 1;
    slot[kDeviceSynchronized] = 0;
    store32(slot + kPulseCount, 0);
    // An atomic store, because GetDeviceStartBufferIndex reads this field without the mutex.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot + kStartIndex))
        .store(0, std::memory_order_relaxed);
    slot[kDeviceSynchroSet] = 0;
    store32(slot + kDeviceSynchroPosition, 0);
    // The owner's pid and start time let other members tell later whether this process still holds
    // the slot.
    control_->ownerPid[k] = static_cast<int32_t>(::getpid());
    control_->ownerStart[k] = ownStartTime();
    slot_ = k;
    UnlockSynchronizerData();
    return true;
}

// True when already detached or in no group; false only when the mutex was not had, a case Release
// handles.
bool Synchronizer::DetachDevice() {
    if (!view_ || slot_ < 0) return true;
    if (!LockFor("Synchronizer::DetachDevice")) return false;
    Slot(slot_)[kAttached] = 0;
    control_->ownerPid[slot_] = 0;
    slot_ = -1;
    UnlockSynchronizerData();
    return true;
}

// Withdraws our trigger, then recomputes the group bytes from attached members: global found drops
// only when none still has a trigger set. The stored global position is not changed.
bool Synchronizer::ClearSynchro() {
    if (!RequireAttached("Synchronizer::ClearSynchro")) return false;
    if (!LockFor("Synchronizer::ClearSynchro")) return false;
    log().Message("%u Synchronizer::ClearSynchro", Identity());
    Slot(slot_)[kDeviceSynchroSet] = 0;
    Slot(slot_)[kDeviceSynchronized] = 0;
    bool anySynchro = false, anySynchronized = false;
    for (int k = 0; k < kSlotCount; ++k) {
        const uint8_t* slot = Slot(k);
        if (slot[kAttached] == 0) continue;
        anySynchro = anySynchro || slot[kDeviceSynchroSet] != 0;
        anySynchronized = anySynchronized || slot[kDeviceSynchronized] != 0;
    }
    if (!anySynchro) view_[kGlobalFound] = 0;
    if (!anySynchronized) view_[kGroupSynchronized] = 0;
    UnlockSynchronizerData();
    return true;
}

// False both when no global synchro is found and when the mutex is not had.
bool Synchronizer::IsSynchro() {
    if (!LockFor("Synchronizer::IsSynchro")) return false;
    const bool found = view_[kGlobalFound] != 0;
    UnlockSynchronizerData();
    return found;
}

bool Synchronizer::IsSynchronized() {
    if (!LockFor("Synchronizer::IsSynchronized")) return false;
    const bool synchronized = view_[kGroupSynchronized] != 0;
    UnlockSynchronizerData();
    return synchronized;
}

bool Synchronizer::IsDeviceSynchronized() {
    if (!RequireAttached("Synchronizer::IsDeviceSynchronized")) return false;
    if (!LockFor("Synchronizer::IsDeviceSynchronized")) return false;
    const bool synchronized = Slot(slot_)[kDeviceSynchronized] != 0;
    UnlockSynchronizerData();
    return synchronized;
}

bool Synchronizer::IsDeviceSynchro() {
    if (!RequireAttached("Synchronizer::IsDeviceSynchro")) return false;
    if (!LockFor("Synchronizer::IsDeviceSynchro")) return false;
    const bool set = Slot(slot_)[kDeviceSynchroSet] != 0;
    UnlockSynchronizerData();
    return set;
}

// The count is 32 bits and wraps, so 4294967290 + 10 gives 4. When n is 0 nothing changes, so the
// call returns without locking.
bool Synchronizer::SetDevicePulseCount(uint32_t n) {
    if (!RequireAttached("Synchronizer::SetDevicePulseCount")) return false;
    if (n == 0) return true;
    if (!LockFor("Synchronizer::SetDevicePulseCount")) return false;
    uint8_t* slot = Slot(slot_);
    store32(slot + kPulseCount, load32(slot + kPulseCount) + n);
    // New samples may let a pending trigger fall below every member's count, so the search runs
    // again.
    FindFirstDeviceSynchro();
    UnlockSynchronizerData();
    return true;
}

// The caller holds the mutex. Takes the smallest pulse count and the smallest set trigger over
// attached members; the trigger becomes global once it lies below every count. Example: A has 500
// samples and trigger 300, B has 250, so 300 < 250 fails; once B reaches 400, 300 is fixed. Once
// found, the position is not moved here.
void Synchronizer::FindFirstDeviceSynchro() {
    if (view_[kGlobalFound] != 0) return;
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t pulses = kNone, synchro = kNone;
        for (int k = 0; k < kSlotCount; ++k) {
            const uint8_t* slot = Slot(k);
            if (slot[kAttached] == 0) continue;
            pulses = std::min(pulses, load32(slot + kPulseCount));
            if (slot[kDeviceSynchroSet] != 0)
                synchro = std::min(synchro, load32(slot + kDeviceSynchroPosition));
        }
        // With no trigger set, synchro stays kNone, which never compares below pulses.
        if (synchro < pulses) {
            store32(view_ + kGlobalPosition, synchro);
            view_[kGlobalFound] = 1;
            log().Message("%u Synchronizer::FindFirstDeviceSynchro: Global synchro was found at %u",
                          Identity(), synchro);
            return;
        }
        // A member that died without leaving would hold the group back for
        // good: while a trigger waits, look for such members now and then.
        if (synchro == kNone || pass > 0) return;
        const auto now = std::chrono::steady_clock::now();
        // Reclaims at most once per kLockTimeout per object. lastReclaim_ starts at the clock's
        // epoch, so the first wait reclaims at once.
        if (now - lastReclaim_ < kLockTimeout) return;
        lastReclaim_ = now;
        // The search runs a second time only when slots were freed, now without the dead members'
        // counts.
        if (ReclaimDeadSlots() == 0) return;
    }
}

bool Synchronizer::SetDeviceStartBufferIndex(uint32_t index) {
    if (!RequireAttached("Synchronizer::SetDeviceStartBufferIndex")) return false;
    if (!LockFor("Synchronizer::SetDeviceStartBufferIndex")) return false;
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(Slot(slot_) + kStartIndex))
        .store(index, std::memory_order_relaxed);
    log().Message("%u Synchronizer::SetDeviceStartBufferIndex: %u", Identity(), index);
    UnlockSynchronizerData();
    return true;
}

// Reads without the mutex, so the value may change right after it is read.
std::optional<uint32_t> Synchronizer::GetDeviceStartBufferIndex() const {
    if (!RequireAttached("Synchronizer::GetDeviceStartBufferIndex")) return std::nullopt;
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(Slot(slot_) + kStartIndex))
        .load(std::memory_order_relaxed);
}

// Accepts one trigger per attachment until ClearSynchro withdraws it. A position before the latest
// start index of any attached member is refused: with starts 100 and 250, position 200 fails and
// 260 succeeds.
bool Synchronizer::SetDeviceSynchro(uint32_t position) {
    if (!RequireAttached("Synchronizer::SetDeviceSynchro")) return false;
    if (!LockFor("Synchronizer::SetDeviceSynchro")) return false;
    uint8_t* own = Slot(slot_);
    if (own[kDeviceSynchroSet] != 0) {
        UnlockSynchronizerData();
        log().Error("Synchronizer::SetDeviceSynchro: Synchro was setted already");
        return false;
    }
    uint32_t latestStart = 0;
    for (int k = 0; k < kSlotCount; ++k) {
        const uint8_t* slot = Slot(k);
        if (slot[kAttached] != 0) latestStart = std::max(latestStart, load32(slot + kStartIndex));
    }
    if (position < latestStart) {
        UnlockSynchronizerData();
        log().Message("%u Synchronizer::SetDeviceSynchro: Cannot set %u", Identity(), position);
        return false;
    }
    store32(own + kDeviceSynchroPosition, position);
    own[kDeviceSynchroSet] = 1;
    FindFirstDeviceSynchro();
    log().Message("%u Synchronizer::SetDeviceSynchro: Setted %u", Identity(), position);
    UnlockSynchronizerData();
    return true;
}

// Empty both when the mutex is not had and when no global synchro is found yet.
std::optional<uint32_t> Synchronizer::GetGlobalSynchroPosition() {
    if (!LockFor("Synchronizer::GetGlobalSynchroPosition")) return std::nullopt;
    std::optional<uint32_t> position;
    if (view_[kGlobalFound] != 0) position = load32(view_ + kGlobalPosition);
    UnlockSynchronizerData();
    return position;
}

// Only the value 1 counts as paused. The relaxed atomic access avoids the mutex but gives no
// ordering against other fields.
bool Synchronizer::IsPause() const {
    if (!view_) {
        log().Error("Synchronizer::IsPause: data is NULL");
        return false;
    }
    return std::atomic_ref<uint8_t>(view_[kPause]).load(std::memory_order_relaxed) == 1;
}

// Sets the byte for the whole group, so every member sees it on its next IsPause.
void Synchronizer::SetPause() {
    if (!view_) {
        log().Error("Synchronizer::SetPause: data is NULL");
        return;
    }
    std::atomic_ref<uint8_t>(view_[kPause]).store(1, std::memory_order_relaxed);
}

void Synchronizer::ClearPause() {
    if (!view_) {
        log().Error("Synchronizer::ClearPause: data is NULL");
        return;
    }
    std::atomic_ref<uint8_t>(view_[kPause]).store(0, std::memory_order_relaxed);
}

}  // namespace scopecore::storage
