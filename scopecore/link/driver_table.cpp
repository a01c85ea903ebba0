/*
 * Keeps one process-wide table of open-device cells, with the operations that add, share, find and
 * drop them. AddDriverInterface appends a fresh cell with one user. AttachToCurrentDriverInterface
 * and ReuseDisconnectedDriverInterface find an existing cell and add a user to it.
 * DetachDriverInterface removes a user and, when none is left, unlinks the cell and shifts the
 * rest down so the array stays packed. Every operation holds the table mutex for its whole run, so
 * instance counts and the packed order always change together.
 */
#include <array>
#include <cstring>

#include "scopecore/link/device_lock.h"
#include "scopecore/link/device_text.h"
#include "scopecore/link/driver.h"
#include "scopecore/log/log.h"

namespace scopecore::link {

namespace {

// The process's table of open devices: cells 0..initializedCount-1 in use,
// packed. The lock keeps two threads of this process from adding or removing
// cells at the same time; it is never held while a cell's own lock is taken.
struct DriverTable {
    // Guards cells, initializedCount and every cell's instanceCount.
    std::mutex lock;
    std::array<DriverInterface*, kMaxDriverInterfaces> cells{};
    int32_t initializedCount = 0;
};

// A function-local static is built on first use, and C++ makes that first construction
// thread-safe.
DriverTable& table() {
    static DriverTable t;
    return t;
}

bool matchesRequest(const DriverInterface& cell, const char* serial, const char* guid) {
    const bool anySerial = std::strcmp(serial, "*") == 0;
    if (!anySerial && std::strcmp(serial, cell.serial) != 0) return false;
    if (anySerial) {
        const FamilyCode family = parseFamily(cell.serial);
        if (isExcludedFamily(family.bare) || isExcludedFamily(cell.serial)) return false;
    }
    return std::strcmp(guid, "*") == 0 || guidText(cell.guid) == guid;
}

}  // namespace

bool Driver::AddDriverInterface(DriverInterface** cell) {
    DriverTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    // At most kMaxDriverInterfaces (16) cells: the seventeenth add fails and allocates nothing.
    if (t.initializedCount >= kMaxDriverInterfaces) {
        log().Error("Driver::AddDriverInterface: Insufficient DriverInterface cells, current is %i",
                    t.initializedCount);
        return false;
    }
    // Each cell is a separate heap object, so a driver's pointer survives the shifting in
    // DetachDriverInterface. instanceCount starts at 1 for the caller.
    auto* c = new DriverInterface;
    t.cells[t.initializedCount] = c;
    ++t.initializedCount;
    // A null out-parameter still adds the cell; the caller just does not learn its address.
    if (cell) *cell = c;
    return true;
}

bool Driver::AttachToCurrentDriverInterface(const char* deviceSerial, const char* deviceGUID,
                                            DriverInterface** cell) {
    if (!deviceSerial) deviceSerial = "*";
    if (!deviceGUID) deviceGUID = "*";
    DriverTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    // An empty table fails without a log line.
    if (t.initializedCount == 0) return false;

    DriverInterface* found = nullptr;
    if (std::strcmp(deviceSerial, "*") == 0 && std::strcmp(deviceGUID, "*") == 0) {
        // With both wildcards, the cell added last is taken with no matching at all.
        found = t.cells[t.initializedCount - 1];
    } else {
        // The first match in table order wins.
        for (int i = 0; i < t.initializedCount && !found; ++i)
            if (matchesRequest(*t.cells[i], deviceSerial, deviceGUID)) found = t.cells[i];
    }
    if (!found) {
        log().Warning(
            "Driver::AttachToCurrentDriverInterface: Cannot attach to a device with the %s serial "
            "and the %s GUID",
            deviceSerial, deviceGUID);
        return false;
    }
    // This is done under the table lock, so a concurrent detach cannot free the cell between the
    // match and the count.
    ++found->instanceCount;
    if (cell) *cell = found;
    return true;
}

bool Driver::DetachDriverInterface(DriverInterface* cell, bool* lastUser,
                                   std::unique_ptr<DriverInterface>* removed) {
    DriverTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    // Cells never move in memory, so the cell is found by identity: two
    // cells may carry the same link name (an empty one, when it could not
    // be read) and must not be confused.
    for (int i = 0; cell && i < t.initializedCount; ++i) {
        DriverInterface* c = t.cells[i];
        if (c != cell) continue;
        // A count of 2 drops to 1 and the cell stays. A count of 1 drops to 0 and the cell is
        // unlinked.
        if (--c->instanceCount >= 1) {
            if (lastUser) *lastUser = false;
            return true;
        }
        // Shifts the later cells down one slot: [A,B,C] without B becomes [A,C], and the freed
        // last slot is nulled.
        for (int j = i; j + 1 < t.initializedCount; ++j) t.cells[j] = t.cells[j + 1];
        --t.initializedCount;
        t.cells[t.initializedCount] = nullptr;
        // With `removed` given, the caller becomes the owner and can close the handle after this
        // lock is released; otherwise the cell is deleted here.
        if (removed)
            removed->reset(c);
        else
            delete c;
        if (lastUser) *lastUser = true;
        return true;
    }
    // Reached for a null cell or a pointer not in the table; lastUser is left untouched.
    log().Error(
        "Driver::DetachDriverInterface: Driver interface was not found, initializedCount is %i",
        t.initializedCount);
    return false;
}

DriverInterface* Driver::ReuseDisconnectedDriverInterface(const std::string& familyCode,
                                                          const std::string& guid) {
    DriverTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (int i = 0; i < t.initializedCount; ++i) {
        DriverInterface* c = t.cells[i];
        // Only a disconnected cell whose serial, including any "~", and GUID text both match
        // exactly. The match gains a user right away, under the same lock.
        if (c->isConnected.load() || familyCode != c->serial || guidText(c->guid) != guid) continue;
        ++c->instanceCount;
        return c;
    }
    return nullptr;
}

bool Driver::IsLinkNameOpen(const std::string& linkName) {
    DriverTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (int i = 0; i < t.initializedCount; ++i)
        if (t.cells[i]->isConnected.load() && linkName == t.cells[i]->linkName) return true;
    return false;
}

int Driver::InitializedCount() {
    DriverTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.initializedCount;
}

DriverInterface* Driver::CellAt(int index) {
    DriverTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    // An index outside 0..initializedCount-1 gives nullptr. The pointer stays valid only until
    // that cell is detached.
    return index >= 0 && index < t.initializedCount ? t.cells[index] : nullptr;
}

}  // namespace scopecore::link
