// Synchronizer: joins acquisition engines of one or more processes into a
// synchronisation group that agrees on a common trigger point.
//
// Members of a group (same synchronisation name) share one record in POSIX
// shared memory: progress (pulse counts), first trigger positions and a
// common pause flag. Its first kRecordSize bytes are laid out as below,
// little-endian; other programs that know the layout may read them.
//
//   0  u8   global synchro found        8 + 20k  slot k, k = 0..255:
//   1  u8   pause                         +0  u8   attached
//   2  u8   group synchronised            +1  u8   device synchronised
//   3  u8   reserved                      +4  u32  pulse count (samples so far)
//   4  u32  global synchro position       +8  u32  start buffer index
//                                         +12 u8   device synchro set
//                                         +16 u32  device synchro position
//
// Behind the record lie a robust process-shared mutex and the process of
// each slot. A member that dies holding the mutex does not block the others:
// the next locker takes it over. Slots of dead processes are given back when
// a member attaches, and while the group waits for its global synchro. The
// shared memory is created with mode 0600 in a per-user name space, so other
// users can neither read nor join a group. It is removed by the last member
// to leave, and a group whose last members were killed is removed by the
// next Synchronizer that the user creates. Members hold a shared flock on
// the object while they are in it; joining and leaving hold the user's lock
// object "scopecore-<uid>-synchro.lock" beside the groups.
//
// Every failure is logged and answered false; nothing throws. Operations on
// the record may be called from several threads; CreateEnvironment,
// SetSynchroGUID and destruction must not overlap other calls on the same
// object. A Synchronizer belongs to the process that made it: a forked
// child makes its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace scopecore::storage {

class Synchronizer {
public:
    static constexpr std::size_t kRecordSize = 5128;
    static constexpr int kSlotCount = 256;
    static constexpr std::size_t kMaxNameLength = 255;
    static constexpr std::chrono::milliseconds kLockTimeout{100};

    // Starts alone, in a new group named by a new GUID (CreateEnvironment).
    Synchronizer();
    // Leaves the group.
    ~Synchronizer();
    Synchronizer(const Synchronizer&) = delete;
    Synchronizer& operator=(const Synchronizer&) = delete;

    // Leaves the current group and starts a new one under a new GUID name.
    bool CreateEnvironment();
    // Leaves the current group and joins (or starts) the group `name`: any
    // text of 1 to 255 bytes. Joining leaves the group's record as it is; a
    // member of `name` already stays as it is. On failure the object is in
    // no group.
    bool SetSynchroGUID(const std::string& name);
    // The group's name; empty when in no group.
    std::string GetSynchroGUID() const;

    // Takes a free slot (no-op when attached); false when all 256 are taken.
    bool AttachDevice();
    bool DetachDevice();
    bool IsAttached() const { return slot_ >= 0; }

    // The group's mutex, waited for up to kLockTimeout.
    bool LockSynchronizerData();
    void UnlockSynchronizerData();

    // Clears the pause and global-found bytes and every slot's attached byte.
    bool IniEnvironment();
    // Withdraws this member's synchro; the group's global synchro (and the
    // group-synchronised byte) fall when no attached member keeps theirs.
    bool ClearSynchro();

    // Global synchro found.
    bool IsSynchro();
    // Group synchronised (set only by other programs).
    bool IsSynchronized();
    // This member's device-synchronised byte and device-synchro-set byte.
    bool IsDeviceSynchronized();
    bool IsDeviceSynchro();

    // Adds `n` output samples to this member's pulse count, then looks for the
    // global synchro: the earliest trigger of any member, fixed once every
    // attached member has produced more samples than its position.
    bool SetDevicePulseCount(uint32_t n);
    bool SetDeviceStartBufferIndex(uint32_t index);
    // Read without the mutex; empty (and logged) when detached.
    std::optional<uint32_t> GetDeviceStartBufferIndex() const;
    // Reports this member's first trigger. Fails when one was reported
    // already, or when `position` lies before some member's start index.
    bool SetDeviceSynchro(uint32_t position);
    // The global synchro position once found.
    std::optional<uint32_t> GetGlobalSynchroPosition();

    // The group's pause byte, written and read without the mutex.
    bool IsPause() const;
    void SetPause();
    void ClearPause();

    // This member's slot (0..255), -1 when detached.
    int GetSlot() const { return slot_; }
    // Name of the shared memory object that holds the group `name` (without
    // the leading "/"); empty for a name that is not allowed.
    static std::string SharedMemoryName(const std::string& name);

private:
    struct Control;

    bool SetEnvironment(const std::string& name, bool initialise);
    bool OpenShared(const std::string& name);
    void Release();
    bool LockFor(const char* operation);
    bool RequireAttached(const char* operation) const;
    uint8_t* Slot(int k) const;
    int ReclaimDeadSlots();
    void FindFirstDeviceSynchro();
    unsigned Identity() const;

    std::string name_;
    std::string shmName_;
    int fd_ = -1;
    uint8_t* view_ = nullptr;  // the record, then the Control block
    Control* control_ = nullptr;
    int slot_ = -1;
    std::chrono::steady_clock::time_point lastReclaim_{};
};

}  // namespace scopecore::storage
