// Cross-process ownership of a bridge device.
//
// Handles and calibration pointers in the driver table mean nothing outside
// the process that opened the device, so the table is per process and a
// second process must never talk to a device that another one has open. The
// owner holds an advisory lock on a file named after the device's link name
// in the user's runtime folder; the lock dies with the owning process, so a
// crashed program never leaves a device blocked.
#pragma once

#include <memory>
#include <string>

namespace scopecore::link {

class DeviceLock {
public:
    enum class Result {
        Acquired,       // this process owns the device now (or already did)
        HeldElsewhere,  // another process owns it: do not touch the device
        Unavailable,    // no safe lock folder or file; `error` says why
    };

    // Takes (or shares, within this process) the lock of `linkName`. Null
    // unless the result is Acquired. The lock is released when the last
    // reference in this process goes away.
    static std::shared_ptr<DeviceLock> acquire(const std::string& linkName, Result* result,
                                               std::string* error);

    // $XDG_RUNTIME_DIR when it names a directory, else /tmp/scopesuite-<uid>
    // (created 0700; refused unless it is a real directory owned by us and
    // closed to others). Empty with `error` set when neither is usable.
    static std::string lockDirectory(std::string* error);
    // A file name safe for any link name: a readable prefix plus a hash.
    static std::string lockFileName(const std::string& linkName);

    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    const std::string& path() const { return path_; }

private:
    explicit DeviceLock(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace scopecore::link
