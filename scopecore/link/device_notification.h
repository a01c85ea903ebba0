// Watches one device path for removal and arrival and calls back into the
// driver that has it open.
//
// The bridge library reports hot-plug events on a thread of its own, and
// holds its dispatch lock while it does: a callback that waited there for a
// driver lock could deadlock against a thread that holds that lock and
// unregisters. So the library's callback only queues the event, and one
// thread per watch (the hot-plug thread) delivers the queued events to the
// driver, one at a time and in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/usbxpress/SiUSBXp.h"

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
    explicit DeviceNotification(DeviceNotificationCallback* callback);
    ~DeviceNotification() { DestroyDeviceNotification(); }
    DeviceNotification(const DeviceNotification&) = delete;
    DeviceNotification& operator=(const DeviceNotification&) = delete;

    bool CreateDeviceNotification(const std::string& linkName);
    // Once this returns no callback runs any more, unless it is called from
    // a callback (the hot-plug thread then ends after that callback).
    void DestroyDeviceNotification();
    // Around a firmware upload, where the device leaves and comes back on
    // purpose. Disabling drops the events not yet delivered; one that is
    // being delivered at that moment completes (waiting for it could
    // deadlock a caller that holds a device lock).
    bool EnableNotification();
    bool DisableNotification();
    bool IsCreated() const;
    bool IsEnabled() const;
    std::string linkName() const;
    // True on the hot-plug thread of this watch.
    bool IsNotificationThread() const;

private:
    struct Shared;
    static void onHotplug(void* context, int arrived, const char* linkName);
    static void deliverLoop(std::shared_ptr<Shared> shared, DeviceNotificationCallback* callback);
    bool registerLocked();
    bool unregisterLocked();

    DeviceNotificationCallback* callback_;
    // Serialises create, destroy, enable and disable. Never taken by the
    // library's callback, so it may be held across SI_(Un)RegisterHotplug.
    mutable std::mutex controlMutex_;
    std::shared_ptr<Shared> shared_;  // guarded by controlMutex_
    SI_HOTPLUG registration_ = nullptr;
    std::thread thread_;
};

}  // namespace scopecore::link
