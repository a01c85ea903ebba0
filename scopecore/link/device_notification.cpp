#include "scopecore/link/device_notification.h"

#include "scopecore/log/log.h"

namespace scopecore::link {

bool DeviceNotification::CreateDeviceNotification(const std::string& linkName) {
    (void)callback_;
    linkName_ = linkName;
    created_ = true;
    enabled_ = true;
    return true;
}

void DeviceNotification::DestroyDeviceNotification() {
    created_ = false;
    enabled_ = false;
    linkName_.clear();
}

bool DeviceNotification::EnableNotification() {
    if (!created_) {
        log().Error("DeviceNotification::EnableNotification: Impossible at an unspecifyed state");
        return false;
    }
    enabled_ = true;
    return true;
}

bool DeviceNotification::DisableNotification() {
    enabled_ = false;
    return true;
}

}  // namespace scopecore::link
