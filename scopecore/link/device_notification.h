// Watches one device path for removal and arrival and calls back into the
// driver that has it open.
//
// For now the watch is not wired to the bridge's hot-plug events: creating it
// succeeds and nothing is ever reported. The callbacks and the life cycle
// (created at open, disabled around a firmware upload, destroyed with the
// last user) are already those of the real thing.
#pragma once

#include <string>

namespace scopecore::link {

class DeviceNotificationCallback {
public:
    virtual void OnDeviceRemoved() {}
    virtual void OnDeviceArrival() {}

protected:
    ~DeviceNotificationCallback() = default;
};

class DeviceNotification {
public:
    explicit DeviceNotification(DeviceNotificationCallback* callback) : callback_(callback) {}
    ~DeviceNotification() { DestroyDeviceNotification(); }
    DeviceNotification(const DeviceNotification&) = delete;
    DeviceNotification& operator=(const DeviceNotification&) = delete;

    bool CreateDeviceNotification(const std::string& linkName);
    void DestroyDeviceNotification();
    bool EnableNotification();
    bool DisableNotification();
    bool IsCreated() const { return created_; }
    const std::string& linkName() const { return linkName_; }

private:
    DeviceNotificationCallback* callback_;
    bool created_ = false;
    bool enabled_ = false;
    std::string linkName_;
};

}  // namespace scopecore::link
